#!/usr/bin/env bash
# The PKCS#11 module under off-the-shelf clients: OpenSC's pkcs11-tool loads
# it on a fresh store that vqkey provisions, lists its slots and objects,
# signs with ECDSA over SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512, raw
# ECDSA over a digest and SHA256-HMAC, derives an ECDH secret, runs its own
# --test, hashes with SHA256 (checked by sha256sum), draws random bytes, and
# generates key pairs on a second token: one with pkcs11-tool's --id and one
# with p11tool (when installed), each then signing by its ID for openssl to
# verify. The openssl command checks the signatures with the public key as
# vqkey exports it from the store, recomputes the HMAC from the key text this
# script generated, and derives the ECDH secret from the peer's side with the
# public key of the stored ecdh_prv. The generated pair must appear in the
# key files as vqkey lists them, and a signature of the library's own signer
# (vqkey sign) must verify with the public key the module shows. Then
# p11-kit, through a module configuration in a temporary home directory (as
# user nobody when run as root), must list the module and its token.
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

source "$(dirname "$0")/script_support.sh"
work_dir p11-clients

uid=00112233445566778899aabbccddeeff
uid2=ffeeddccbbaa99887766554433221100  # holds only an srk until the key pair generation
store=$work/store
mkdir "$store"
export VELQUORA_STORE_DIR=$store

step "vqkey init: a fresh store in $store"
run "$work/init.out" "$vqkey" -C "$store" init
[ -f "$store/key_contents_prv.xml" ] && [ -f "$store/key_contents_pub.xml" ] \
  || fail "vqkey init made no key files"

# The handle of a record as vqkey lists it: FILE UID KEY_NAME HANDLE ...
record_handle() {
  "$vqkey" -C "$store" list | awk -v f="$1" -v u="$2" -v n="$3" \
    '$1 == f && $2 == u && $3 == n { print $4; found = 1 } END { exit found ? 0 : 1 }'
}

step "vqkey add, in parallel (each add waits 5 s): for $uid an ecdsa_prv pair (public ECDSA_DS_PuK), an ecdh_prv and an srk; for $uid2 an srk"
srk_hex=$(openssl rand -hex 32)
# A random 32-byte scalar is below the order of P-256 but for a chance of 2^-32.
ecdh_hex=$(openssl rand -hex 32)
srk2_hex=$(openssl rand -hex 32)
( printf '%s\n' "$srk2_hex" | timeout 60 "$vqkey" -C "$store" add -u "$uid2" -n srk \
    >"$work/add_srk2.out" 2>&1 ) &
bg_pids+=($!)
( timeout 60 "$vqkey" -C "$store" add -u "$uid" -n ecdsa_prv --generate --public-name ECDSA_DS_PuK \
    >"$work/add_ecdsa.out" 2>&1 ) &
bg_pids+=($!)
( printf '%s\n' "$srk_hex" | timeout 60 "$vqkey" -C "$store" add -u "$uid" -n srk \
    >"$work/add_srk.out" 2>&1 ) &
bg_pids+=($!)
( printf '%s\n' "$ecdh_hex" | timeout 60 "$vqkey" -C "$store" add -u "$uid" -n ecdh_prv \
    >"$work/add_ecdh.out" 2>&1 ) &
bg_pids+=($!)
add_pids=("${bg_pids[@]}")
add_outputs=(add_srk2 add_ecdsa add_srk add_ecdh)

# An add stores its record before its wait, so the token $uid2 is there
# while the adds still wait; the key pair generation (with a wait of its
# own) starts then, and its checks come after those of token $uid.
step "pkcs11-tool --keypairgen --key-type EC:prime256v1 --label ecdsa_prv on token $uid2, in the background (waits 5 s)"
for _ in $(seq 100); do
  record_handle key_contents_prv.xml "$uid2" srk >/dev/null && break
  kill -0 "${add_pids[0]}" 2>/dev/null || break
  sleep 0.1
done
record_handle key_contents_prv.xml "$uid2" srk >/dev/null || fail "vqkey list shows no srk of $uid2"
if record_handle key_contents_prv.xml "$uid2" ecdsa_prv >/dev/null \
  || record_handle key_contents_pub.xml "$uid2" ECDSA_DS_PuK >/dev/null; then
  fail "$uid2 has an ecdsa_prv or ECDSA_DS_PuK before the key pair generation"
fi
# pkcs11-tool gives both templates the one --label; the module puts the
# public key of ecdsa_prv under ECDSA_DS_PuK, where the library looks for it.
( timeout 60 pkcs11-tool --module "$module" --token-label "$uid2" --login --pin 0000 --keypairgen \
    --key-type EC:prime256v1 --label ecdsa_prv >"$work/keypairgen.out" 2>&1 ) &
keypairgen_pid=$!
bg_pids+=("$keypairgen_pid")

add_failed=0
for i in "${!add_pids[@]}"; do
  wait "${add_pids[$i]}" || { cat "$work/${add_outputs[$i]}.out" >&2; add_failed=1; }
done
bg_pids=("$keypairgen_pid")
[ "$add_failed" -eq 0 ] || fail "vqkey add failed"
pass "store provisioned"

# Two more key pairs on token $uid2, each with a CKA_ID of the client's:
# pkcs11-tool's --id, and the random 20-byte ID p11tool always sends. They
# run in the background, with the writer's waits of their own, while the
# checks of token $uid go on.
step "pkcs11-tool --keypairgen --id 4242 and p11tool --generate-privkey ecdsa on token $uid2, in the background"
( timeout 60 pkcs11-tool --module "$module" --token-label "$uid2" --login --pin 0000 --keypairgen \
    --key-type EC:prime256v1 --id 4242 --label ecdsa_prv_with_id >"$work/keypairgen_id.out" 2>&1 ) &
keypairgen_id_pid=$!
bg_pids+=("$keypairgen_id_pid")
p11tool_pid=""
if command -v p11tool >/dev/null 2>&1; then
  # p11tool reads a relative module path against p11-kit's module directory.
  ( GNUTLS_PIN=0000 timeout 60 p11tool --provider "$(readlink -f "$module")" --login \
      --generate-privkey ecdsa --curve secp256r1 --label ecdsa_prv_gnutls \
      --outfile "$work/gnutls_pub.pem" "pkcs11:token=$uid2" >"$work/p11tool_generate.out" 2>&1 ) &
  p11tool_pid=$!
  bg_pids+=("$p11tool_pid")
fi

# An object's CKA_ID is its record's handle text; pkcs11-tool takes it in hex.
# pkcs11-tool selects the key of --sign and --derive by --id (--label is
# passed too, for versions that match it).
id_of() { printf '%s' "$1" | hex_of; }
# Fails unless the module's 32-byte result equals openssl's, both in hex,
# showing the two.
same_as_openssl() {
  echo "module:  $1"
  echo "openssl: $2"
  [[ "$2" =~ ^[0-9a-f]{64}$ ]] || fail "openssl gave no 32-byte $3"
  [ "$1" = "$2" ] || fail "the module's $3 differs from openssl's"
}

ecdsa_id=$(id_of "$(record_handle key_contents_prv.xml "$uid" ecdsa_prv)") || fail "vqkey list shows no ecdsa_prv"
ecdh_id=$(id_of "$(record_handle key_contents_prv.xml "$uid" ecdh_prv)") || fail "vqkey list shows no ecdh_prv"
srk_id=$(id_of "$(record_handle key_contents_prv.xml "$uid" srk)") || fail "vqkey list shows no srk"

# The expected values come from the store through vqkey, never through the
# module: the public key X||Y as vqkey exports it, and the srk we generated.
stored_public_pem "$vqkey" "$store" "$uid" ECDSA_DS_PuK "$work/pub_store.pem"
run "$work/pub_check.out" openssl pkey -pubin -in "$work/pub_store.pem" -noout -check
pass "openssl accepts the stored public key as a point of P-256"

# ECDSA r||s (64 bytes, hex in $1) as the DER SEQUENCE of two INTEGERs, into $2.
rs_to_der() {
  local rs_hex=$1 out=$2
  [[ "$rs_hex" =~ ^[0-9a-fA-F]{128}$ ]] || fail "not an r||s signature of 128 hex digits: $rs_hex"
  cat >"$out.cnf" <<EOF
asn1=SEQUENCE:sig
[sig]
r=INTEGER:0x${rs_hex:0:64}
s=INTEGER:0x${rs_hex:64:64}
EOF
  run "$out.genconf.out" openssl asn1parse -genconf "$out.cnf" -out "$out" -noout
}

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
for label in ecdsa_prv ECDSA_DS_PuK ecdh_prv srk; do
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
  --id "$ecdsa_id" --label ecdsa_prv --signature-format openssl --input-file "$message" --output-file "$work/sig.der"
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

for bits in 1 224 384 512; do
  step "pkcs11-tool --sign --mechanism ECDSA-SHA$bits with ecdsa_prv, checked by openssl dgst -sha$bits -verify"
  p11run "$work/sign_sha$bits.out" --token-label "$uid" --login --pin 0000 --sign \
    --mechanism "ECDSA-SHA$bits" --id "$ecdsa_id" --label ecdsa_prv --signature-format openssl \
    --input-file "$message" --output-file "$work/sig_sha$bits.der"
  run "$work/verify_sha$bits.out" openssl dgst "-sha$bits" -verify "$work/pub_store.pem" \
    -signature "$work/sig_sha$bits.der" "$message"
  grep -q "Verified OK" "$work/verify_sha$bits.out" \
    || fail "openssl does not verify the ECDSA-SHA$bits signature"
  if openssl dgst -sha256 -verify "$work/pub_store.pem" -signature "$work/sig_sha$bits.der" \
    "$message" >"$work/verify_sha$bits.sha256.out" 2>&1; then
    fail "openssl verified the ECDSA-SHA$bits signature as one over SHA-256"
  fi
  pass "openssl verifies the ECDSA-SHA$bits signature, and not as one over SHA-256"
done

step "pkcs11-tool --sign --mechanism ECDSA-SHA256, raw r||s, converted to DER by hand"
p11run "$work/sign_rs.out" --token-label "$uid" --login --pin 0000 --sign --mechanism ECDSA-SHA256 \
  --id "$ecdsa_id" --label ecdsa_prv --input-file "$message" --output-file "$work/sig.rs"
[ "$(stat -c %s "$work/sig.rs")" -eq 64 ] || fail "the r||s signature is not 64 bytes"
rs_to_der "$(hex_of "$work/sig.rs")" "$work/sig_rs.der"
run "$work/verify_rs.out" openssl dgst -sha256 -verify "$work/pub_store.pem" -signature "$work/sig_rs.der" "$message"
grep -q "Verified OK" "$work/verify_rs.out" || fail "openssl does not verify the r||s signature"
pass "openssl verifies the r||s signature"

step "pkcs11-tool --sign --mechanism ECDSA (raw) over openssl's SHA-256 digest, checked by openssl pkeyutl -verify"
run "$work/digest.out" openssl dgst -sha256 -binary -out "$work/digest.bin" "$message"
p11run "$work/sign_raw.out" --token-label "$uid" --login --pin 0000 --sign --mechanism ECDSA \
  --id "$ecdsa_id" --label ecdsa_prv --input-file "$work/digest.bin" --output-file "$work/sig_raw.rs"
[ "$(stat -c %s "$work/sig_raw.rs")" -eq 64 ] || fail "the raw ECDSA signature is not 64 bytes"
rs_to_der "$(hex_of "$work/sig_raw.rs")" "$work/sig_raw.der"
run "$work/verify_raw.out" openssl pkeyutl -verify -pubin -inkey "$work/pub_store.pem" \
  -in "$work/digest.bin" -sigfile "$work/sig_raw.der"
grep -q "Signature Verified Successfully" "$work/verify_raw.out" \
  || fail "openssl does not verify the raw ECDSA signature"
run "$work/verify_raw_msg.out" openssl dgst -sha256 -verify "$work/pub_store.pem" \
  -signature "$work/sig_raw.der" "$message"
grep -q "Verified OK" "$work/verify_raw_msg.out" || fail "the raw signature is not one over the message"
if openssl dgst -sha256 -verify "$work/pub_store.pem" -signature "$work/sig_raw.der" "$work/other.bin" \
  >"$work/verify_raw_other.out" 2>&1; then
  fail "openssl verified the raw signature over another message"
fi
pass "openssl verifies the raw ECDSA signature over the digest, and not over another message"

step "pkcs11-tool --derive --mechanism ECDH1-DERIVE with ecdh_prv, against openssl pkeyutl -derive from the peer's side"
# The public key of the stored ecdh_prv, computed by openssl from the private
# key as vqkey exports it: an ECPrivateKey without its public key, which
# openssl completes.
run "$work/ecdh.hex" "$vqkey" -C "$store" export -u "$uid" -n ecdh_prv
ecdh_store_hex=$(tr -d ' \n\r\t' <"$work/ecdh.hex")
[[ "$ecdh_store_hex" =~ ^[0-9a-fA-F]{64}$ ]] || fail "vqkey export gave no 64 hex digits for ecdh_prv"
[ "${ecdh_store_hex,,}" = "${ecdh_hex,,}" ] || fail "vqkey exports another ecdh_prv than was added"
cat >"$work/ecdh_prv.cnf" <<EOF
asn1=SEQUENCE:ec
[ec]
version=INTEGER:1
key=FORMAT:HEX,OCTETSTRING:$ecdh_store_hex
params=EXPLICIT:0,OID:prime256v1
EOF
run "$work/ecdh_genconf.out" openssl asn1parse -genconf "$work/ecdh_prv.cnf" -out "$work/ecdh_prv.der" -noout
run "$work/ecdh_pub.out" openssl pkey -inform DER -in "$work/ecdh_prv.der" -pubout -out "$work/ecdh_pub.pem"
run "$work/peer.out" openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/peer.pem"
run "$work/peer_pub.out" openssl pkey -in "$work/peer.pem" -pubout -outform DER -out "$work/peer_pub.der"
# pkcs11-tool asks for a session secret with CKA_SENSITIVE false and
# CKA_EXTRACTABLE true, so that it can read CKA_VALUE and write it out.
p11run "$work/derive.out" --token-label "$uid" --login --pin 0000 --derive --mechanism ECDH1-DERIVE \
  --id "$ecdh_id" --label ecdh_prv --input-file "$work/peer_pub.der" --output-file "$work/derived.bin"
run "$work/derived_openssl.out" openssl pkeyutl -derive -inkey "$work/peer.pem" \
  -peerkey "$work/ecdh_pub.pem" -out "$work/derived_openssl.bin"
same_as_openssl "$(hex_of "$work/derived.bin")" "$(hex_of "$work/derived_openssl.bin")" "ECDH secret"
pass "the module's ECDH secret equals openssl's from the peer's side"

step "pkcs11-tool --test --login on token $uid"
p11run "$work/test.out" --token-label "$uid" --test --login --pin 0000
cat "$work/test.out"
# pkcs11-tool ends with "No errors" or "N errors" and exits 0 either way.
if grep -Eq '^[0-9]+ errors?$' "$work/test.out" || ! grep -q '^No errors$' "$work/test.out"; then
  fail "pkcs11-tool --test reports errors"
fi
pass "pkcs11-tool --test reports no errors"

# --test-ec generates a token key pair (so it needs a read-write session),
# signs with it, tries to change its attributes (which the module does not
# offer: warnings only) and destroys both of its objects again.
step "pkcs11-tool --test-ec --session-rw on token $uid"
p11run "$work/test_ec.out" --token-label "$uid" --session-rw --test-ec --login --pin 0000 \
  --key-type EC:prime256v1 --id 7e57 --label ecdsa_prv_ectest
cat "$work/test_ec.out"
grep -q '^==> OK$' "$work/test_ec.out" || fail "pkcs11-tool --test-ec did not end with ==> OK"
if record_handle key_contents_prv.xml "$uid" ecdsa_prv_ectest >/dev/null; then
  fail "the key pair of --test-ec is still in the store after it destroyed both objects"
fi
pass "pkcs11-tool --test-ec generated, signed and destroyed a key pair"

step "pkcs11-tool --test-fork: C_Initialize in a forked child"
p11run "$work/test_fork.out" --token-label "$uid" --test-fork
cat "$work/test_fork.out"
pass "pkcs11-tool --test-fork"

step "pkcs11-tool --sign --mechanism SHA256-HMAC with srk, against openssl dgst -sha256 -mac HMAC"
p11run "$work/hmac.out" --token-label "$uid" --login --pin 0000 --sign --mechanism SHA256-HMAC \
  --id "$srk_id" --label srk --input-file "$message" --output-file "$work/tag.bin"
tag_openssl=$(openssl dgst -sha256 -mac HMAC -macopt "hexkey:$srk_hex" -r "$message" | cut -d' ' -f1)
same_as_openssl "$(hex_of "$work/tag.bin")" "$tag_openssl" "HMAC"
pass "the module's HMAC-SHA-256 equals openssl's"

step "pkcs11-tool --hash --mechanism SHA256, against sha256sum"
p11run "$work/hash.out" --token-label "$uid" --hash --mechanism SHA256 --input-file "$message" \
  --output-file "$work/hash.bin"
hash_module=$(hex_of "$work/hash.bin")
hash_sha256sum=$(sha256sum "$message" | cut -d' ' -f1)
echo "module:    $hash_module"
echo "sha256sum: $hash_sha256sum"
[[ "$hash_sha256sum" =~ ^[0-9a-f]{64}$ ]] || fail "sha256sum gave no 32-byte digest"
[ "$hash_module" = "$hash_sha256sum" ] || fail "the module's SHA-256 differs from sha256sum's"
pass "the module's SHA-256 equals sha256sum's"

step "pkcs11-tool --generate-random 64, twice"
for i in 1 2; do
  p11run "$work/random$i.out" --token-label "$uid" --generate-random 64 --output-file "$work/random$i.bin"
  [ "$(stat -c %s "$work/random$i.bin")" -eq 64 ] || fail "--generate-random 64 gave no 64 bytes"
done
random1=$(hex_of "$work/random1.bin")
random2=$(hex_of "$work/random2.bin")
echo "1: $random1"
echo "2: $random2"
[ "$random1" != "$random2" ] || fail "two requests gave the same random bytes"
[ "$random1" != "$(printf '0%.0s' $(seq 128))" ] || fail "the random bytes are all zero"
pass "--generate-random gives 64 bytes, others each time"

step "pkcs11-tool --keypairgen on token $uid2 (started during the provisioning), then vqkey list"
keypairgen_rc=0
wait "$keypairgen_pid" || keypairgen_rc=$?
cat "$work/keypairgen.out"
[ "$keypairgen_rc" -eq 0 ] || fail "pkcs11-tool --keypairgen failed"
grep -q "label: *ECDSA_DS_PuK\$" "$work/keypairgen.out" || fail "the generated public key is not labelled ECDSA_DS_PuK"
run "$work/list2.out" "$vqkey" -C "$store" list
cat "$work/list2.out"
record_handle key_contents_prv.xml "$uid2" ecdsa_prv >/dev/null \
  || fail "vqkey list shows no ecdsa_prv of $uid2 in key_contents_prv.xml"
record_handle key_contents_pub.xml "$uid2" ECDSA_DS_PuK >/dev/null \
  || fail "vqkey list shows no ECDSA_DS_PuK of $uid2 in key_contents_pub.xml"
pass "the generated pair is an ecdsa_prv and an ECDSA_DS_PuK record of $uid2"

step "vqkey sign -u $uid2 (the library's signer with ecdsa_prv), checked by openssl with the public key pkcs11-tool reads"
p11run "$work/read2.out" --token-label "$uid2" --read-object --type pubkey --label ECDSA_DS_PuK \
  --output-file "$work/pub2_module.der"
run "$work/pub2_module.pem" openssl pkey -pubin -inform DER -in "$work/pub2_module.der" \
  -out "$work/pub2_module.pem"
stored_public_pem "$vqkey" "$store" "$uid2" ECDSA_DS_PuK "$work/pub2_store.pem"
cmp -s "$work/pub2_module.pem" "$work/pub2_store.pem" \
  || fail "the module's ECDSA_DS_PuK of $uid2 differs from the stored one"
run "$work/sig2.hex" "$vqkey" -C "$store" sign -u "$uid2" "$message"
sig2_hex=$(tr -d ' \n\r\t' <"$work/sig2.hex")
rs_to_der "$sig2_hex" "$work/sig2.der"
run "$work/verify2.out" openssl dgst -sha256 -verify "$work/pub2_module.pem" -signature "$work/sig2.der" "$message"
grep -q "Verified OK" "$work/verify2.out" || fail "openssl does not verify vqkey's signature with the module's public key"
if openssl dgst -sha256 -verify "$work/pub2_module.pem" -signature "$work/sig2.der" "$work/other.bin" \
  >"$work/verify2_other.out" 2>&1; then
  fail "openssl verified vqkey's signature over another message"
fi
run "$work/vqkey_verify2.out" "$vqkey" -C "$store" verify -u "$uid2" -s "$sig2_hex" "$message"
grep -q "^valid$" "$work/vqkey_verify2.out" || fail "vqkey verify (ECDSA_DS_PuK) rejects the signature"
pass "the library signs with the generated key; openssl and vqkey verify with its public key"

# The metadata of a record of UID and KEY_NAME in the private key file, as
# vqkey lists it.
record_metadata() {
  "$vqkey" -C "$store" list | awk -v u="$1" -v n="$2" \
    '$1 == "key_contents_prv.xml" && $2 == u && $3 == n { print $7; found = 1 } END { exit found ? 0 : 1 }'
}
# Signs openssl's SHA-256 digest of $message with raw ECDSA by the private key
# of ID (hex), and has openssl verify the signature with the public key of
# that ID as pkcs11-tool reads it out (DER, into OUT.der).
sign_by_id_and_verify() {
  local id=$1 out=$2
  p11run "$out.sign.out" --token-label "$uid2" --login --pin 0000 --sign --id "$id" -m ECDSA \
    --signature-format openssl --input-file "$work/digest.bin" --output-file "$out.sig"
  p11run "$out.read.out" --token-label "$uid2" --read-object --type pubkey --id "$id" \
    --output-file "$out.der"
  run "$out.pem.out" openssl pkey -pubin -inform DER -in "$out.der" -out "$out.pem"
  run "$out.verify.out" openssl pkeyutl -verify -pubin -inkey "$out.pem" -in "$work/digest.bin" \
    -sigfile "$out.sig"
  grep -q "Signature Verified Successfully" "$out.verify.out" \
    || fail "openssl does not verify the signature of the key of ID $id"
  openssl dgst -sha256 -binary -out "$out.other_digest" "$work/other.bin"
  if openssl pkeyutl -verify -pubin -inkey "$out.pem" -in "$out.other_digest" -sigfile "$out.sig" \
    >"$out.verify_other.out" 2>&1; then
    fail "openssl verified the signature of the key of ID $id over another digest"
  fi
}

step "pkcs11-tool --keypairgen --id 4242, then --sign --id 4242 -m ECDSA, checked by openssl"
keypairgen_id_rc=0
wait "$keypairgen_id_pid" || keypairgen_id_rc=$?
cat "$work/keypairgen_id.out"
[ "$keypairgen_id_rc" -eq 0 ] || fail "pkcs11-tool --keypairgen --id 4242 failed"
[ "$(grep -c "ID: *4242\$" "$work/keypairgen_id.out")" -eq 2 ] \
  || fail "pkcs11-tool does not show the ID 4242 for both generated keys"
[ "$(record_metadata "$uid2" ecdsa_prv_with_id)" = pkcs11-id=4242 ] \
  || fail "the record of ecdsa_prv_with_id does not keep the ID 4242"
sign_by_id_and_verify 4242 "$work/with_id"
pass "the key pair keeps the ID 4242; openssl verifies its signature with the public key of that ID"

step "p11tool --generate-privkey ecdsa (a 20-byte CKA_ID of its own), then pkcs11-tool signs by that ID"
if [ -z "$p11tool_pid" ]; then
  echo "skipped: p11tool is not installed (Debian: gnutls-bin)"
else
  p11tool_rc=0
  wait "$p11tool_pid" || p11tool_rc=$?
  cat "$work/p11tool_generate.out"
  [ "$p11tool_rc" -eq 0 ] || fail "p11tool --generate-privkey ecdsa failed"
  gnutls_metadata=$(record_metadata "$uid2" ecdsa_prv_gnutls) \
    || fail "vqkey list shows no ecdsa_prv_gnutls of $uid2"
  [[ "$gnutls_metadata" =~ ^pkcs11-id=([0-9a-f]{40})$ ]] \
    || fail "the record of ecdsa_prv_gnutls keeps no 20-byte ID: $gnutls_metadata"
  gnutls_id=${BASH_REMATCH[1]}
  sign_by_id_and_verify "$gnutls_id" "$work/gnutls_id"
  # The public key p11tool printed at the generation is the one of that ID.
  cmp -s "$work/gnutls_pub.pem" "$work/gnutls_id.pem" \
    || fail "p11tool's generated public key is not the module's public key of ID $gnutls_id"
  pass "the key pair p11tool made keeps its ID $gnutls_id; openssl verifies its signature"
fi
bg_pids=()

step "ssh-keygen -D: the public keys OpenSSH's client (ssh -I) would offer"
if ! command -v ssh-keygen >/dev/null 2>&1; then
  echo "skipped: ssh-keygen is not installed (Debian: openssh-client)"
else
  run "$work/ssh_keys.out" ssh-keygen -D "$module"
  cat "$work/ssh_keys.out"
  # The stored public key in OpenSSH's form, converted by OpenSSH from the
  # key vqkey exported.
  run "$work/ssh_expected.out" ssh-keygen -i -m PKCS8 -f "$work/pub_store.pem"
  read -r ssh_type ssh_blob _ <"$work/ssh_expected.out"
  [ "$ssh_type" = ecdsa-sha2-nistp256 ] || fail "ssh-keygen -i gave no P-256 key: $ssh_type"
  grep -q "^ecdsa-sha2-nistp256 $ssh_blob ecdsa_prv\$" "$work/ssh_keys.out" \
    || fail "ssh-keygen -D does not offer the stored ecdsa_prv key"
  pass "ssh-keygen -D offers the stored key as ecdsa-sha2-nistp256, labelled ecdsa_prv"

  step "ssh -I: a login to an sshd on 127.0.0.1 that knows only the stored key"
  # Needs sshd (Debian: openssh-server, which scripts/deps does not install:
  # its package would start a server on port 22) and root, for sshd's
  # privilege separation. The server runs for this script alone, with a host
  # key, configuration and authorized_keys of its own.
  if [ "$(id -u)" -ne 0 ] || [ ! -x /usr/sbin/sshd ] || ! command -v ssh >/dev/null 2>&1; then
    echo "skipped: needs root, /usr/sbin/sshd and ssh"
  else
    sshd_dir=$work/sshd
    mkdir -p "$sshd_dir" /run/sshd
    run "$work/ssh_hostkey.out" ssh-keygen -q -t ed25519 -N '' -f "$sshd_dir/host_key"
    # Logs in as root with the public key in authorized_keys, or fails.
    ssh_login() {
      local name=$1 port pid
      for attempt in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 40000))
        cat >"$sshd_dir/config" <<EOF2
Port $port
ListenAddress 127.0.0.1
HostKey $sshd_dir/host_key
AuthorizedKeysFile $sshd_dir/authorized_keys
AuthenticationMethods publickey
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
PidFile $sshd_dir/sshd.pid
EOF2
        timeout 30 /usr/sbin/sshd -D -e -f "$sshd_dir/config" >"$work/sshd_$name.log" 2>&1 &
        pid=$!
        bg_pids+=("$pid")
        for _ in $(seq 50); do
          grep -q "Server listening" "$work/sshd_$name.log" && break
          kill -0 "$pid" 2>/dev/null || break
          sleep 0.1
        done
        grep -q "Server listening" "$work/sshd_$name.log" && break
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
      done
      grep -q "Server listening" "$work/sshd_$name.log" || { cat "$work/sshd_$name.log" >&2; fail "sshd did not start"; }
      local status=0
      HOME=$sshd_dir timeout 30 ssh -F /dev/null -I "$module" -o BatchMode=yes \
        -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -p "$port" root@127.0.0.1 \
        'echo logged in with a key from the store' </dev/null >"$work/ssh_$name.out" 2>&1 || status=$?
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      return "$status"
    }
    printf 'ecdsa-sha2-nistp256 %s stored\n' "$ssh_blob" >"$sshd_dir/authorized_keys"
    ssh_login stored || { cat "$work/ssh_stored.out" "$work/sshd_stored.log" >&2; fail "ssh -I did not log in"; }
    grep -q "^logged in with a key from the store$" "$work/ssh_stored.out" \
      || { cat "$work/ssh_stored.out" >&2; fail "the login ran no command"; }
    pass "ssh -I logs in with the stored key"
    # The same login must fail when the server knows another key only.
    run "$work/ssh_other.out" ssh-keygen -q -t ecdsa -b 256 -N '' -f "$sshd_dir/other_key"
    cp "$sshd_dir/other_key.pub" "$sshd_dir/authorized_keys"
    if ssh_login other; then
      fail "ssh -I logged in although the server knows none of the store's keys"
    fi
    grep -q "Permission denied" "$work/ssh_other.out" \
      || { cat "$work/ssh_other.out" >&2; fail "the refused login failed for another reason"; }
    pass "the login is refused when the server knows none of the store's keys"
  fi
fi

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
