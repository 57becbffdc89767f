#!/usr/bin/env bash
# The bash completion of vqkey, sourced into this shell and called as bash
# calls it (COMP_WORDS, COMP_CWORD): subcommands, options, the values of -k
# and --root, directories after -C, and the key names of the -u uid read
# from a fixture store through the built vqkey. Then the option lists
# against the tool's own help texts, so that a new option or subcommand
# cannot be left out of the completion.
#   vqkey_completion_test.sh COMPLETION_FILE VQKEY
set -o pipefail

completion=$1
vqkey=$2
failures=0

work=$(mktemp -d "${TMPDIR:-/tmp}/vqkey-completion.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# shellcheck source=/dev/null
source "$completion" || { echo "FAIL: cannot source $completion"; exit 1; }
complete -p vqkey >/dev/null 2>&1 || { echo "FAIL: no completion registered for vqkey"; exit 1; }

# The working directory holds no key files: a store named by no -C is empty.
cd "$work" || exit 1

# Completes the words given, the last being the one under the cursor; the
# candidates, sorted, one a line, go to standard output, whatever the
# function wrote to standard error to $work/stderr.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _vqkey "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}" \
    2>"$work/stderr"
  ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

# expect DESCRIPTION "EXPECTED (blank-separated, any order)" WORDS...
expect() {
  local what=$1 expected got
  # A backslashed blank belongs to its candidate.
  # shellcheck disable=SC2001
  expected=$(sed 's/\\ /\x01/g' <<<"$2" | tr ' ' '\n' | sed '/^$/d; s/\x01/\\ /g' | LC_ALL=C sort)
  shift 2
  got=$(complete_words "$@")
  if [[ "$got" != "$expected" ]]; then
    echo "FAIL: $what"
    echo "  words:    $*"
    echo "  expected: $(tr '\n' ' ' <<<"$expected")"
    echo "  got:      $(tr '\n' ' ' <<<"$got")"
    failures=$((failures + 1))
  fi
  if [[ -s "$work/stderr" ]]; then
    echo "FAIL: $what: the completion wrote to standard error: $(head -c 200 "$work/stderr")"
    failures=$((failures + 1))
  fi
}

uid_a=00112233445566778899aabbccddeeff
uid_b=ffeeddccbbaa99887766554433221100
key32=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
record() {  # uid key_name handle key
  printf '<key_content><uid>%s</uid><key_name>%s</key_name><handle>%s</handle><key>%s</key></key_content>\n' \
    "$@"
}

# A store of two uids. A key name with a blank and quotes comes back quoted
# for the command line; uid B's names never show for uid A.
store=$work/store
mkdir -p "$store/subdir"
: >"$store/subfile"
{
  echo '<?xml version="1.0"?>'
  echo '<key_contents>'
  record $uid_a srk 1 $key32
  record $uid_a 'spare &quot;a&quot; key' 2 $key32
  record $uid_b crk 3 $key32
  record $uid_b srk_b 4 $key32
  echo '</key_contents>'
} >"$store/key_contents_prv.xml"
chmod 600 "$store/key_contents_prv.xml"
{
  echo '<?xml version="1.0"?>'
  echo '<key_contents>'
  record $uid_a ECDSA_DS_PuK 5 "$key32$key32"
  echo '</key_contents>'
} >"$store/key_contents_pub.xml"

# A store with the private key file only: its names are still offered.
half=$work/half
mkdir -p "$half"
{
  echo '<?xml version="1.0"?>'
  echo '<key_contents>'
  record $uid_a ecdh_prv 1 $key32
  echo '</key_contents>'
} >"$half/key_contents_prv.xml"
chmod 600 "$half/key_contents_prv.xml"

# A vqkey that says when it is run: without -u the completion must not
# run the tool at all.
spy=$work/spy-vqkey
printf '#!/bin/sh\n: > "%s/spy-ran"\n' "$work" >"$spy"
chmod +x "$spy"

v=$vqkey
subcommands="init check add list export delete copy repoint-srk hmac sign verify derive demo"
globals="-C --directory -v --verbose -h --help"

expect "subcommands after vqkey" "$subcommands" "$v" ""
expect "subcommands by prefix" "delete derive demo" "$v" de
expect "subcommands after -C DIR" "$subcommands" "$v" -C "$store" ""
expect "subcommands after -v" "$subcommands" "$v" -v ""
expect "vqkey's own options" "$globals --version" "$v" -
expect "no subcommand once one is given" "" "$v" list ""
expect "add's options" \
  "-u --uid -n --name -m --metadata --public --replace -g --generate --public-name $globals" \
  "$v" add -
expect "add's options by prefix" "--public --public-name" "$v" add --pub
expect "add's options after -C DIR and other options" "--replace" \
  "$v" -C "$store" add -u $uid_a --re
expect "list's options" "--json $globals" "$v" list -
expect "delete's options" "--handle -u --uid -n --name $globals" "$v" delete -
expect "verify's options" "-u --uid -s --signature $globals" "$v" verify -
expect "derive's options" "-u --uid -c --counter --root --peer --check $globals" "$v" derive -
expect "init takes no options of its own" "$globals" "$v" init -

expect "key names of uid A, both files" "ECDSA_DS_PuK srk spare\\ \\\"a\\\"\\ key" \
  "$v" -C "$store" delete -u $uid_a -n ""
expect "key names of uid A by prefix" "srk spare\\ \\\"a\\\"\\ key" \
  "$v" -C "$store" export -u $uid_a -n s
expect "key names of uid B" "crk srk_b" "$v" -C "$store" copy --uid $uid_b --name ""
expect "key names with --directory=DIR and --name=" "crk" \
  "$v" --directory = "$store" export -u $uid_b --name = c
expect "key names with -C after the subcommand" "srk_b" \
  "$v" export -C "$store" -u $uid_b -n s
expect "key names of a uid the store lacks" "" "$v" -C "$store" export -u $uid_a$uid_a -n ""
expect "key names when one key file is missing" "ecdh_prv" "$v" -C "$half" export -u $uid_a -n ""
expect "no key names from a missing store, quietly" "" \
  "$v" -C "$work/no-such-store" export -u $uid_a -n ""
expect "no key names from the working directory's missing store" "" \
  "$v" export -u $uid_a -n ""
expect "no completion of a new key name" "" "$v" -C "$store" copy -u $uid_a -n srk --to ""

rm -f "$work/spy-ran"
expect "no key names without -u" "" "$spy" -C "$store" export -n ""
if [[ -e "$work/spy-ran" ]]; then
  echo "FAIL: the completion ran vqkey for key names without -u"
  failures=$((failures + 1))
fi

expect "directories after -C" "$store/subdir" "$v" -C "$store/sub"
expect "directories after --directory" "$store/subdir" "$v" --directory "$store/sub"
expect "hmac -k values" "srk crk csk kts" "$v" hmac -u $uid_a -k ""
expect "derive --root values" "srk crk" "$v" derive -u $uid_a -c 2a --root ""
expect "files for sign's FILE" "$store/subdir $store/subfile" "$v" sign -u $uid_a "$store/sub"
expect "no files for list" "" "$v" list "$store/sub"

# The lists against the tool's help: every subcommand and every option of
# each subcommand that the parser takes is completed, and nothing else.
help_subcommands=$("$vqkey" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
[[ -n "$help_subcommands" ]] || { echo "FAIL: no subcommands in vqkey --help"; failures=$((failures + 1)); }
expect "subcommands as vqkey --help lists them" "$(tr '\n' ' ' <<<"$help_subcommands")" "$v" ""
for sub in $help_subcommands; do
  # Option lines start with two blanks and a dash: "  -u,--uid TEXT ...".
  options=$("$vqkey" "$sub" --help | sed -n '/^Options:/,/^$/p' |
    awk '/^  -/ { n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i] }' |
    grep -v -x -e -h -e --help)
  expect "$sub's options as vqkey $sub --help lists them" \
    "$(tr '\n' ' ' <<<"$options") $globals" "$v" "$sub" -
done

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all completions as expected"
