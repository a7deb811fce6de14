#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# kelvo-apt-hook under apt end to end: a local package with all four maintainer scripts and a
# digsigsums manifest, installed with "apt-get install ./PKG.deb" in a private mount namespace
# (tmpfs on /var/lib/dpkg, /var/cache/apt and /etc/apt; offline, no package lists) while
# kelvo-hashd listens on a socket, its database in the case's directory. "kelvo-hashd query
# --package PKG" then holds exactly the requests that scripts/host-run sends for the same .deb.
# With the service stopped and a time limit, apt goes on and the fault is said, and the database
# holds no more than the one request in flight; killed while apt reports a run of packages, apt
# goes on (or, with Kelvo::FailClosed, stops and installs nothing), and every package not said to
# be left out has all its requests kept. The test's own stand-in service, which stalls or dies
# after exactly N acknowledgements, shows the same inside one package's requests.
# Usage: apt_hook.sh BUILD_DIR. Exit 77 when apt-get or a namespace cannot be had here, or (after
# the stand-in's cases) when this build has no kelvo-hashd (built without SQLite).
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib/preamble.bash
source "$(dirname "$0")/lib/preamble.bash"

apt_hook=$build/tools/kelvo-apt-hook
listener=$build/tests/kelvo-test-listener
hashd=$build/tools/kelvo-hashd
need_executable "$hook" "$hash_peer" "$apt_hook" "$listener" "$digest_tool" "$build/tools/kelvo-connect"
need_tool apt-get dpkg-deb dpkg-query timeout
[ "${KELVO_CROSS_BUILD:-0}" != 1 ] || skip "apt runs the build's programs natively"
[ ${#exec_wrapper[@]} -eq 0 ] || skip "apt runs the hook itself, without the test's runner"

make_scratch kelvo-apt-hook
chmod 755 "$work"
"$source_root/scripts/private-dpkg" --tmpfs /var/cache/apt --tmpfs /etc/apt true \
  2>"$work/namespace.err" || skip "no private mount namespace: $(cat "$work/namespace.err")"
mkdir "$work/trees"

# make_deb NAME: $work/NAME.deb, with all four scripts and a digsigsums manifest, and
# $work/NAME.expected, what the hook sends for it when dpkg unpacks it (through scripts/host-run).
make_deb() {
  local name=$1 tree=$work/trees/$1 script
  mkdir -p "$tree/DEBIAN"
  printf 'Package: %s\nVersion: 1.0\nArchitecture: all\nMaintainer: Kelvo tests <tests@kelvo.invalid>\nDescription: apt hook test package\n' \
    "$name" >"$tree/DEBIAN/control"
  for script in preinst prerm postinst postrm; do
    printf '#!/bin/sh\n# %s of %s\nexit 0\n' "$script" "$name" >"$tree/DEBIAN/$script"
    chmod 755 "$tree/DEBIAN/$script"
  done
  "$digest_tool" --package-tree "$tree" 2>"$tree.err" || { echo "kelvo-digest: $(cat "$tree.err")"; return 1; }
  dpkg-deb -Znone --root-owner-group --build "$tree" "$work/$name.deb" >/dev/null 2>"$tree.err" ||
    { echo "dpkg-deb: $(cat "$tree.err")"; return 1; }
  "$source_root/scripts/host-run" --build-dir "$build" "$work/$name.deb" >"$work/$name.expected" 2>"$tree.err" ||
    { echo "host-run failed: $(cat "$tree.err")"; return 1; }
  [ "$(wc -l <"$work/$name.expected")" -eq 4 ] || { echo "host-run sent $(wc -l <"$work/$name.expected") requests, not 4"; return 1; }
}

# make_debs NAME...: make_deb for each, 16 at a time; a failure ends the test.
make_debs() {
  local names=("$@") i j pids made=true
  for ((i = 0; i < ${#names[@]}; i += 16)); do
    pids=()
    for ((j = i; j < i + 16 && j < ${#names[@]}; j++)); do
      make_deb "${names[j]}" >"$work/trees/${names[j]}.out" &
      pids+=($!)
    done
    for ((j = 0; j < ${#pids[@]}; j++)); do
      wait "${pids[j]}" || { fail "${names[i + j]}: $(cat "$work/trees/${names[i + j]}.out")"; made=false; }
    done
  done
  $made || exit 1
}

package=kelvo-apt-e2e
make_debs "$package"
deb=$work/$package.deb
expected=$work/$package.expected

# run_case NAME SERVICE [SERVICE_ARG...] -- APT_ARG...: one apt run in a namespace of its own
# (tests/scripts/lib/apt_case.bash says what it leaves in $work/NAME).
run_case() {
  local name=$1
  shift
  rm -rf "${work:?}/$name"
  mkdir -p "$work/$name"
  "$source_root/scripts/private-dpkg" --tmpfs /var/cache/apt --tmpfs /etc/apt -- \
    bash "$source_root/tests/scripts/lib/apt_case.bash" "$build" "$work/$name" "$@" \
    2>"$work/$name/case.err" || fail "$name: the case did not run: $(cat "$work/$name/case.err")"
}

installed() { grep -qx "$2 install ok installed" "$work/$1/installed"; }
apt_status() { cat "$work/$1/apt.status"; }

# requests_kept CASE [PACKAGE]: the requests in CASE's database, oldest first, as the channel
# wrote them: from the lines "TIME UID PID FLAG DIGEST NAME" of kelvo-hashd query.
requests_kept() {
  "$hashd" query --db "$work/$1/db" ${2:+--package "$2"} >"$work/$1/query.out" 2>"$work/$1/query.err" ||
    fail "$1: kelvo-hashd query failed: $(cat "$work/$1/query.err")"
  awk '{ printf "hash: H 40 %s %s %d %s\n", $5 == "-" ? "" : $5, $4, length($6), $6 }' "$work/$1/query.out"
}

# is_prefix FILE OF: FILE holds the first lines of OF, or nothing.
is_prefix() { head -n "$(wc -l <"$1")" "$2" | cmp -s - "$1"; }

# The stand-in stalled after the first request, with a time limit: apt goes on, the fault said.
KELVO_HASH_TIMEOUT=300 run_case listener-stalled listener --stall-after 1 -- "$deb"
[ "$(apt_status listener-stalled)" -eq 0 ] ||
  fail "listener-stalled: apt-get exited $(apt_status listener-stalled): $(cat "$work/listener-stalled/apt.err")"
installed listener-stalled "$package" || fail "listener-stalled: the package is not installed"
grep -qx 'Read error (-1)' "$work/listener-stalled/apt.err" ||
  fail "listener-stalled: no read error said: $(cat "$work/listener-stalled/apt.err")"
grep -q "kelvo-apt-hook: $package: not reported: the hash service failed" "$work/listener-stalled/apt.err" ||
  fail "listener-stalled: the package left out is not said: $(cat "$work/listener-stalled/apt.err")"
head -n 1 "$expected" | cmp -s - "$work/listener-stalled/requests" ||
  fail "listener-stalled: the one acknowledged request differs"

# The stand-in killed after two requests: fail open, the two acknowledged requests kept.
run_case listener-killed listener --die-after 2 -- "$deb"
[ "$(apt_status listener-killed)" -eq 0 ] ||
  fail "listener-killed: apt-get exited $(apt_status listener-killed): $(cat "$work/listener-killed/apt.err")"
installed listener-killed "$package" || fail "listener-killed: the package is not installed"
grep -q "kelvo-apt-hook: $package: not reported" "$work/listener-killed/apt.err" ||
  fail "listener-killed: the package left out is not said: $(cat "$work/listener-killed/apt.err")"
head -n 2 "$expected" | cmp -s - "$work/listener-killed/requests" ||
  fail "listener-killed: the acknowledged requests differ"

if [ ! -x "$hashd" ]; then
  exit_if_failed
  skip "no $hashd (a build without SQLite): only the stand-in service's cases ran"
fi

# kelvo-hashd answers: it keeps exactly the hook's requests, and apt installs the package.
run_case served hashd -- "$deb"
requests_kept served "$package" >"$work/served/requests"
cmp -s "$expected" "$work/served/requests" ||
  fail "served: the requests kept differ from host-run's: $(diff -u "$expected" "$work/served/requests")"
[ "$(requests_kept served | wc -l)" -eq 4 ] || fail "served: the database holds other rows: $(cat "$work/served/query.out")"
[ "$(apt_status served)" -eq 0 ] || fail "served: apt-get exited $(apt_status served): $(cat "$work/served/apt.err")"
! grep -q "^W: " "$work/served/apt.err" || fail "served: apt warned: $(cat "$work/served/apt.err")"
installed served "$package" || fail "served: the package is not installed"
! grep -q kelvo-apt-hook "$work/served/apt.err" || fail "served: unexpected messages: $(cat "$work/served/apt.err")"

# kelvo-hashd stopped before apt starts, with a time limit: apt goes on, the fault said. The
# client writes a request only after the one before it was acknowledged, so the database may
# hold the one request written when the time ran out (stored once the service is continued,
# its acknowledgement unread), and nothing else of the package.
KELVO_HASH_TIMEOUT=300 run_case stalled hashd-stopped -- "$deb"
[ "$(apt_status stalled)" -eq 0 ] || fail "stalled: apt-get exited $(apt_status stalled): $(cat "$work/stalled/apt.err")"
installed stalled "$package" || fail "stalled: the package is not installed"
grep -qx 'Read error (-1)' "$work/stalled/apt.err" || fail "stalled: no read error said: $(cat "$work/stalled/apt.err")"
grep -q "kelvo-apt-hook: $package: not reported: the hash service failed" "$work/stalled/apt.err" ||
  fail "stalled: the package left out is not said: $(cat "$work/stalled/apt.err")"
[ "$(cat "$work/stalled/probe.status")" -eq 0 ] ||
  fail "stalled: the continued service did not answer the probe: $(cat "$work/stalled/service.err")"
requests_kept stalled "$package" >"$work/stalled/requests"
if [ "$(wc -l <"$work/stalled/requests")" -gt 1 ] || ! is_prefix "$work/stalled/requests" "$expected"; then
  fail "stalled: the database holds more than the request in flight: $(cat "$work/stalled/query.out")"
fi

# kelvo-hashd killed while apt reports a run of packages (once the database holds 10 rows, so
# that some packages were reported in full and some not). Every package that kelvo-apt-hook did
# not say it left out has all its requests kept; of those it left out, one at most has rows,
# the first of its requests (the last of them perhaps stored but not acknowledged). Should the
# run end before the kill lands, the case is tried again with three times the packages.
# killed_case NAME [APT_OPTION...]: sets $run_packages to the packages of the run.
killed_case() {
  local name=$1 count=20 attempt i names debs left_out partial pkg
  shift
  for attempt in 1 2 3; do
    names=()
    for ((i = 1; i <= count; i++)); do
      names+=("$(printf '%s-%03d' "$package" "$i")")
    done
    local missing=()
    for pkg in "${names[@]}"; do
      [ -f "$work/$pkg.expected" ] || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] || make_debs "${missing[@]}"
    debs=("${names[@]/#/$work/}")
    run_case "$name" hashd-killed 10 -- "$@" "${debs[@]/%/.deb}"
    # Only a run that the kill did not reach at all is tried again.
    if grep -q "^kelvo-apt-hook: $package-[0-9]*: not reported" "$work/$name/apt.err" ||
      [ "$(requests_kept "$name" | wc -l)" -ne $((4 * count)) ]; then
      break
    fi
    echo "$name: attempt $attempt with $count packages ended before the kill (at $(cat "$work/$name/kill.rows") rows)"
    count=$((count * 3))
  done
  run_packages=("${names[@]}")
  left_out=$(sed -n "s/^kelvo-apt-hook: \($package-[0-9]*\): not reported: .*/\1/p" "$work/$name/apt.err")
  [ -n "$left_out" ] || { fail "$name: the service was never killed in mid-run"; return; }
  [ "$(cat "$work/$name/kill.rows")" -ge 10 ] || fail "$name: killed at $(cat "$work/$name/kill.rows") rows, not 10"
  ! grep "^kelvo-apt-hook: $package-[0-9]*: not reported" "$work/$name/apt.err" | grep -vq "the hash service failed$" ||
    fail "$name: a package left out for another reason: $(cat "$work/$name/apt.err")"
  requests_kept "$name" >"$work/$name/requests"
  partial=0
  for pkg in "${names[@]}"; do
    grep -F " $pkg::" "$work/$name/requests" >"$work/$name/$pkg.kept" || true
    if ! grep -qx "$pkg" <<<"$left_out"; then
      cmp -s "$work/$pkg.expected" "$work/$name/$pkg.kept" ||
        fail "$name: $pkg was reported but its requests kept differ: $(cat "$work/$name/$pkg.kept")"
    elif [ -s "$work/$name/$pkg.kept" ]; then
      partial=$((partial + 1))
      is_prefix "$work/$name/$pkg.kept" "$work/$pkg.expected" ||
        fail "$name: $pkg, left out, has rows that are not its first requests: $(cat "$work/$name/$pkg.kept")"
    fi
  done
  [ "$partial" -le 1 ] || fail "$name: $partial packages left out have rows"
  [ "$(wc -l <"$work/$name/requests")" -eq "$(cat "$work/$name"/*.kept | wc -l)" ] ||
    fail "$name: the database holds rows of no package of the run: $(cat "$work/$name/query.out")"
  echo "$name: killed at $(cat "$work/$name/kill.rows") rows; $(wc -l <"$work/$name/requests") kept of $((4 * ${#names[@]})); $(wc -l <<<"$left_out") of ${#names[@]} packages left out"
}

# Fail open: apt goes on and installs every package.
killed_case killed
[ "$(apt_status killed)" -eq 0 ] || fail "killed: apt-get exited $(apt_status killed): $(cat "$work/killed/apt.err")"
for pkg in "${run_packages[@]}"; do
  installed killed "$pkg" || fail "killed: $pkg is not installed"
done
grep -q "^kelvo-apt-hook: [0-9]* of ${#run_packages[@]} packages not reported$" "$work/killed/apt.err" ||
  fail "killed: the count left out is not said: $(cat "$work/killed/apt.err")"

# Fail closed: apt stops before dpkg, and nothing is installed.
killed_case killed-closed -o Kelvo::FailClosed=true
[ "$(apt_status killed-closed)" -ne 0 ] || fail "killed-closed: apt-get went on"
! grep -q " install ok installed$" "$work/killed-closed/installed" ||
  fail "killed-closed: packages were installed: $(cat "$work/killed-closed/installed")"
grep -q "Kelvo::FailClosed" "$work/killed-closed/apt.err" ||
  fail "killed-closed: the reason is not said: $(cat "$work/killed-closed/apt.err")"

exit_if_failed
