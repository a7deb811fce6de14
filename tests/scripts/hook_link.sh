#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# How the hook is linked: as a static PIE it needs no program interpreter and no shared object,
# and it keeps what a PIE and the build's link flags give (position independence, a RELRO
# segment); the sanitizer build and a toolchain without static-pie keep a dynamic hook, which
# is skipped here. It links no C++ exception runtime. The static hook must still run, with an
# empty environment, and report.
# Usage: hook_link.sh BUILD_DIR. Exit 77 when it cannot run here.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib/preamble.bash
source "$(dirname "$0")/lib/preamble.bash"
# shellcheck source=SCRIPTDIR/lib/report_peer.bash
source "$(dirname "$0")/lib/report_peer.bash"

need_executable "$hook"
need_tool readelf
cache=$build/CMakeCache.txt
grep -q '^KELVO_SANITIZE:BOOL=ON' "$cache" && skip "the sanitizer build links the hook dynamically"
grep -q '^KELVO_STATIC_HOOK:BOOL=OFF' "$cache" && skip "configured with KELVO_STATIC_HOOK=OFF"
grep -q '^KELVO_HAVE_STATIC_PIE:INTERNAL=1' "$cache" || skip "the toolchain cannot link a static PIE"

headers=$(readelf -hlW "$hook")
dynamic=$(readelf -dW "$hook")
grep -Eq 'Type:[[:space:]]+DYN' <<<"$headers" || fail "not position independent (ELF type is not DYN)"
grep -q 'Flags:.*PIE' <<<"$dynamic" || fail "no PIE flag in the dynamic section"
grep -q 'INTERP' <<<"$headers" && fail "asks for a program interpreter: $(grep -A1 INTERP <<<"$headers")"
grep -q '(NEEDED)' <<<"$dynamic" && fail "needs shared objects: $(grep '(NEEDED)' <<<"$dynamic")"
grep -q 'GNU_RELRO' <<<"$headers" || fail "has no RELRO segment"
# What the hook links it also starts: the C++ runtime's exception machinery (and its start-up
# heap pool) comes in with the first library object that can throw.
symbols=$(readelf -sW "$hook")
if grep -q 'SYMTAB' <<<"$(readelf -SW "$hook")"; then
  grep -qE ' (__cxa_throw|__cxa_allocate_exception)$' <<<"$symbols" &&
    fail "links the C++ exception runtime: an object that can throw came in with the library"
fi

version=$(env -i "$hook" --version) || fail "--version with an empty environment exited $?"
[[ $version == "kelvo-preinst-hook "* ]] || fail "--version printed '$version'"

make_scratch kelvo-hook-link
mkdir "$work/tmp.ci"
printf '#!/bin/sh\necho preinst\n' >"$work/tmp.ci/preinst"
request_line foo "$work/tmp.ci/preinst" "$(sha1sum "$work/tmp.ci/preinst" | cut -c1-40)" T >"$work/expected"
status=0
DPKG_ADMINDIR=$work DPKG_PERPKG_PREINVOKE_PACKAGE=foo peer_run "$work" "$hook" || status=$?
[ "$status" -eq 0 ] || fail "the hook under the peer exited $status: $(cat "$work/stderr")"
diff -u "$work/expected" "$work/requests" || fail "the hook's requests differ"

exit_if_failed
echo "hook_link: static PIE, no interpreter or shared object, RELRO; runs and reports"
