#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# scripts/host-run end to end: real packages packed with dpkg-deb, the hook run on each as dpkg
# would run it (in a private /var/lib/dpkg, and with --root in a scratch root's admin directory),
# and the exact bytes of its hash requests. Usage: host_run.sh BUILD_DIR.
# Exit 77 when it cannot run here (after the --root checks, when no namespace can be had).
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib/preamble.bash
source "$(dirname "$0")/lib/preamble.bash"

host_run=$source_root/scripts/host-run
need_executable "$hook" "$hash_peer"
need_tool dpkg-deb sha1sum

# host-run puts the preamble's $exec_wrapper in front of the peer and hook itself (--wrapper).
wrapper=()
[ ${#exec_wrapper[@]} -eq 0 ] || wrapper=(--wrapper "${exec_wrapper[*]}")

make_scratch kelvo-host-run
chmod 755 "$work"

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

# The request the hook sends for SCRIPT of PACKAGE with DIGEST, read in the admin directory
# ADMIN (default /var/lib/dpkg).
request() { # PACKAGE SCRIPT DIGEST [ADMIN]
  request_line "$1" "${4:-/var/lib/dpkg}/tmp.ci/$2" "$3" T
}

# check NAME EXPECTED_FILE [HOST-RUN ARGS...]: host-run's output for NAME.deb is exactly
# EXPECTED_FILE, its exit status 0 and its standard error empty.
check() {
  local name=$1 expected=$2 status=0
  shift 2
  "$host_run" --build-dir "$build" ${wrapper[@]+"${wrapper[@]}"} "$@" "$work/$name.deb" \
    >"$work/$name.out" 2>"$work/$name.err" || status=$?
  [ "$status" -eq 0 ] || fail "$name: host-run exited $status: $(cat "$work/$name.err")"
  [ ! -s "$work/$name.err" ] || fail "$name: unexpected messages: $(cat "$work/$name.err")"
  cmp -s "$expected" "$work/$name.out" ||
    fail "$name: requests differ$(printf '\n--- expected\n')$(cat "$expected")$(printf '\n--- got\n')$(cat "$work/$name.out")"
}

# The packages and the requests they give in the admin directory ADMIN: $work/NAME.expected for
# /var/lib/dpkg, $work/NAME.root-expected for the scratch root's.
root=$work/root
mkdir -p "$root"
expect() { # NAME FUNCTION: FUNCTION ADMIN writes the requests for ADMIN
  "$2" /var/lib/dpkg >"$work/$1.expected"
  "$2" "$root/var/lib/dpkg" >"$work/$1.root-expected"
}

# A manifest decides: its digests are sent (not the scripts' own), in the hook's order preinst,
# prerm, postinst, postrm whatever the manifest's order.
make_package kelvo-host-manifest preinst prerm postinst postrm
info=var/lib/dpkg/info/kelvo-host-manifest
{
  printf 'H 40 %s R %d %s\n' "$(printf '4%.0s' {1..40})" $((${#info} + 7)) "$info.postrm"
  printf 'H 40 %s R %d %s\n' "$(printf '3%.0s' {1..40})" $((${#info} + 9)) "$info.postinst"
  printf 'H 40 %s R %d %s\n' "$(printf '1%.0s' {1..40})" $((${#info} + 8)) "$info.preinst"
  printf 'H 40 %s R %d %s\n' "$(printf '2%.0s' {1..40})" $((${#info} + 6)) "$info.prerm"
} >"$work/kelvo-host-manifest/DEBIAN/digsigsums"
pack kelvo-host-manifest
expected_manifest() {
  request kelvo-host-manifest preinst "$(printf '1%.0s' {1..40})" "$1"
  request kelvo-host-manifest prerm "$(printf '2%.0s' {1..40})" "$1"
  request kelvo-host-manifest postinst "$(printf '3%.0s' {1..40})" "$1"
  request kelvo-host-manifest postrm "$(printf '4%.0s' {1..40})" "$1"
}
expect kelvo-host-manifest expected_manifest

# No manifest: the hook hashes the scripts as dpkg-deb unpacked them; no prerm, no request.
make_package kelvo-host-plain preinst postinst postrm
pack kelvo-host-plain
expected_plain() {
  local script
  for script in preinst postinst postrm; do
    request kelvo-host-plain "$script" "$(sha1sum <"$work/kelvo-host-plain/DEBIAN/$script" | cut -c1-40)" "$1"
  done
}
expect kelvo-host-plain expected_plain

# A manifest written by kelvo-digest agrees with sha1sum of the scripts.
digest_checked=false
if [ -x "$digest_tool" ]; then
  make_package kelvo-host-digest preinst prerm postinst postrm
  ${exec_wrapper[@]+"${exec_wrapper[@]}"} "$digest_tool" --package-tree "$work/kelvo-host-digest" >/dev/null
  pack kelvo-host-digest
  expected_digest() {
    local script
    for script in preinst prerm postinst postrm; do
      request kelvo-host-digest "$script" "$(sha1sum <"$work/kelvo-host-digest/DEBIAN/$script" | cut -c1-40)" "$1"
    done
  }
  expect kelvo-host-digest expected_digest
  digest_checked=true
else
  echo "note: no $digest_tool, the manifest it writes is not checked"
fi

# 1. --root R: the control files in R/var/lib/dpkg/tmp.ci, the requests naming them there, with
# no namespace (an unshare that always fails is first in PATH) and whatever DPKG_ADMINDIR and
# DPKG_ROOT the caller had.
mkdir -p "$work/no-namespace"
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$work/no-namespace/unshare"
chmod 755 "$work/no-namespace/unshare"
no_namespace_path=$work/no-namespace:$PATH
PATH=$no_namespace_path DPKG_ADMINDIR=$work/elsewhere DPKG_ROOT=$work/elsewhere \
  check kelvo-host-manifest "$work/kelvo-host-manifest.root-expected" --root "$root"
# The next package's control files replace those of the last one, manifest included, as dpkg
# replaces tmp.ci: the plain package's scripts are hashed, not looked up in the old manifest.
PATH=$no_namespace_path check kelvo-host-plain "$work/kelvo-host-plain.root-expected" --root "$root"
[ ! -e "$root/var/lib/dpkg/tmp.ci/digsigsums" ] || fail "--root: the last package's manifest was left in tmp.ci"
# The root as a relative path, and the binaries named one by one.
(
  cd "$work"
  PATH=$no_namespace_path check kelvo-host-manifest "$work/kelvo-host-manifest.root-expected" \
    --root root --hook "$hook" --peer "$hash_peer"
  exit "$failures"
) || fail "--root as a relative path"

# --wrapper, split at blanks, goes in front of the peer and of the hook.
# shellcheck disable=SC2016 # the recorder's own expansions
printf '#!/bin/sh\necho "$1 ${2##*/}" >>"$0.log"\nshift\nexec "$@"\n' >"$work/recorder"
chmod 755 "$work/recorder"
check kelvo-host-plain "$work/kelvo-host-plain.root-expected" --root "$root" --wrapper "$work/recorder tag"
printf 'tag kelvo-hash-peer\ntag kelvo-preinst-hook\n' | cmp -s - "$work/recorder.log" ||
  fail "--wrapper ran: $(cat "$work/recorder.log" 2>&1)"

# COMMAND under --root sees dpkg's variables for the root, the control files there, and the
# caller's own mount namespace.
# shellcheck disable=SC2016 # expanded by the inner shell
if ! got=$(PATH=$no_namespace_path DPKG_ADMINDIR=/nowhere "$host_run" --build-dir "$build" --root "$root" \
  "$work/kelvo-host-plain.deb" -- sh -c 'printf "%s|%s|%s|%s|" "$DPKG_PERPKG_PREINVOKE_PACKAGE" "$DPKG_ADMINDIR" "$DPKG_ROOT" "$(readlink /proc/self/ns/mnt)"; ls "$DPKG_ADMINDIR/tmp.ci" | tr "\n" " "' 2>&1); then
  fail "host-run --root -- COMMAND failed: $got"
fi
[ "$got" = "kelvo-host-plain|$root/var/lib/dpkg|$root|$(readlink /proc/self/ns/mnt)|control postinst postrm preinst " ] ||
  fail "host-run --root -- COMMAND saw: $got"

# 2. The private /var/lib/dpkg, where a namespace can be had.
namespace_status=0
"$source_root/scripts/private-dpkg" true 2>"$work/namespace.err" || namespace_status=$?
if [ "$namespace_status" -eq 0 ]; then
  # A caller's DPKG_ADMINDIR and DPKG_ROOT do not reach the hook: it reads /var/lib/dpkg.
  DPKG_ADMINDIR=$root/var/lib/dpkg DPKG_ROOT=$root check kelvo-host-manifest "$work/kelvo-host-manifest.expected"
  check kelvo-host-manifest "$work/kelvo-host-manifest.expected" --hook "$hook" --peer "$hash_peer"
  check kelvo-host-plain "$work/kelvo-host-plain.expected"
  ! $digest_checked || check kelvo-host-digest "$work/kelvo-host-digest.expected"

  # COMMAND in place of the hook sees the package name, the private tmpfs and the control files.
  # shellcheck disable=SC2016 # expanded by the inner shell
  if ! got=$(DPKG_ADMINDIR=$root/var/lib/dpkg "$host_run" --build-dir "$build" "$work/kelvo-host-plain.deb" -- \
    sh -c 'printf "%s|%s|%s|" "$DPKG_PERPKG_PREINVOKE_PACKAGE" "${DPKG_ADMINDIR-unset}" "$(stat -f -c %T /var/lib/dpkg)"; ls /var/lib/dpkg/tmp.ci | tr "\n" " "; [ -x "$KELVO_PREINST_HOOK" ] && [ -x "$KELVO_HASH_PEER" ] && echo both' 2>&1); then
    fail "host-run -- COMMAND failed: $got"
  fi
  [ "$got" = "kelvo-host-plain|unset|tmpfs|control postinst postrm preinst both" ] || fail "host-run -- COMMAND saw: $got"
else
  echo "note: no private mount namespace, host-run without --root is not checked: $(cat "$work/namespace.err")"
fi
# Nothing was written to this machine's own database.
[ ! -e /var/lib/dpkg/tmp.ci/digsigsums ] || fail "a digsigsums manifest appeared in the real /var/lib/dpkg/tmp.ci"

# 3. Failures of the host itself.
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
expect_status 64 --root "$work/missing" "$work/kelvo-host-plain.deb"
expect_status 64 --root "$work/kelvo-host-plain.deb" "$work/kelvo-host-plain.deb"
# dpkg --root / is the running system: its database is never written, however / is spelt.
expect_status 64 --root / "$work/kelvo-host-plain.deb"
# / spelt from $work, with one ".." for each level of its real path however deep TMPDIR is.
slash=$work up=$(cd "$work" && pwd -P)
while [ "$up" != / ]; do
  up=$(dirname "$up")
  slash=$slash/..
done
expect_status 64 --root "$slash" "$work/kelvo-host-plain.deb"
expect_status 64 --wrapper /bin/true "$work/kelvo-host-plain.deb" -- true
# A root whose admin directory leads out of it (a link at R/var/lib/dpkg or at R/var, absolute
# or through ".."): refused before anything there is removed, made or unpacked. Scratch
# directories only stand for the place outside.
escape=0
for link in var/lib/dpkg:"$work/outside-db" var:"$work/outside-var" var/lib/dpkg:../../../outside-db; do
  escape=$((escape + 1))
  escaping_root=$work/escaping-root-$escape target=${link#*:}
  rm -rf "$work/outside-db" "$work/outside-var"
  mkdir -p "$work/outside-db/tmp.ci" "$work/outside-var/lib/dpkg/tmp.ci" "$escaping_root/${link%%:*}"
  rmdir "$escaping_root/${link%%:*}"
  ln -s "$target" "$escaping_root/${link%%:*}"
  touch "$work/outside-db/tmp.ci/kept" "$work/outside-var/lib/dpkg/tmp.ci/kept"
  PATH=$no_namespace_path expect_status 64 --root "$escaping_root" "$work/kelvo-host-plain.deb"
  grep -q "leads out of the root" "$work/fail.err" || fail "--root with $link: no reason given: $(cat "$work/fail.err")"
  for kept in "$work/outside-db/tmp.ci/kept" "$work/outside-var/lib/dpkg/tmp.ci/kept"; do
    [ -e "$kept" ] || fail "--root with $link: $kept was removed"
  done
  [ ! -e "$work/outside-db/tmp.ci/control" ] && [ ! -e "$work/outside-var/lib/dpkg/tmp.ci/control" ] ||
    fail "--root with $link: the control files were unpacked outside the root"
done
# A link that stays inside the root is followed as before.
inner_root=$work/inner-root
mkdir -p "$inner_root/srv/db" "$inner_root/var/lib"
ln -s ../../srv/db "$inner_root/var/lib/dpkg"
expected_plain "$inner_root/var/lib/dpkg" >"$work/inner.expected"
PATH=$no_namespace_path check kelvo-host-plain "$work/inner.expected" --root "$inner_root"
[ -e "$inner_root/srv/db/tmp.ci/control" ] || fail "--root with a link inside it: nothing unpacked in $inner_root/srv/db"
expect_status 66 "$work/missing.deb"
expect_status 66 "$work/garbage.deb"
expect_status 66 --root "$root" "$work/garbage.deb"
expect_status 1 --hook "$work/no-such-hook" "$work/kelvo-host-plain.deb"
expect_status 1 --root "$root" --wrapper "$work/no-such-wrapper" "$work/kelvo-host-plain.deb"
# Where no namespace can be had the host says why and stops before anything is unpacked.
PATH=$no_namespace_path expect_status 69 "$work/kelvo-host-plain.deb"
grep -q 'no private mount namespace for a private /var/lib/dpkg: unshare -.* failed: unshare: unshare failed: Operation not permitted' "$work/fail.err" ||
  fail "no reason given without a namespace: $(cat "$work/fail.err")"

# --help and --version need no package; the version is the project's, as the tools say it.
help_status=0
help=$("$host_run" --help 2>&1) || help_status=$?
[ "$help_status" -eq 0 ] || fail "host-run --help exited $help_status"
grep -q '^Usage: scripts/host-run ' <<<"$help" || fail "host-run --help shows no usage: $help"
version=$(${exec_wrapper[@]+"${exec_wrapper[@]}"} "$hash_peer" --version)
version=${version##* }
got=$("$host_run" --version 2>&1) || fail "host-run --version failed: $got"
[ "$got" = "host-run $version" ] || fail "host-run --version says '$got', not 'host-run $version'"

# 4. As a normal user: with --root in a directory of that user's, and through a user namespace
# where this machine allows it.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  # Its temporary files (dpkg-deb's) go to a directory of its own: the caller's TMPDIR may be
  # one that only root can write.
  nobody_tmp=$work/nobody-tmp
  mkdir "$nobody_tmp"
  chown 65534:65534 "$nobody_tmp"
  as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/ TMPDIR="$nobody_tmp")
  if "${as_nobody[@]}" test -x "$hook" -a -x "$hash_peer" -a -r "$work/kelvo-host-plain.deb" -a -x "$host_run"; then
    nobody_root=$work/nobody-root
    mkdir "$nobody_root"
    chown 65534:65534 "$nobody_root"
    "${as_nobody[@]}" "$host_run" --build-dir "$build" ${wrapper[@]+"${wrapper[@]}"} --root "$nobody_root" \
      "$work/kelvo-host-plain.deb" >"$work/nobody.out" 2>&1 || true
    expected_plain "$nobody_root/var/lib/dpkg" | cmp -s - "$work/nobody.out" ||
      fail "as a normal user with --root: $(cat "$work/nobody.out")"
    if "${as_nobody[@]}" unshare -Urm true 2>/dev/null; then
      "${as_nobody[@]}" "$host_run" --build-dir "$build" ${wrapper[@]+"${wrapper[@]}"} "$work/kelvo-host-plain.deb" \
        >"$work/nobody.out" 2>&1 || true
      cmp -s "$work/kelvo-host-plain.expected" "$work/nobody.out" || fail "as a normal user: $(cat "$work/nobody.out")"
    else
      echo "note: no user namespace for a normal user; host-run without --root is not checked as one"
    fi
  else
    echo "note: the runs as a normal user are not checked (the tree is not readable for one)"
  fi
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
[ "$namespace_status" -eq 0 ] || skip "the --root checks passed; the rest needs a private mount namespace: $(cat "$work/namespace.err")"
echo "host-run: all checks passed"
