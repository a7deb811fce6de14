# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced first by every tests/scripts/*.sh, with the test's one argument, the build directory.
# Each test sets its shell options itself before sourcing this, so that a missing preamble
# stops it. Puts /usr/sbin and /sbin on PATH (for dpkg); sets $build, $source_root, the paths
# of the build's executables ($hook, $report, $hash_peer, $digest_tool) and $exec_wrapper;
# provides skip, need_executable, need_tool, fail and exit_if_failed (counting into $failures),
# make_scratch (setting $work) and request_line.
# shellcheck disable=SC2034 # the variables are the tests'

# A test that cannot run here says why and exits 77, which CTest counts as skipped.
skip() {
  echo "skipped: $*"
  exit 77
}

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd) || exit 2
source_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)

# The build's executables; each test checks for those it runs.
hook=$build/hook/kelvo-preinst-hook
report=$build/tools/kelvo-report
hash_peer=$build/tools/kelvo-hash-peer
digest_tool=$build/tools/kelvo-digest

need_executable() { # PATH...: skips the test unless each is an executable
  local program
  for program in "$@"; do
    [ -x "$program" ] || skip "no $program"
  done
}

need_tool() { # COMMAND...: skips the test unless each is installed
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
}

# Each test says which database and root it reads; the caller's environment does not.
unset DPKG_ADMINDIR DPKG_ROOT

# dpkg -i and dpkg --root refuse to start unless ldconfig and start-stop-daemon are on PATH,
# and a normal user's PATH on Debian has no sbin directory: the tests' dpkg finds them there,
# after whatever the caller's PATH has first.
for sbin in /usr/sbin /sbin; do
  case ":$PATH:" in
    *":$sbin:"*) ;;
    *) PATH=$PATH:$sbin ;;
  esac
done
unset sbin
export PATH

# The runner that goes in front of each of the build's executables a test runs:
# KELVO_TEST_EXEC_WRAPPER split at blanks (scripts/valgrind-check's memcheck), else nothing.
read -r -a exec_wrapper <<<"${KELVO_TEST_EXEC_WRAPPER:-}"

# A failed check is told and counted, and the test goes on; exit_if_failed ends it with status
# 1 when any failed.
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

exit_if_failed() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
}

# make_scratch NAME: the test's scratch directory, a new ${TMPDIR:-/tmp}/NAME-XXXXXX, in $work
# by its real path (host-run and the tools name the files by it) and removed when the test
# exits. Fails the test when it cannot be made, with or without set -e.
make_scratch() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX") || exit 1
  work=$(cd "$work" && pwd -P) || exit 1
  # shellcheck disable=SC2064 # the path as it is now, whatever the test does with $work
  trap "rm -rf ${work@Q}" EXIT
}

# The request line that the channel writes: request_line PACKAGE PATH DIGEST FLAG
request_line() {
  local name="$1::$2"
  printf 'hash: H 40 %s %s %d %s\n' "$3" "$4" "${#name}" "$name"
}
