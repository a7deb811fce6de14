# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by the tests that run kelvo-report, with the build directory as their one argument:
# sets $build, $report and $hash_peer (skipping the test when they are not built) and
# $exec_wrapper, and provides fail (counting into $failures), peer_run, check_report and
# request_line.

skip() {
  echo "skipped: $*"
  exit 77
}

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
report=$build/tools/kelvo-report
hash_peer=$build/tools/kelvo-hash-peer
[ -x "$report" ] || skip "no $report"
[ -x "$hash_peer" ] || skip "no $hash_peer"

# A failed check is told and counted; the test ends with a status from $failures.
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Each test says which database and root it reads; the caller's environment does not.
unset DPKG_ADMINDIR DPKG_ROOT

# The runner that goes in front of each of the build's executables a test runs:
# KELVO_TEST_EXEC_WRAPPER split at blanks (scripts/valgrind-check's memcheck), else nothing.
read -r -a exec_wrapper <<<"${KELVO_TEST_EXEC_WRAPPER:-}"

# peer_run DIR EXECUTABLE [ARG...]: runs EXECUTABLE, one of the build's, under kelvo-hash-peer,
# which keeps each request line in DIR/requests and acknowledges it (both through
# $exec_wrapper). Its standard output and error land in DIR/stdout and DIR/stderr. Returns its
# exit status (65 when it exited 0 but a request was malformed).
peer_run() {
  local dir=$1
  shift
  local status=0
  "${exec_wrapper[@]}" "$hash_peer" -- sh -c 'out=$1 err=$2; shift 2; exec "$@" >"$out" 2>"$err"' sh \
    "$dir/stdout" "$dir/stderr" "${exec_wrapper[@]}" "$@" >"$dir/requests" 2>"$dir/peer.err" || status=$?
  [ ! -s "$dir/peer.err" ] || sed 's/^/  kelvo-hash-peer: /' "$dir/peer.err" >&2
  return "$status"
}

# The request line that the channel writes: request_line PACKAGE PATH DIGEST FLAG
request_line() {
  local name="$1::$2"
  printf 'hash: H 40 %s %s %d %s\n' "$3" "$4" "${#name}" "$name"
}

# check_report LABEL EXPECTED-FILE EXPECTED-STATUS EXECUTABLE [ARG...]: runs EXECUTABLE under the
# peer with $work as its directory and checks its exit status, exactly the expected requests and
# nothing on standard output; shows the requests and any standard error.
check_report() {
  local label=$1 expected=$2 want_status=$3
  shift 3
  local status=0
  peer_run "$work" "$@" || status=$?
  [ "$status" -eq "$want_status" ] ||
    fail "$label: exit status $status, expected $want_status: $(cat "$work/stderr")"
  [ ! -s "$work/stdout" ] || fail "$label: wrote to standard output"
  if ! diff -u "$expected" "$work/requests" >"$work/diff"; then
    fail "$label: requests differ"
    cat "$work/diff" >&2
  fi
  echo "$label: exit status $status, requests:"
  sed 's/^/  /' "$work/requests"
  if [ -s "$work/stderr" ]; then
    echo "$label: standard error:"
    sed 's/^/  /' "$work/stderr"
  fi
}
