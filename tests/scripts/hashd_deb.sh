#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The kelvo-hashd .deb as an administrator gets it: built with scripts/build-deb, installed with
# the real dpkg into a scratch root ("dpkg --root", its maintainer scripts run with DPKG_ROOT
# naming that root), inside a private mount namespace with a fresh /run, so that neither this
# machine's / nor a systemd running here is touched. Installed, its socket unit is enabled in
# the root and its program serves and queries; purged, it leaves no file behind.
# Usage: hashd_deb.sh BUILD_DIR. Exit 77 when it cannot run here.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib/preamble.bash
source "$(dirname "$0")/lib/preamble.bash"

expected_files() {
  cat <<'LIST'
./lib/systemd/system/kelvo-hashd.service
./lib/systemd/system/kelvo-hashd.socket
./usr/sbin/kelvo-hashd
./usr/share/bash-completion/completions/kelvo-hashd
./usr/share/doc/kelvo-hashd/changelog.gz
./usr/share/doc/kelvo-hashd/copyright
./usr/share/lintian/overrides/kelvo-hashd
./usr/share/man/man8/kelvo-hashd.8.gz
LIST
}

command -v dpkg-buildpackage >/dev/null || skip "dpkg-buildpackage is missing (Debian's dpkg-dev)"
if grep -qx 'KELVO_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  skip "the package is built by dpkg-buildpackage whatever this build's settings; the plain build tests it"
fi
if [ "${KELVO_CROSS_BUILD:-0}" = 1 ]; then
  skip "the package is built for this machine whatever this build's architecture; the native build tests it"
fi
[ "$(id -u)" -eq 0 ] || skip "needs root, for a private mount namespace around dpkg --root"
need_tool dpkg dpkg-deb unshare deb-systemd-helper
dpkg-query -W -f='${Status}' libsqlite3-dev 2>/dev/null | grep -q 'install ok installed' ||
  skip "libsqlite3-dev is not installed"
unshare -m true 2>/dev/null || skip "cannot make a private mount namespace here"

make_scratch kelvo-hashd-deb
if ! (cd "$work" && "$source_root/scripts/build-deb" --output ./deb) >"$work/build-deb.out" 2>&1; then
  cat "$work/build-deb.out" >&2
  echo "FAIL: scripts/build-deb" >&2
  exit 1
fi
deb=$(ls "$work"/deb/kelvo-hashd_*.deb)
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | LC_ALL=C sort >"$work/contents"
diff -u <(expected_files) "$work/contents" || fail "the package's files differ from the install layout"
depends=$(dpkg-deb --field "$deb" Depends)
grep -q 'libsqlite3-0' <<<"$depends" || fail "the package does not depend on libsqlite3-0: $depends"

root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$admin/alternatives" "$root/var/log"
: >"$admin/status"
: >"$admin/available"
# The namespace's own /run: the maintainer scripts ask systemd for nothing when none runs.
in_namespace() {
  unshare -m bash -c 'mount --make-rprivate / && mount -t tmpfs tmpfs /run && exec "$@"' bash "$@"
}
private_dpkg() {
  in_namespace dpkg --root="$root" --force-not-root --force-script-chrootless \
    --log="$root/var/log/dpkg.log" "$@"
}
host_links_before=$(ls /etc/systemd/system/sockets.target.wants 2>/dev/null || true)
private_dpkg --force-depends -i "$deb" >"$work/dpkg-i.out" 2>&1 ||
  { cat "$work/dpkg-i.out" >&2; echo "FAIL: dpkg -i" >&2; exit 1; }
[ "$(private_dpkg --status kelvo-hashd | sed -n 's/^Status: //p')" = "install ok installed" ] ||
  fail "dpkg does not show kelvo-hashd as installed"
[ -L "$root/etc/systemd/system/sockets.target.wants/kelvo-hashd.socket" ] ||
  fail "the socket unit is not enabled in the root"
[ -e "$root/etc/systemd/system/multi-user.target.wants/kelvo-hashd.service" ] &&
  fail "the service is enabled by itself, not through its socket"
[ "$(ls /etc/systemd/system/sockets.target.wants 2>/dev/null || true)" = "$host_links_before" ] ||
  fail "the installation changed this machine's enabled sockets"

installed=$root/usr/sbin/kelvo-hashd
version=$(dpkg-deb --field "$deb" Version)
[ "$("$installed" --version)" = "kelvo-hashd ${version%-*}" ] || fail "installed kelvo-hashd --version: $("$installed" --version)"
"$installed" --listen "$work/hash.sock" --db "$work/hashd.sqlite" 2>"$work/hashd.err" &
hashd_pid=$!
for _ in $(seq 1 500); do
  [ -S "$work/hash.sock" ] && break
  sleep 0.01
done
[ -S "$work/hash.sock" ] || fail "the installed kelvo-hashd made no socket: $(cat "$work/hashd.err")"
kill "$hashd_pid"
wait "$hashd_pid" || fail "the installed kelvo-hashd did not stop cleanly on SIGTERM"
"$installed" query --db "$work/hashd.sqlite" >"$work/query.out" || fail "installed kelvo-hashd query failed"
[ ! -s "$work/query.out" ] || fail "a fresh database holds rows: $(cat "$work/query.out")"

private_dpkg --purge kelvo-hashd >"$work/dpkg-purge.out" 2>&1 ||
  { cat "$work/dpkg-purge.out" >&2; fail "dpkg --purge"; }
left=$(cd "$root" && find . ! -type d ! -path './var/lib/dpkg/*' ! -path './var/log/*' | LC_ALL=C sort)
[ -z "$left" ] || fail "purged, the package left: $left"
exit_if_failed
echo "kelvo-hashd installed, served, queried and purged in a scratch root"
