#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# kelvo-apt-hook under apt end to end: a local package with all four maintainer scripts and a
# digsigsums manifest, installed with "apt-get install ./PKG.deb" in a private mount namespace
# (tmpfs on /var/lib/dpkg, /var/cache/apt and /etc/apt; offline, no package lists) while a hash
# service listens on a socket. The service then holds exactly the requests that scripts/host-run
# sends for the same .deb; with the service stalled and a time limit, or killed in mid-run, apt
# goes on and the fault is said, and with Kelvo::FailClosed apt stops.
# Usage: apt_hook.sh BUILD_DIR. Exit 77 when apt-get or a namespace cannot be had here.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib/preamble.bash
source "$(dirname "$0")/lib/preamble.bash"

apt_hook=$build/tools/kelvo-apt-hook
listener=$build/tests/kelvo-test-listener
need_executable "$hook" "$hash_peer" "$apt_hook" "$listener" "$digest_tool"
need_tool apt-get dpkg-deb dpkg-query
[ "${KELVO_CROSS_BUILD:-0}" != 1 ] || skip "apt runs the build's programs natively"
[ ${#exec_wrapper[@]} -eq 0 ] || skip "apt runs the hook itself, without the test's runner"

make_scratch kelvo-apt-hook
chmod 755 "$work"
"$source_root/scripts/private-dpkg" --tmpfs /var/cache/apt --tmpfs /etc/apt true \
  2>"$work/namespace.err" || skip "no private mount namespace: $(cat "$work/namespace.err")"

package=kelvo-apt-e2e
tree=$work/$package
mkdir -p "$tree/DEBIAN"
printf 'Package: %s\nVersion: 1.0\nArchitecture: all\nMaintainer: Kelvo tests <tests@kelvo.invalid>\nDescription: apt hook test package\n' \
  "$package" >"$tree/DEBIAN/control"
for script in preinst prerm postinst postrm; do
  printf '#!/bin/sh\n# %s of %s\nexit 0\n' "$script" "$package" >"$tree/DEBIAN/$script"
  chmod 755 "$tree/DEBIAN/$script"
done
"$digest_tool" --package-tree "$tree" 2>"$work/digest.err" || fail "kelvo-digest: $(cat "$work/digest.err")"
dpkg-deb --root-owner-group --build "$tree" "$work/$package.deb" >/dev/null
deb=$work/$package.deb

# What the hook sends for the .deb when dpkg unpacks it.
"$source_root/scripts/host-run" --build-dir "$build" "$deb" >"$work/expected" 2>"$work/host-run.err" ||
  fail "host-run failed: $(cat "$work/host-run.err")"
[ "$(wc -l <"$work/expected")" -eq 4 ] || fail "host-run sent $(wc -l <"$work/expected") requests, not 4"
exit_if_failed

# run_case NAME [LISTENER_OPTION N] [-- APT_OPTION...]: one apt run in a namespace of its own.
run_case() {
  local name=$1
  shift
  mkdir -p "$work/$name"
  "$source_root/scripts/private-dpkg" --tmpfs /var/cache/apt --tmpfs /etc/apt -- \
    bash "$source_root/tests/scripts/lib/apt_case.bash" "$build" "$work/$name" "$deb" "$@" \
    2>"$work/$name/case.err" || fail "$name: the case did not run: $(cat "$work/$name/case.err")"
}

installed() { grep -qx "$package install ok installed" "$work/$1/installed"; }
apt_status() { cat "$work/$1/apt.status"; }

# The service answers: it holds exactly the hook's requests, and apt installs the package.
run_case served
cmp -s "$work/expected" "$work/served/requests" ||
  fail "served: requests differ$(printf '\n--- expected\n')$(cat "$work/expected")$(printf '\n--- got\n')$(cat "$work/served/requests")"
[ "$(apt_status served)" -eq 0 ] || fail "served: apt-get exited $(apt_status served): $(cat "$work/served/apt.err")"
! grep -q "^W: " "$work/served/apt.err" || fail "served: apt warned: $(cat "$work/served/apt.err")"
installed served || fail "served: the package is not installed"
! grep -q kelvo-apt-hook "$work/served/apt.err" || fail "served: unexpected messages: $(cat "$work/served/apt.err")"

# Stalled after the first request, with a time limit: apt goes on, the fault said.
KELVO_HASH_TIMEOUT=300 run_case stalled --stall-after 1
[ "$(apt_status stalled)" -eq 0 ] || fail "stalled: apt-get exited $(apt_status stalled): $(cat "$work/stalled/apt.err")"
installed stalled || fail "stalled: the package is not installed"
grep -qx 'Read error (-1)' "$work/stalled/apt.err" || fail "stalled: no read error said: $(cat "$work/stalled/apt.err")"
grep -q "kelvo-apt-hook: $package: not reported: the hash service failed" "$work/stalled/apt.err" ||
  fail "stalled: the package left out is not said: $(cat "$work/stalled/apt.err")"
head -n 1 "$work/expected" | cmp -s - "$work/stalled/requests" || fail "stalled: the one acknowledged request differs"

# Killed after two requests: fail open by default, every acknowledged request kept.
run_case killed --die-after 2
[ "$(apt_status killed)" -eq 0 ] || fail "killed: apt-get exited $(apt_status killed): $(cat "$work/killed/apt.err")"
installed killed || fail "killed: the package is not installed"
grep -q "kelvo-apt-hook: $package: not reported" "$work/killed/apt.err" ||
  fail "killed: the package left out is not said: $(cat "$work/killed/apt.err")"
head -n 2 "$work/expected" | cmp -s - "$work/killed/requests" || fail "killed: the acknowledged requests differ"

# The same, fail closed: apt stops before dpkg, and nothing is installed.
run_case killed-closed --die-after 2 -- -o Kelvo::FailClosed=true
[ "$(apt_status killed-closed)" -ne 0 ] || fail "killed-closed: apt-get went on"
! installed killed-closed || fail "killed-closed: the package was installed"
grep -q "Kelvo::FailClosed" "$work/killed-closed/apt.err" ||
  fail "killed-closed: the reason is not said: $(cat "$work/killed-closed/apt.err")"

exit_if_failed
