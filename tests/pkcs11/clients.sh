#!/usr/bin/env bash
# The PKCS#11 module under off-the-shelf clients: OpenSC's pkcs11-tool loads
# it on a fresh store that vqkey provisions, lists its slots and objects,
# signs with ECDSA-SHA256 and SHA256-HMAC. The openssl command checks the
# signature with the public key as vqkey exports it from the store, and
# recomputes the HMAC from the key text this script generated. Then p11-kit,
# through a module configuration in a temporary home directory (as user
# nobody when run as root), must list the module and its token.
#   tests/pkcs11/clients.sh MODULE VQKEY
# Exit status 0 when every check passes, 1 when one fails, 77 (skipped) when
# pkcs11-tool or openssl is missing.
set -euo pipefail

if [ "$#" -ne 2 ]; then
  echo "usage: $0 MODULE VQKEY" >&2
  exit 2
fi
module=$1
vqkey=$2

for tool in pkcs11-tool openssl; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (Debian: opensc for pkcs11-tool, openssl); scripts/deps installs it"
    exit 77
  fi
done
[ -f "$module" ] || { echo "FAIL: no module at $module" >&2; exit 1; }
[ -x "$vqkey" ] || { echo "FAIL: no vqkey at $vqkey" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velquora-p11-clients.XXXXXX")
bg_pids=()
cleanup() {
  for pid in "${bg_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
step() { echo "== $*"; }
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# Runs a command with a time limit, its output to the named file; on failure
# shows the output and fails.
run() {
  local out=$1; shift
  if ! timeout 60 "$@" >"$out" 2>&1; then
    cat "$out" >&2
    fail "command failed: $*"
  fi
}

uid=00112233445566778899aabbccddeeff
store=$work/store
mkdir "$store"
export VELQUORA_STORE_DIR=$store

step "vqkey init: a fresh store in $store"
run "$work/init.out" "$vqkey" -C "$store" init
[ -f "$store/key_contents_prv.xml" ] && [ -f "$store/key_contents_pub.xml" ] \
  || fail "vqkey init made no key files"

step "vqkey add: an ecdsa_prv pair (public ECDSA_DS_PuK) and a 32-byte srk, in parallel (each add waits 5 s)"
srk_hex=$(openssl rand -hex 32)
( timeout 60 "$vqkey" -C "$store" add -u "$uid" -n ecdsa_prv --generate --public-name ECDSA_DS_PuK \
    >"$work/add_ecdsa.out" 2>&1 ) &
bg_pids+=($!)
( printf '%s\n' "$srk_hex" | timeout 60 "$vqkey" -C "$store" add -u "$uid" -n srk \
    >"$work/add_srk.out" 2>&1 ) &
bg_pids+=($!)
add_failed=0
wait "${bg_pids[0]}" || { cat "$work/add_ecdsa.out" >&2; add_failed=1; }
wait "${bg_pids[1]}" || { cat "$work/add_srk.out" >&2; add_failed=1; }
bg_pids=()
[ "$add_failed" -eq 0 ] || fail "vqkey add failed"
pass "store provisioned"

# The expected values come from the store through vqkey, never through the
# module: the public key X||Y as vqkey exports it, and the srk we generated.
run "$work/pub.hex" "$vqkey" -C "$store" export -u "$uid" -n ECDSA_DS_PuK --public
pub_hex=$(tr -d ' \n\r\t' <"$work/pub.hex")
[[ "$pub_hex" =~ ^[0-9a-fA-F]{128}$ ]] || fail "vqkey export --public gave no 128 hex digits: $pub_hex"
# SubjectPublicKeyInfo of a P-256 key: the fixed DER prefix, 04, X||Y.
spki_prefix=3059301306072a8648ce3d020106082a8648ce3d030107034200
perl -e 'print pack("H*", $ARGV[0])' "${spki_prefix}04${pub_hex}" >"$work/pub_store.der"
run "$work/pub_store.pem" openssl pkey -pubin -inform DER -in "$work/pub_store.der" -out "$work/pub_store.pem"
run "$work/pub_check.out" openssl pkey -pubin -in "$work/pub_store.pem" -noout -check
pass "openssl accepts the stored public key as a point of P-256"

p11run() { local out=$1; shift; run "$out" pkcs11-tool --module "$module" "$@"; }

step "pkcs11-tool --list-slots"
p11run "$work/slots.out" --list-slots
cat "$work/slots.out"
grep -q "$uid" "$work/slots.out" || fail "--list-slots does not show the token $uid"
pass "--list-slots shows token $uid"

step "pkcs11-tool --list-token-slots"
p11run "$work/token_slots.out" --list-token-slots
cat "$work/token_slots.out"
grep -q "token label *: *$uid" "$work/token_slots.out" || fail "--list-token-slots does not show token label $uid"
pass "--list-token-slots shows token label $uid"

step "pkcs11-tool --list-objects on token $uid"
p11run "$work/objects.out" --token-label "$uid" --list-objects
cat "$work/objects.out"
grep -q "Private Key Object; EC" "$work/objects.out" || fail "no EC private key object listed"
grep -q "Public Key Object; EC" "$work/objects.out" || fail "no EC public key object listed"
grep -q "Secret Key Object" "$work/objects.out" || fail "no secret key object listed"
for label in ecdsa_prv ECDSA_DS_PuK srk; do
  grep -q "label: *$label\$" "$work/objects.out" || fail "no object labelled $label"
done
pass "--list-objects shows the EC private and public keys and the secret key srk"

step "pkcs11-tool --read-object --type pubkey --label ECDSA_DS_PuK, compared with vqkey's export"
p11run "$work/read.out" --token-label "$uid" --read-object --type pubkey --label ECDSA_DS_PuK \
  --output-file "$work/pub_module.der"
run "$work/pub_module.pem" openssl pkey -pubin -inform DER -in "$work/pub_module.der" -out "$work/pub_module.pem"
cmp -s "$work/pub_module.pem" "$work/pub_store.pem" \
  || fail "the module's public key differs from the stored one"
pass "the module's public key is the stored one"

message=$work/message.bin
head -c 3000 /dev/urandom >"$message"
printf 'velquora pkcs11 clients\n' >>"$message"

step "pkcs11-tool --sign --mechanism ECDSA-SHA256 with ecdsa_prv, checked by openssl dgst -sha256 -verify"
p11run "$work/sign.out" --token-label "$uid" --login --pin 0000 --sign --mechanism ECDSA-SHA256 \
  --label ecdsa_prv --signature-format openssl --input-file "$message" --output-file "$work/sig.der"
run "$work/asn1.out" openssl asn1parse -inform DER -in "$work/sig.der"
run "$work/verify.out" openssl dgst -sha256 -verify "$work/pub_store.pem" -signature "$work/sig.der" "$message"
grep -q "Verified OK" "$work/verify.out" || fail "openssl does not verify the signature"
pass "openssl verifies the ECDSA-SHA256 signature with the stored public key"

# The check must be able to fail: the same signature over another message.
cp "$message" "$work/other.bin"
printf 'x' >>"$work/other.bin"
if openssl dgst -sha256 -verify "$work/pub_store.pem" -signature "$work/sig.der" "$work/other.bin" \
  >"$work/verify_other.out" 2>&1; then
  fail "openssl verified the signature over another message"
fi
pass "the signature does not verify over another message"

step "pkcs11-tool --sign --mechanism ECDSA-SHA256, raw r||s, converted to DER by hand"
p11run "$work/sign_rs.out" --token-label "$uid" --login --pin 0000 --sign --mechanism ECDSA-SHA256 \
  --label ecdsa_prv --input-file "$message" --output-file "$work/sig.rs"
[ "$(stat -c %s "$work/sig.rs")" -eq 64 ] || fail "the r||s signature is not 64 bytes"
rs_hex=$(od -An -v -tx1 "$work/sig.rs" | tr -d ' \n')
cat >"$work/sig.cnf" <<EOF
asn1=SEQUENCE:sig
[sig]
r=INTEGER:0x${rs_hex:0:64}
s=INTEGER:0x${rs_hex:64:64}
EOF
run "$work/genconf.out" openssl asn1parse -genconf "$work/sig.cnf" -out "$work/sig_rs.der" -noout
run "$work/verify_rs.out" openssl dgst -sha256 -verify "$work/pub_store.pem" -signature "$work/sig_rs.der" "$message"
grep -q "Verified OK" "$work/verify_rs.out" || fail "openssl does not verify the r||s signature"
pass "openssl verifies the r||s signature"

step "pkcs11-tool --sign --mechanism SHA256-HMAC with srk, against openssl dgst -sha256 -mac HMAC"
p11run "$work/hmac.out" --token-label "$uid" --login --pin 0000 --sign --mechanism SHA256-HMAC \
  --label srk --input-file "$message" --output-file "$work/tag.bin"
tag_module=$(od -An -v -tx1 "$work/tag.bin" | tr -d ' \n')
tag_openssl=$(openssl dgst -sha256 -mac HMAC -macopt "hexkey:$srk_hex" -r "$message" | cut -d' ' -f1)
echo "module:  $tag_module"
echo "openssl: $tag_openssl"
[[ "$tag_openssl" =~ ^[0-9a-f]{64}$ ]] || fail "openssl gave no HMAC"
[ "$tag_module" = "$tag_openssl" ] || fail "the module's HMAC differs from openssl's"
pass "the module's HMAC-SHA-256 equals openssl's"

step "p11-kit list-modules with the module configured in a temporary home directory"
# p11-kit reads ~/.config/pkcs11/modules, so a temporary HOME registers the
# module without touching the system configuration. It ignores user
# configurations in a program run as root, so as root the listing runs as
# user nobody, on a copy of the store that nobody owns.
p11kit_skip=""
as_user=()
p11kit_store=$store
if ! command -v p11-kit >/dev/null 2>&1; then
  p11kit_skip="p11-kit is not installed (Debian: p11-kit)"
elif grep -Eqs '^[[:space:]]*user-config:[[:space:]]*none' /etc/pkcs11/pkcs11.conf; then
  p11kit_skip="/etc/pkcs11/pkcs11.conf disables user module configurations (user-config: none)"
elif [ "$(id -u)" -eq 0 ]; then
  if ! command -v setpriv >/dev/null 2>&1 || ! id nobody >/dev/null 2>&1; then
    p11kit_skip="run as root, where p11-kit ignores user configurations, without setpriv or user nobody to run as"
  elif ! setpriv --reuid=nobody --regid=nogroup --clear-groups test -r "$module"; then
    p11kit_skip="run as root, where p11-kit ignores user configurations, and user nobody cannot read $module"
  else
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
fi
if [ -n "$p11kit_skip" ]; then
  echo "skipped: $p11kit_skip"
else
  # A directory of its own, which user nobody can enter when run as root.
  p11kit_dir=$(mktemp -d "${TMPDIR:-/tmp}/velquora-p11kit.XXXXXX")
  trap 'cleanup; rm -rf "$p11kit_dir"' EXIT
  home=$p11kit_dir/home
  mkdir -p "$home/.config/pkcs11/modules"
  printf 'module: %s\n' "$(readlink -f "$module")" >"$home/.config/pkcs11/modules/velquora-test.module"
  if [ "${#as_user[@]}" -gt 0 ]; then
    p11kit_store=$p11kit_dir/store
    cp -a "$store" "$p11kit_store"
    chmod 0755 "$p11kit_dir"
    chown -R nobody:nogroup "$home" "$p11kit_store"
  fi
  run "$work/p11kit.out" env HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    VELQUORA_STORE_DIR="$p11kit_store" "${as_user[@]}" p11-kit list-modules
  cat "$work/p11kit.out"
  awk -v uid="$uid" '
    /^[^ \t]/ { in_mod = ($1 == "velquora-test:") }
    in_mod && /^[ \t]+token:/ { tok = $0; sub(/^[ \t]+token:[ \t]*/, "", tok); if (tok == uid) found = 1 }
    END { exit found ? 0 : 1 }' "$work/p11kit.out" \
    || fail "p11-kit list-modules does not show module velquora-test with token $uid"
  pass "p11-kit lists the module velquora-test with token $uid${as_user:+ (run as user nobody)}"
fi

echo "$passed passed, 0 failed"
