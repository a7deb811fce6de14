# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced after preamble.bash by the tests that run the build's executables under
# kelvo-hash-peer: skips the test when kelvo-report or kelvo-hash-peer is not built, and
# provides peer_run and check_report.
# shellcheck disable=SC2154 # $report, $hash_peer, $exec_wrapper and $work are the preamble's

need_executable "$report" "$hash_peer"

# peer_run DIR EXECUTABLE [ARG...]: runs EXECUTABLE, one of the build's, under kelvo-hash-peer,
# which keeps each request line in DIR/requests and acknowledges it (both through
# $exec_wrapper). Its standard output and error land in DIR/stdout and DIR/stderr. Returns its
# exit status (65 when it exited 0 but a request was malformed).
peer_run() {
  local dir=$1
  shift
  local status=0
  # shellcheck disable=SC2016 # expanded by the inner sh
  "${exec_wrapper[@]}" "$hash_peer" -- sh -c 'out=$1 err=$2; shift 2; exec "$@" >"$out" 2>"$err"' sh \
    "$dir/stdout" "$dir/stderr" "${exec_wrapper[@]}" "$@" >"$dir/requests" 2>"$dir/peer.err" || status=$?
  [ ! -s "$dir/peer.err" ] || sed 's/^/  kelvo-hash-peer: /' "$dir/peer.err" >&2
  return "$status"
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
