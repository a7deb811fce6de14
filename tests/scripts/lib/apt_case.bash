# SPDX-License-Identifier: GPL-2.0-or-later
# One case of apt_hook.sh, run by it inside scripts/private-dpkg (tmpfs on /var/lib/dpkg,
# /var/cache/apt and /etc/apt): an empty dpkg database, a stand-in hash service listening on a
# socket, and "apt-get install ./PKG.deb" with kelvo-apt-hook as its Pre-Install-Pkgs command.
# Usage: apt_case.bash BUILD_DIR CASE_DIR DEB [LISTENER_OPTION N] [-- APT_OPTION...]
# Leaves in CASE_DIR: requests (what the service acknowledged, one line each), apt.out, apt.err,
# apt.status and installed (dpkg's status of the package, or nothing).
# The stand-in service is the test's own listener; with kelvo-hashd it would be
# "kelvo-hashd --listen SOCKET" here, and CASE_DIR/requests "kelvo-hashd query --package P".
set -euo pipefail

build=$1 case_dir=$2 deb=$3
shift 3
listener_options=()
if [ $# -ge 2 ] && [ "$1" != -- ]; then
  listener_options=("$1" "$2")
  shift 2
fi
[ "${1:-}" != -- ] || shift

[ "$(stat -f -c %T /var/lib/dpkg)" = tmpfs ] || { echo "not in a private /var/lib/dpkg" >&2; exit 1; }
mkdir -p /var/lib/dpkg/info /var/lib/dpkg/updates /var/lib/dpkg/triggers
: >/var/lib/dpkg/status
: >/var/lib/dpkg/available
mkdir -p "$case_dir/state/lists/partial" "$case_dir/cache/archives/partial" "$case_dir/log" \
  "$case_dir/sources.list.d" /etc/apt/apt.conf.d /etc/apt/preferences.d
: >"$case_dir/sources.list"

socket=$case_dir/hash.sock
"$build/tests/kelvo-test-listener" "$socket" "$case_dir/requests" ${listener_options[@]+"${listener_options[@]}"} \
  2>"$case_dir/listener.err" &
listener=$!
for _ in $(seq 100); do
  [ -S "$socket" ] && break
  sleep 0.05
done
[ -S "$socket" ] || { echo "the listener did not start: $(cat "$case_dir/listener.err")" >&2; exit 1; }
: >>"$case_dir/requests"

apt_hook=$build/tools/kelvo-apt-hook
status=0
env -u KELVO_HASH_FDS -u KELVO_HASH_SOCKET apt-get install -y -q \
  -o Dir::Etc::sourcelist="$case_dir/sources.list" -o Dir::Etc::sourceparts="$case_dir/sources.list.d" \
  -o Dir::State="$case_dir/state" -o Dir::Cache="$case_dir/cache" -o Dir::Log="$case_dir/log" \
  -o APT::Sandbox::User=root -o Dpkg::Use-Pty=0 -o DPkg::Options::=--log=/dev/null \
  -o DPkg::Pre-Install-Pkgs::="$apt_hook" \
  -o DPkg::Tools::Options::"$apt_hook"::Version=3 \
  -o Kelvo::Socket="$socket" "$@" "$deb" \
  </dev/null >"$case_dir/apt.out" 2>"$case_dir/apt.err" || status=$?
echo "$status" >"$case_dir/apt.status"
dpkg-query -W -f '${Package} ${Status}\n' 2>/dev/null >"$case_dir/installed" || true
kill "$listener" 2>/dev/null || true
wait "$listener" 2>/dev/null || true
