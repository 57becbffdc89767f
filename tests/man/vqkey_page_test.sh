#!/usr/bin/env bash
# vqkey(1) against the built tool's help texts: every subcommand that
# `vqkey --help` lists has its subsection, and every option that `vqkey
# --help` and `vqkey SUBCOMMAND --help` list is in the page's OPTIONS section
# or the subcommand's subsection; no option appears there that the tool
# does not take, and no subsection names a subcommand that does not exist.
#   vqkey_page_test.sh PAGE VQKEY
set -o pipefail

page=$1
vqkey=$2
failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

# The option names of a help text, one a line: "  -u,--uid TEXT" gives -u
# and --uid; -h and --help, which every help text lists, are left out.
help_options() {
  "$vqkey" "$@" --help | sed -n '/^Options:/,/^$/p' |
    awk '/^  -/ { n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i] }' |
    grep -v -x -e -h -e --help | LC_ALL=C sort -u
}

# The roff source of one section (.SH NAME) or subsection (.SS NAME), with
# the escaped hyphens made plain.
section() {
  sed 's/\\-/-/g' "$page" | awk -v macro="$1" -v name="$2" '
    /^\.S[HS] / { inside = ($1 == macro && $2 == name) ; next }
    inside { print }'
}

# The words of a text that read as options: a dash or two and a letter,
# after the start of a line, a blank or an opening bracket.
page_options() {
  grep -o -E '(^|[[:space:]([|])--?[a-zA-Z][a-zA-Z0-9-]*' | sed -E 's/^[[:space:]([|]//' |
    LC_ALL=C sort -u
}

# expect_same WHAT EXPECTED GOT: the two sorted lists hold the same words.
expect_same() {
  local missing invented
  missing=$(LC_ALL=C comm -23 <(printf '%s\n' "$2" | sed '/^$/d') <(printf '%s\n' "$3" | sed '/^$/d'))
  invented=$(LC_ALL=C comm -13 <(printf '%s\n' "$2" | sed '/^$/d') <(printf '%s\n' "$3" | sed '/^$/d'))
  [[ -z "$missing" ]] || fail "$1: missing from the page: $(tr '\n' ' ' <<<"$missing")"
  [[ -z "$invented" ]] || fail "$1: in the page but not in the tool: $(tr '\n' ' ' <<<"$invented")"
}

global=$(help_options)
[[ -n "$global" ]] || fail "no options in vqkey --help"
# The OPTIONS section lists vqkey's own options and -h, --help.
expect_same "vqkey's own options" "$(printf '%s\n' "$global" -h --help | LC_ALL=C sort -u)" \
  "$(section .SH OPTIONS | page_options)"

subcommands=$("$vqkey" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }' |
  LC_ALL=C sort)
[[ -n "$subcommands" ]] || fail "no subcommands in vqkey --help"
expect_same "subcommands" "$subcommands" \
  "$(sed -n 's/\\-/-/g; /^\.SH SUBCOMMANDS/,/^\.SH /{s/^\.SS //p}' "$page" | LC_ALL=C sort)"

for sub in $subcommands; do
  # A subsection may name vqkey's own options too (-C in an example).
  expect_same "$sub's options" "$(help_options "$sub")" \
    "$(section .SS "$sub" | page_options | LC_ALL=C comm -23 - <(printf '%s\n' "$global"))"
done

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "vqkey(1) names every subcommand and option of the tool, and nothing else"
