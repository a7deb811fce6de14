# SPDX-License-Identifier: GPL-2.0-or-later
# One case of apt_hook.sh, run by it inside scripts/private-dpkg (tmpfs on /var/lib/dpkg,
# /var/cache/apt and /etc/apt): an empty dpkg database, a hash service listening on a socket in
# CASE_DIR, and "apt-get install APT_ARG..." (local .debs and -o options) with kelvo-apt-hook as
# its Pre-Install-Pkgs command.
# Usage: apt_case.bash BUILD_DIR CASE_DIR SERVICE [SERVICE_ARG...] -- APT_ARG...
# SERVICE is one of
#   hashd            "kelvo-hashd --listen CASE_DIR/hash.sock --db CASE_DIR/db", answering;
#   hashd-stopped    the same, stopped (SIGSTOP) before apt starts and continued after it ends;
#                    then one probe request of the package kelvo-apt-probe is sent and its
#                    acknowledgement awaited, which shows that the service has read what the
#                    run left on the socket (it serves connections in the order they came);
#   hashd-killed N   the same, killed (SIGKILL) while apt runs, as soon as the database holds
#                    N rows;
#   listener [--stall-after N | --die-after N]
#                    the test's own stand-in service, which writes each request it
#                    acknowledges to CASE_DIR/requests.
# Leaves in CASE_DIR: apt.out, apt.err, apt.status, installed (dpkg's status of each package
# known), service.err, the database db of kelvo-hashd; with hashd-stopped, probe.status (0 when
# the probe was acknowledged); with hashd-killed, kill.rows (the rows seen when it was killed).
set -euo pipefail

build=$1 case_dir=$2 service=$3
shift 3
service_args=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  service_args+=("$1")
  shift
done
[ $# -gt 0 ] || { echo "usage: apt_case.bash BUILD_DIR CASE_DIR SERVICE [SERVICE_ARG...] -- APT_ARG..." >&2; exit 64; }
shift

[ "$(stat -f -c %T /var/lib/dpkg)" = tmpfs ] || { echo "not in a private /var/lib/dpkg" >&2; exit 1; }
mkdir -p /var/lib/dpkg/info /var/lib/dpkg/updates /var/lib/dpkg/triggers
: >/var/lib/dpkg/status
: >/var/lib/dpkg/available
mkdir -p "$case_dir/state/lists/partial" "$case_dir/cache/archives/partial" "$case_dir/log" \
  "$case_dir/sources.list.d" /etc/apt/apt.conf.d /etc/apt/preferences.d
: >"$case_dir/sources.list"

hashd=$build/tools/kelvo-hashd
socket=$case_dir/hash.sock
db=$case_dir/db
case $service in
  hashd*) "$hashd" --listen "$socket" --db "$db" 2>"$case_dir/service.err" & ;;
  listener)
    "$build/tests/kelvo-test-listener" "$socket" "$case_dir/requests" \
      ${service_args[@]+"${service_args[@]}"} 2>"$case_dir/service.err" &
    ;;
  *) { echo "apt_case.bash: no service $service" >&2; exit 64; } ;;
esac
service_pid=$!
# end_service [SIGNAL]: ends the service this case started, by its PID, once.
end_service() {
  [ -n "$service_pid" ] || return 0
  kill -CONT "$service_pid" 2>/dev/null || true
  kill "-${1:-TERM}" "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
}
trap end_service EXIT
for _ in $(seq 100); do
  [ -S "$socket" ] && break
  sleep 0.05
done
[ -S "$socket" ] || { echo "the service did not start: $(cat "$case_dir/service.err")" >&2; exit 1; }
[ "$service" != listener ] || : >>"$case_dir/requests"

rows() { "$hashd" query --db "$db" | wc -l; }

# The request of the probe, as the channel writes it, and the acknowledgement read for it.
probe() {
  local name=kelvo-apt-probe::/probe
  # shellcheck disable=SC2016 # expanded by the probe's shell
  timeout 10 "$build/tools/kelvo-connect" "$socket" -- bash -c '
    IFS=: read -r read_fd write_fd <<<"$KELVO_HASH_FDS"
    printf "%s\n" "$1" >&"$write_fd"
    [ "$(head -c 3 <&"$read_fd" | wc -c)" -eq 3 ]' probe \
    "$(printf 'hash: H 40 %s F %d %s' 0123456789abcdef0123456789abcdef01234567 "${#name}" "$name")"
}

[ "$service" != hashd-stopped ] || kill -STOP "$service_pid"

apt_hook=$build/tools/kelvo-apt-hook
# No terminal log: apt gives it to root:adm, which a normal user's namespace cannot (a warning).
env -u KELVO_HASH_FDS -u KELVO_HASH_SOCKET apt-get install -y -q \
  -o Dir::Etc::sourcelist="$case_dir/sources.list" -o Dir::Etc::sourceparts="$case_dir/sources.list.d" \
  -o Dir::State="$case_dir/state" -o Dir::Cache="$case_dir/cache" -o Dir::Log="$case_dir/log" \
  -o APT::Sandbox::User=root -o Dpkg::Use-Pty=0 -o DPkg::Options::=--log=/dev/null \
  -o Dir::Log::Terminal=/dev/null \
  -o DPkg::Pre-Install-Pkgs::="$apt_hook" \
  -o DPkg::Tools::Options::"$apt_hook"::Version=3 \
  -o Kelvo::Socket="$socket" "$@" \
  </dev/null >"$case_dir/apt.out" 2>"$case_dir/apt.err" &
apt_pid=$!

if [ "$service" = hashd-killed ]; then
  # Polled for at most about 10 seconds, and no longer than apt runs.
  seen=0
  for _ in $(seq 1000); do
    seen=$(rows)
    if [ "$seen" -ge "${service_args[0]}" ] || ! kill -0 "$apt_pid" 2>/dev/null; then
      break
    fi
    sleep 0.01
  done
  end_service KILL
  echo "$seen" >"$case_dir/kill.rows"
fi

status=0
wait "$apt_pid" || status=$?
echo "$status" >"$case_dir/apt.status"
dpkg-query -W -f '${Package} ${Status}\n' 2>/dev/null >"$case_dir/installed" || true

if [ "$service" = hashd-stopped ]; then
  kill -CONT "$service_pid"
  probe_status=0
  probe || probe_status=$?
  echo "$probe_status" >"$case_dir/probe.status"
fi
