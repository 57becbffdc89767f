# Shared by the module's client scripts (sourced, not run): a scratch
# directory removed however the script ends, background processes killed
# and reaped with it, and the step, pass, fail and run helpers.
#   work_dir NAME    makes $work, below $TMPDIR, and sets the exit trap
#   bg_pids+=(PID)   a background process the exit trap kills and waits for

bg_pids=()
cleanup() {
  local pid
  for pid in "${bg_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${bg_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

work_dir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/velquora-$1.XXXXXX")
  trap cleanup EXIT
}

passed=0
step() { echo "== $*"; }
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# Runs a command with a time limit and no input, its output to the named
# file; on failure shows the output and fails.
run() {
  local out=$1; shift
  if ! timeout 60 "$@" >"$out" 2>&1 </dev/null; then
    cat "$out" >&2
    fail "command failed: $*"
  fi
}
# The bytes of a file (or of standard input) in lower-case hex, one line.
hex_of() { od -An -v -tx1 "$@" | tr -d ' \n'; }
# The public key record NAME of UID as vqkey exports it from STORE (X || Y in
# hex), turned into a PEM SubjectPublicKeyInfo file OUT: the expected value
# of the checks on public keys, read from the store, never through the module.
#   stored_public_pem VQKEY STORE UID NAME OUT
stored_public_pem() {
  local vqkey=$1 store=$2 uid=$3 name=$4 out=$5 xy
  run "$out.hex" "$vqkey" -C "$store" export -u "$uid" -n "$name" --public
  xy=$(tr -d ' \n\r\t' <"$out.hex")
  [[ "$xy" =~ ^[0-9a-fA-F]{128}$ ]] || fail "vqkey export --public gave no 128 hex digits: $xy"
  # A P-256 SubjectPublicKeyInfo: the fixed DER prefix, 04, X || Y.
  perl -e 'print pack("H*", $ARGV[0])' \
    "3059301306072a8648ce3d020106082a8648ce3d03010703420004$xy" >"$out.der"
  run "$out.log" openssl pkey -pubin -inform DER -in "$out.der" -out "$out"
}
