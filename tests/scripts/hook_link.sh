#!/usr/bin/env bash
# How the hook is linked: as a static PIE it needs no program interpreter and no shared object,
# and it keeps what a PIE and the build's link flags give (position independence, a RELRO
# segment); the sanitizer build and a toolchain without static-pie keep a dynamic hook, which
# is skipped here. The static hook must still run, answer --version and report a package.
# Usage: hook_link.sh BUILD_DIR. Exit 77 when it cannot run here.
set -euo pipefail

skip() {
  echo "skipped: $*"
  exit 77
}
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
hook=$build/hook/kelvo-preinst-hook
peer=$build/tools/kelvo-hash-peer
[ -x "$hook" ] || skip "no $hook"
command -v readelf >/dev/null || skip "readelf is not installed"
cache=$build/CMakeCache.txt
grep -q '^KELVO_SANITIZE:BOOL=ON' "$cache" && skip "the sanitizer build links the hook dynamically"
grep -q '^KELVO_STATIC_HOOK:BOOL=OFF' "$cache" && skip "configured with KELVO_STATIC_HOOK=OFF"
grep -q '^KELVO_HAVE_STATIC_PIE:INTERNAL=1' "$cache" || skip "the toolchain cannot link a static PIE"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

headers=$(readelf -hlW "$hook")
dynamic=$(readelf -dW "$hook")
grep -Eq 'Type:[[:space:]]+DYN' <<<"$headers" || fail "not position independent (ELF type is not DYN)"
grep -q 'Flags:.*PIE' <<<"$dynamic" || fail "no PIE flag in the dynamic section"
grep -q 'INTERP' <<<"$headers" && fail "asks for a program interpreter: $(grep -A1 INTERP <<<"$headers")"
grep -q '(NEEDED)' <<<"$dynamic" && fail "needs shared objects: $(grep '(NEEDED)' <<<"$dynamic")"
grep -q 'GNU_RELRO' <<<"$headers" || fail "has no RELRO segment"

# It runs, from an environment with nothing in it.
version=$(env -i "$hook" --version) || fail "--version exited $?"
[[ $version == "kelvo-preinst-hook "* ]] || fail "--version printed '$version'"
if [ -x "$peer" ]; then
  admin=$(mktemp -d /tmp/kelvo-hook-link-XXXXXX)
  trap 'rm -rf "$admin"' EXIT
  mkdir "$admin/tmp.ci"
  printf '#!/bin/sh\necho preinst\n' >"$admin/tmp.ci/preinst"
  digest=$(sha1sum "$admin/tmp.ci/preinst" | cut -c1-40)
  path=$admin/tmp.ci/preinst
  expected="hash: H 40 $digest T $((3 + 2 + ${#path})) foo::$path"
  requests=$(env -i DPKG_ADMINDIR="$admin" DPKG_PERPKG_PREINVOKE_PACKAGE=foo "$peer" -- "$hook") ||
    fail "the hook under the peer exited $?"
  [ "$requests" = "$expected" ] || fail "requests: '$requests', expected '$expected'"
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "hook_link: static PIE, no interpreter or shared object, RELRO; runs and reports"
