#!/usr/bin/env bash
# scripts/host-run end to end: real packages packed with dpkg-deb, the hook run on each as dpkg
# would run it, and the exact bytes of its hash requests. Usage: host_run.sh BUILD_DIR.
# Exit 77 when it cannot run here.
set -euo pipefail

skip() {
  echo "skipped: $*"
  exit 77
}

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
host_run=$root/scripts/host-run
hook=$build/hook/kelvo-preinst-hook
peer=$build/tools/kelvo-hash-peer
digest_tool=$build/tools/kelvo-digest
[ -x "$hook" ] || skip "no $hook"
[ -x "$peer" ] || skip "no $peer"
for tool in dpkg-deb unshare mount sha1sum; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work=$(mktemp -d /tmp/kelvo-host-run-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# make_package NAME SCRIPT... : a package tree $work/NAME with a "#!" script for each SCRIPT
# (content unique to the package and script) and one file under usr/.
make_package() {
  local name=$1 script
  shift
  mkdir -p "$work/$name/DEBIAN" "$work/$name/usr/bin"
  printf 'Package: %s\nVersion: 1.0\nArchitecture: all\nMaintainer: Kelvo tests <tests@kelvo.invalid>\nDescription: host test package\n' \
    "$name" >"$work/$name/DEBIAN/control"
  for script in "$@"; do
    printf '#!/bin/sh\n# %s of %s\nexit 0\n' "$script" "$name" >"$work/$name/DEBIAN/$script"
    chmod 755 "$work/$name/DEBIAN/$script"
  done
  printf '#!/bin/sh\necho %s\n' "$name" >"$work/$name/usr/bin/$name"
  chmod 755 "$work/$name/usr/bin/$name"
}

pack() { # NAME: $work/NAME.deb
  dpkg-deb --root-owner-group --build "$work/$1" "$work/$1.deb" >/dev/null
}

# The request the hook sends for SCRIPT of PACKAGE with DIGEST.
request() { # PACKAGE SCRIPT DIGEST
  local path=/var/lib/dpkg/tmp.ci/$2
  printf 'hash: H 40 %s T %d %s::%s\n' "$3" $((${#1} + 2 + ${#path})) "$1" "$path"
}

# check NAME EXPECTED_FILE [HOST-RUN ARGS...]: host-run's output for NAME.deb is exactly
# EXPECTED_FILE, its exit status 0 and its standard error empty.
check() {
  local name=$1 expected=$2 status=0
  shift 2
  "$host_run" --build-dir "$build" "$@" "$work/$name.deb" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  if [ "$status" -eq 69 ]; then
    skip "no private mount namespace: $(cat "$work/$name.err")"
  fi
  [ "$status" -eq 0 ] || fail "$name: host-run exited $status: $(cat "$work/$name.err")"
  [ ! -s "$work/$name.err" ] || fail "$name: unexpected messages: $(cat "$work/$name.err")"
  cmp -s "$expected" "$work/$name.out" ||
    fail "$name: requests differ$(printf '\n--- expected\n')$(cat "$expected")$(printf '\n--- got\n')$(cat "$work/$name.out")"
}

# 1. A manifest decides: its digests are sent (not the scripts' own), in the hook's order
# preinst, prerm, postinst, postrm whatever the manifest's order.
make_package kelvo-host-manifest preinst prerm postinst postrm
info=var/lib/dpkg/info/kelvo-host-manifest
{
  printf 'H 40 %s R %d %s\n' "$(printf '4%.0s' {1..40})" $((${#info} + 7)) "$info.postrm"
  printf 'H 40 %s R %d %s\n' "$(printf '3%.0s' {1..40})" $((${#info} + 9)) "$info.postinst"
  printf 'H 40 %s R %d %s\n' "$(printf '1%.0s' {1..40})" $((${#info} + 8)) "$info.preinst"
  printf 'H 40 %s R %d %s\n' "$(printf '2%.0s' {1..40})" $((${#info} + 6)) "$info.prerm"
} >"$work/kelvo-host-manifest/DEBIAN/digsigsums"
pack kelvo-host-manifest
{
  request kelvo-host-manifest preinst "$(printf '1%.0s' {1..40})"
  request kelvo-host-manifest prerm "$(printf '2%.0s' {1..40})"
  request kelvo-host-manifest postinst "$(printf '3%.0s' {1..40})"
  request kelvo-host-manifest postrm "$(printf '4%.0s' {1..40})"
} >"$work/manifest.expected"
check kelvo-host-manifest "$work/manifest.expected"
# The same with the binaries named one by one, as for an installed system.
check kelvo-host-manifest "$work/manifest.expected" --hook "$hook" --peer "$peer"

# 2. No manifest: the hook hashes the scripts as dpkg-deb unpacked them; no prerm, no request.
make_package kelvo-host-plain preinst postinst postrm
pack kelvo-host-plain
for script in preinst postinst postrm; do
  request kelvo-host-plain "$script" "$(sha1sum <"$work/kelvo-host-plain/DEBIAN/$script" | cut -c1-40)"
done >"$work/plain.expected"
check kelvo-host-plain "$work/plain.expected"

# 3. A manifest written by kelvo-digest agrees with sha1sum of the scripts.
if [ -x "$digest_tool" ]; then
  make_package kelvo-host-digest preinst prerm postinst postrm
  "$digest_tool" --package-tree "$work/kelvo-host-digest" >/dev/null
  pack kelvo-host-digest
  for script in preinst prerm postinst postrm; do
    request kelvo-host-digest "$script" "$(sha1sum <"$work/kelvo-host-digest/DEBIAN/$script" | cut -c1-40)"
  done >"$work/digest.expected"
  check kelvo-host-digest "$work/digest.expected"
else
  echo "note: no $digest_tool, the manifest it writes is not checked"
fi

# 4. COMMAND in place of the hook sees the package name, the private tmpfs and the control files.
# shellcheck disable=SC2016 # expanded by the inner shell
if ! got=$("$host_run" --build-dir "$build" "$work/kelvo-host-plain.deb" -- \
  sh -c 'printf "%s|%s|" "$DPKG_PERPKG_PREINVOKE_PACKAGE" "$(stat -f -c %T /var/lib/dpkg)"; ls /var/lib/dpkg/tmp.ci | tr "\n" " "; [ -x "$KELVO_PREINST_HOOK" ] && [ -x "$KELVO_HASH_PEER" ] && echo both' 2>&1); then
  fail "host-run -- COMMAND failed: $got"
fi
[ "$got" = "kelvo-host-plain|tmpfs|control postinst postrm preinst both" ] || fail "host-run -- COMMAND saw: $got"
# Nothing was written to this machine's own database.
[ ! -e /var/lib/dpkg/tmp.ci/digsigsums ] || fail "a digsigsums manifest appeared in the real /var/lib/dpkg/tmp.ci"

# 5. Failures of the host itself.
expect_status() { # STATUS ARGS...
  local want=$1 status=0
  shift
  "$host_run" --build-dir "$build" "$@" >"$work/fail.out" 2>"$work/fail.err" || status=$?
  [ "$status" -eq "$want" ] || fail "host-run $* exited $status, not $want"
  [ ! -s "$work/fail.out" ] || fail "host-run $* wrote to standard output"
  [ -s "$work/fail.err" ] || fail "host-run $* said nothing on standard error"
}
echo 'not a package' >"$work/garbage.deb"
expect_status 64
expect_status 64 --bogus "$work/kelvo-host-plain.deb"
expect_status 64 "$work/kelvo-host-plain.deb" extra
expect_status 66 "$work/missing.deb"
expect_status 66 "$work/garbage.deb"
expect_status 1 --hook "$work/no-such-hook" "$work/kelvo-host-plain.deb"
# Where no namespace can be had the host says why and stops before anything is unpacked.
mkdir -p "$work/no-namespace"
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$work/no-namespace/unshare"
chmod 755 "$work/no-namespace/unshare"
PATH=$work/no-namespace:$PATH expect_status 69 "$work/kelvo-host-plain.deb"
grep -q 'no private mount namespace for a private /var/lib/dpkg: unshare -.* failed: unshare: unshare failed: Operation not permitted' "$work/fail.err" ||
  fail "no reason given without a namespace: $(cat "$work/fail.err")"

# 6. As a normal user, through a user namespace, where this machine allows it.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/)
  if "${as_nobody[@]}" unshare -Urm true 2>/dev/null &&
    "${as_nobody[@]}" test -x "$hook" -a -x "$peer" -a -r "$work/kelvo-host-plain.deb" -a -x "$host_run"; then
    if ! "${as_nobody[@]}" "$host_run" --build-dir "$build" "$work/kelvo-host-plain.deb" >"$work/nobody.out" 2>&1 ||
      ! cmp -s "$work/plain.expected" "$work/nobody.out"; then
      fail "as a normal user: $(cat "$work/nobody.out")"
    fi
  else
    echo "note: the run as a normal user is not checked (no user namespace, or the tree is not readable)"
  fi
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "host-run: all checks passed"
