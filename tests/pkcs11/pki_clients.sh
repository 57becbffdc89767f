#!/usr/bin/env bash
# The PKCS#11 module as the key of a small PKI, under off-the-shelf clients.
# vqkey provisions a fresh store with two tokens, each with an ECDSA key
# pair. GnuTLS's p11tool, loading the module with --provider, must list the
# tokens and objects by pkcs11: URI, export the public key as vqkey exports it
# from the store, and sign with the key (with and without C_Login). OpenSSL's
# pkcs11 engine, loaded through an OPENSSL_CONF file of this script, and
# certtool each make a certificate request with the key, which openssl
# verifies and whose public key is the stored one. A test CA made here signs
# it into a client certificate. Then openssl s_server asks for a client
# certificate of that CA over TLS on 127.0.0.1: gnutls-cli (TLS 1.3 and 1.2)
# and openssl s_client with the engine must complete the handshake with the
# token's key, and the server must see the certificate's subject; the
# certificate of the other token's key, presented with the first token's
# key, must fail the handshake for its bad signature.
#   tests/pkcs11/pki_clients.sh MODULE VQKEY
# Exit status 0 when every check passes, 1 when one fails, 77 (skipped) when
# p11tool, certtool, gnutls-cli, openssl or OpenSSL's pkcs11 engine is
# missing.
set -euo pipefail

if [ "$#" -ne 2 ]; then
  echo "usage: $0 MODULE VQKEY" >&2
  exit 2
fi
module=$(readlink -f "$1")
vqkey=$2

for tool in p11tool certtool gnutls-cli openssl timeout perl; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (Debian: gnutls-bin for p11tool, certtool and gnutls-cli;" \
      "openssl; coreutils; perl); scripts/deps installs it"
    exit 77
  fi
done
engines_dir=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')
engine=$engines_dir/pkcs11.so
if [ -z "$engines_dir" ] || [ ! -f "$engine" ]; then
  echo "SKIP: OpenSSL's pkcs11 engine is not installed at ${engine} (Debian:" \
    "libengine-pkcs11-openssl); scripts/deps installs it"
  exit 77
fi
[ -f "$module" ] || { echo "FAIL: no module at $1" >&2; exit 1; }
[ -x "$vqkey" ] || { echo "FAIL: no vqkey at $vqkey" >&2; exit 1; }

source "$(dirname "$0")/script_support.sh"
work_dir p11-pki
# Fails unless the file has a line matching the pattern, showing the file.
expect_in() {
  grep -q -- "$2" "$1" || { cat "$1" >&2; fail "$3"; }
}
# The public key of a PEM file (a key, a request or a certificate) as one
# normal form, for comparisons.
pubkey_of() {
  local kind=$1 in=$2 out=$3
  case "$kind" in
    key) run "$out" openssl pkey -pubin -in "$in" -pubout ;;
    req) run "$out" openssl req -in "$in" -noout -pubkey ;;
    cert) run "$out" openssl x509 -in "$in" -noout -pubkey ;;
  esac
}

uid=00112233445566778899aabbccddeeff
other_uid=ffeeddccbbaa99887766554433221100
store=$work/store
mkdir "$store"
export VELQUORA_STORE_DIR=$store

step "vqkey init: a fresh store in $store"
run "$work/init.out" "$vqkey" -C "$store" init

step "vqkey add: an ecdsa_prv pair (public ECDSA_DS_PuK) for tokens $uid and $other_uid," \
  "in parallel (each add waits 5 s)"
for u in "$uid" "$other_uid"; do
  ( timeout 60 "$vqkey" -C "$store" add -u "$u" -n ecdsa_prv --generate --public-name ECDSA_DS_PuK \
      >"$work/add_$u.out" 2>&1 ) &
  bg_pids+=($!)
done
# The test CA and the server's key and certificate, plain openssl files,
# while the adds wait.
ossl_quiet() { openssl "$@" >>"$work/ca.out" 2>&1 </dev/null; }
{
  ossl_quiet genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ca.key" &&
  ossl_quiet req -x509 -new -key "$work/ca.key" -subj /CN=velquora-test-ca -days 2 -out "$work/ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&
  ossl_quiet genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/server.key" &&
  ossl_quiet req -new -key "$work/server.key" -subj /CN=localhost -out "$work/server.csr"
} || { cat "$work/ca.out" >&2; fail "openssl could not make the test CA and server key"; }
add_failed=0
for i in 0 1; do wait "${bg_pids[$i]}" || add_failed=1; done
bg_pids=()
[ "$add_failed" -eq 0 ] || { cat "$work"/add_*.out >&2; fail "vqkey add failed"; }
pass "store provisioned"

serial_file=$work/ca.srl
# Signs a request with the test CA, with the extensions of the named file.
ca_sign() {
  run "$3.out" openssl x509 -req -in "$1" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAserial "$serial_file" -CAcreateserial -days 2 -extfile "$2" -out "$3"
}
printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature extendedKeyUsage=serverAuth \
  subjectAltName=DNS:localhost,IP:127.0.0.1 >"$work/server.ext"
printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature \
  extendedKeyUsage=clientAuth >"$work/client.ext"
ca_sign "$work/server.csr" "$work/server.ext" "$work/server.pem"

# The expected public keys come from the store through vqkey, never through
# the module.
for u in "$uid" "$other_uid"; do
  stored_public_pem "$vqkey" "$store" "$u" ECDSA_DS_PuK "$work/pub_$u.pem"
done
cmp -s "$work/pub_$uid.pem" "$work/pub_$other_uid.pem" && fail "both tokens have the same public key"
expected=$work/pub_$uid.pem

token_uri="pkcs11:token=$uid"
private_uri="$token_uri;object=ecdsa_prv;type=private"
public_uri="$token_uri;object=ECDSA_DS_PuK;type=public"
other_private_uri="pkcs11:token=$other_uid;object=ecdsa_prv;type=private"

step "p11tool --provider MODULE --list-tokens"
run "$work/tokens.out" p11tool --provider "$module" --list-tokens
cat "$work/tokens.out"
for u in "$uid" "$other_uid"; do
  grep -q "^[[:space:]]*URL: pkcs11:.*token=$u\$" "$work/tokens.out" || fail "--list-tokens shows no URI of token $u"
  grep -q "^[[:space:]]*Label: $u\$" "$work/tokens.out" || fail "--list-tokens shows no token labelled $u"
done
pass "--list-tokens shows both tokens by label and pkcs11: URI"

step "p11tool --list-all $token_uri"
run "$work/objects.out" p11tool --provider "$module" --list-all "$token_uri"
cat "$work/objects.out"
for object in "object=ecdsa_prv;type=private" "object=ecdsa_prv;type=public" \
  "object=ECDSA_DS_PuK;type=public"; do
  grep -q "^[[:space:]]*URL: pkcs11:.*token=$uid;.*$object\$" "$work/objects.out" \
    || fail "--list-all shows no URI with $object"
done
grep -q "Type: Private key (EC/ECDSA-SECP256R1)" "$work/objects.out" || fail "no EC P-256 private key listed"
pass "--list-all lists the private key and both public keys by pkcs11: URI"

step "p11tool --list-all-privkeys $token_uri"
run "$work/privkeys.out" p11tool --provider "$module" --list-all-privkeys "$token_uri"
[ "$(grep -c '^[[:space:]]*URL: pkcs11:' "$work/privkeys.out")" -eq 1 ] \
  || { cat "$work/privkeys.out"; fail "--list-all-privkeys does not list exactly one key"; }
grep -q "object=ecdsa_prv;type=private\$" "$work/privkeys.out" || fail "--list-all-privkeys does not list ecdsa_prv"
pass "--list-all-privkeys lists ecdsa_prv alone"

step "p11tool --export-pubkey $private_uri, compared with vqkey's export"
run "$work/export_prv.out" p11tool --provider "$module" --export-pubkey "$private_uri" \
  --outfile "$work/export_prv.pem"
pubkey_of key "$work/export_prv.pem" "$work/export_prv.norm"
cmp -s "$work/export_prv.norm" "$expected" || fail "the public key of the private object differs from the stored one"
pass "the private object's public key is the stored one"

step "p11tool --export $public_uri, compared with vqkey's export"
run "$work/export_pub.out" p11tool --provider "$module" --export "$public_uri" --outfile "$work/export_pub.pem"
pubkey_of key "$work/export_pub.pem" "$work/export_pub.norm"
cmp -s "$work/export_pub.norm" "$expected" || fail "the public object ECDSA_DS_PuK differs from the stored key"
run "$work/export_other.out" p11tool --provider "$module" --export-pubkey "$other_private_uri" \
  --outfile "$work/export_other.pem"
pubkey_of key "$work/export_other.pem" "$work/export_other.norm"
cmp -s "$work/export_other.norm" "$work/pub_$other_uid.pem" \
  || fail "token $other_uid's public key differs from its stored one"
pass "ECDSA_DS_PuK is the stored key, and the other token's key is its own stored one"

step "p11tool --test-sign $private_uri, without and with C_Login (GNUTLS_PIN=0000; the module takes any PIN)"
run "$work/test_sign.out" p11tool --provider "$module" --test-sign "$private_uri"
run "$work/test_sign_login.out" env GNUTLS_PIN=0000 p11tool --provider "$module" --login \
  --test-sign "$private_uri"
for out in "$work/test_sign.out" "$work/test_sign_login.out"; do
  expect_in "$out" "Verifying against public key in the token... ok" "p11tool --test-sign failed"
done
pass "p11tool signs with the key and verifies with the token's public key"

# OpenSSL's pkcs11 engine, configured for this script alone.
cat >"$work/openssl.cnf" <<EOF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $engine
MODULE_PATH = $module
init = 0
[req]
distinguished_name = req_dn
[req_dn]
EOF
with_engine=(env OPENSSL_CONF="$work/openssl.cnf")

step "openssl req -new -engine pkcs11 -key $private_uri"
run "$work/csr.out" "${with_engine[@]}" openssl req -new -engine pkcs11 -keyform engine -key "$private_uri" \
  -subj /CN=device -out "$work/device.csr"
run "$work/csr_verify.out" openssl req -in "$work/device.csr" -verify -noout
expect_in "$work/csr_verify.out" "verify OK" "openssl req -verify does not accept the request"
pubkey_of req "$work/device.csr" "$work/csr.norm"
cmp -s "$work/csr.norm" "$expected" || fail "the request's public key differs from the stored one"
pass "the engine's request verifies and carries the stored public key"

step "certtool --generate-request --load-privkey $private_uri"
printf 'cn = "device-certtool"\n' >"$work/certtool.tmpl"
run "$work/certtool.out" certtool --provider "$module" --generate-request --load-privkey "$private_uri" \
  --template "$work/certtool.tmpl" --outfile "$work/certtool.csr"
run "$work/certtool_verify.out" openssl req -in "$work/certtool.csr" -verify -noout -subject
expect_in "$work/certtool_verify.out" "verify OK" "openssl does not accept certtool's request"
expect_in "$work/certtool_verify.out" "CN = device-certtool" "certtool's request has another subject"
pubkey_of req "$work/certtool.csr" "$work/certtool.norm"
cmp -s "$work/certtool.norm" "$expected" || fail "certtool's request's public key differs from the stored one"
pass "certtool's request verifies and carries the stored public key"

step "the test CA signs the request into a client certificate (extendedKeyUsage clientAuth)"
ca_sign "$work/device.csr" "$work/client.ext" "$work/client.pem"
run "$work/client_verify.out" openssl verify -CAfile "$work/ca.pem" -purpose sslclient "$work/client.pem"
pubkey_of cert "$work/client.pem" "$work/client.norm"
cmp -s "$work/client.norm" "$expected" || fail "the client certificate's public key differs from the stored one"
# The other token's key gets a certificate of its own, from a request the
# engine makes with it.
run "$work/other_csr.out" "${with_engine[@]}" openssl req -new -engine pkcs11 -keyform engine \
  -key "$other_private_uri" -subj /CN=other-device -out "$work/other.csr"
ca_sign "$work/other.csr" "$work/client.ext" "$work/other.pem"
pubkey_of cert "$work/other.pem" "$work/other.norm"
cmp -s "$work/other.norm" "$work/pub_$other_uid.pem" || fail "the other certificate's key is not token $other_uid's"
pass "client certificates for CN=device (token $uid) and CN=other-device (token $other_uid)"

# One TLS connection to a fresh openssl s_server on 127.0.0.1, which wants a
# client certificate of the test CA and sends each line back reversed:
#   tls_connect NAME CLIENT-COMMAND...
# The client's standard input is a line, held open until the reversed line
# came back or the server is gone. Outputs: $work/NAME.client, NAME.server;
# the client's exit status in client_status.
line=velquora-pki-$$
reversed=$(perl -e 'print scalar reverse $ARGV[0]' "$line")
tls_connect() {
  local name=$1; shift
  local server_out=$work/$name.server client_out=$work/$name.client
  : >"$client_out"
  timeout 20 openssl s_server -rev -naccept 1 -Verify 1 -verify_return_error -CAfile "$work/ca.pem" \
    -cert "$work/server.pem" -key "$work/server.key" -accept 127.0.0.1:0 >"$server_out" 2>&1 </dev/null &
  local server_pid=$!
  bg_pids+=("$server_pid")
  local deadline=$((SECONDS + 10)) port=""
  while [ -z "$port" ]; do
    port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$server_out")
    [ -n "$port" ] && break
    if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$server_pid" 2>/dev/null; then
      cat "$server_out" >&2
      fail "openssl s_server does not listen"
    fi
    sleep 0.1
  done
  echo "server on 127.0.0.1:$port"
  client_status=0
  # The writer reads the output the client writes, to know when to stop.
  # shellcheck disable=SC2094
  {
    printf '%s\n' "$line"
    local until=$((SECONDS + 10))
    while [ "$SECONDS" -lt "$until" ] && kill -0 "$server_pid" 2>/dev/null \
      && ! grep -q "$reversed" "$client_out"; do
      sleep 0.1
    done
  } | timeout 20 "${@//@PORT@/$port}" >"$client_out" 2>&1 || client_status=$?
  wait "$server_pid" || true
  bg_pids=()
}
# Whether a connection went through: the client got its line back and the
# server saw a verified client certificate with subject CN = SUBJECT.
expect_handshake() {
  local name=$1 subject=$2 what=$3
  if [ "$client_status" -ne 0 ] || ! grep -q "$reversed" "$work/$name.client" \
    || ! grep -q "^Peer certificate: CN = $subject\$" "$work/$name.server" \
    || ! grep -q "^Verification: OK\$" "$work/$name.server"; then
    cat "$work/$name.client" "$work/$name.server" >&2
    fail "$what: no mutual TLS connection"
  fi
  grep -E "^(- Description|Protocol version|Peer certificate|Ciphersuite)" \
    "$work/$name.client" "$work/$name.server" | sed "s#^$work/##" || true
}
# gnutls-cli with a certificate file and a key URI, in the array cmd.
gnutls_client() {
  local cert=$1 key=$2; shift 2
  cmd=(gnutls-cli --provider "$module" --x509cafile "$work/ca.pem" --x509certfile "$cert"
    --x509keyfile "$key" --verify-hostname localhost "$@" -p @PORT@ 127.0.0.1)
}

step "mutual TLS 1.3: gnutls-cli --x509keyfile $private_uri with the CN=device certificate"
gnutls_client "$work/client.pem" "$private_uri"
tls_connect tls13 "${cmd[@]}"
expect_in "$work/tls13.client" "Handshake was completed" "gnutls-cli completed no handshake"
expect_handshake tls13 device "gnutls-cli, TLS 1.3"
pass "gnutls-cli and openssl s_server complete a TLS 1.3 handshake with the token's key"

step "mutual TLS 1.2: the same with --priority NORMAL:-VERS-TLS1.3"
gnutls_client "$work/client.pem" "$private_uri" --priority NORMAL:-VERS-TLS1.3
tls_connect tls12 "${cmd[@]}"
expect_in "$work/tls12.server" "^Protocol version: TLSv1.2\$" "the connection was not TLS 1.2"
expect_handshake tls12 device "gnutls-cli, TLS 1.2"
pass "gnutls-cli and openssl s_server complete a TLS 1.2 handshake with the token's key"

step "mutual TLS 1.3: openssl s_client -engine pkcs11 -key $private_uri"
tls_connect engine "${with_engine[@]}" openssl s_client -engine pkcs11 -keyform engine -key "$private_uri" \
  -cert "$work/client.pem" -CAfile "$work/ca.pem" -verify_return_error -verify_hostname localhost \
  -connect 127.0.0.1:@PORT@
expect_handshake engine device "openssl s_client with the engine"
pass "openssl s_client with the engine completes a handshake with the token's key"

step "the CN=other-device certificate with the key of token $uid: the handshake must fail"
gnutls_client "$work/other.pem" "$private_uri"
tls_connect wrong "${cmd[@]}"
cat "$work/wrong.client" "$work/wrong.server" | grep -E "alert|error|FAILURE" || true
[ "$client_status" -ne 0 ] || fail "gnutls-cli succeeded with another key's certificate"
grep -q "$reversed" "$work/wrong.client" && fail "the server answered a client with another key's certificate"
grep -q "^Peer certificate:" "$work/wrong.server" && fail "the server accepted a client with another key's certificate"
expect_in "$work/wrong.server" "depth=0 CN = other-device" "the server did not see the CN=other-device certificate"
expect_in "$work/wrong.server" "bad signature" "the handshake failed for another reason than the signature"
pass "the server refuses the signature of token $uid's key under the CN=other-device certificate"

step "the CN=other-device certificate with the key of token $other_uid: the handshake succeeds"
gnutls_client "$work/other.pem" "$other_private_uri"
tls_connect right "${cmd[@]}"
expect_handshake right other-device "gnutls-cli with token $other_uid"
pass "the same certificate with its own key completes the handshake"

echo "$passed passed, 0 failed"
