#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The hash service's systemd units as shipped: systemd-analyze verify accepts them (with the
# service's ExecStart pointed at the build's kelvo-hashd, as the installed one would be), and
# the socket unit makes the socket that the service is built to listen on by default.
# Usage: hashd_units.sh BUILD_DIR. Exit 77 when it cannot run here.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib/preamble.bash
source "$(dirname "$0")/lib/preamble.bash"

hashd=$build/tools/kelvo-hashd
need_executable "$hashd"
need_tool systemd-analyze
make_scratch hashd_units

units=$source_root/debian
cp "$units/kelvo-hashd.socket" "$units/kelvo-hashd.service" "$work/"
sed -i "s#^ExecStart=/usr/sbin/kelvo-hashd #ExecStart=$hashd #" "$work/kelvo-hashd.service"
grep -q "^ExecStart=$hashd " "$work/kelvo-hashd.service" || fail "the service does not start /usr/sbin/kelvo-hashd"
# The manual page is installed by the package, not here.
if ! out=$(systemd-analyze verify --man=no "$work/kelvo-hashd.socket" "$work/kelvo-hashd.service" 2>&1); then
  fail "systemd-analyze verify refused the units: $out"
fi
[ -z "$out" ] || fail "systemd-analyze verify warned: $out"
grep -qx 'ListenStream=/run/kelvo/hash.sock' "$work/kelvo-hashd.socket" || fail "the socket unit listens elsewhere"
"$hashd" --help | grep -q 'default /run/kelvo/hash.sock' || fail "the service's default socket is not the unit's"
exit_if_failed
