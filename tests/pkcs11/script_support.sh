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
