#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The reports against a scratch root that the real dpkg manages, as "dpkg --root R" does it: test
# packages built with dpkg-deb and installed with "dpkg --root R -i", a file of one diverted by
# another with "dpkg-divert --root R --rename", then "kelvo-report --root R" (and with DPKG_ROOT
# and DPKG_ADMINDIR, as dpkg sets them for maintainer scripts), whose requests must name the
# paths as the installed system sees them, each with the digest of the file under R; and the
# hook run through "scripts/host-run --root R" over an upgrade's control files in
# R/var/lib/dpkg/tmp.ci. Needs no privileges and no namespace: R is a temporary directory, and
# this machine's own /var/lib/dpkg is only read (to show that the packages are not in it).
# Usage: report_dpkg_root.sh BUILD_DIR. Exit 77 when it cannot run here.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib/preamble.bash
source "$(dirname "$0")/lib/preamble.bash"
# shellcheck source=SCRIPTDIR/lib/report_peer.bash
source "$(dirname "$0")/lib/report_peer.bash"

need_executable "$digest_tool" "$hook"
need_tool dpkg dpkg-deb dpkg-divert dpkg-query sha1sum readelf

make_scratch kelvo-report-dpkg-root
root=$work/root
admin=$root/var/lib/dpkg

# An empty dpkg database in the scratch root. As a normal user dpkg needs --force-not-root; the
# maintainer scripts run outside the root (which holds no shell), with DPKG_ROOT set.
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$admin/alternatives" "$root/var/log"
: >"$admin/status"
: >"$admin/available"
dpkg_root() {
  dpkg --root="$root" --force-not-root --force-script-chrootless --log="$root/var/log/dpkg.log" "$@"
}

write_control() { # tree name version
  mkdir -p "$1/DEBIAN"
  cat >"$1/DEBIAN/control" <<EOF
Package: $2
Version: $3
Architecture: all
Maintainer: Kelvo tests <kelvo-tests@localhost>
Description: package for the reports against a scratch root
EOF
}

script_file() { # path text
  mkdir -p "$(dirname "$1")"
  printf '#!/bin/sh\n# %s\nexit 0\n' "$2" >"$1"
  chmod 755 "$1"
}

build_deb() { # tree file
  dpkg-deb --root-owner-group -Zgzip -b "$1" "$2" >/dev/null
}

# The reported package: a "#!" script, an ELF32 program that carries a signature section, a text
# file (no digest) and three maintainer scripts. No md5sums list: dpkg makes one.
tools_pkg=kelvo-root-tools
tool=/usr/bin/kelvo-root-tool
elf32=/usr/lib/kelvo-root/signed32
readme=/usr/share/doc/$tools_pkg/readme
tree=$work/$tools_pkg-1
write_control "$tree" "$tools_pkg" 1
script_file "$tree$tool" "$tools_pkg 1 tool"
mkdir -p "$tree$(dirname "$elf32")"
cp "$source_root/fuzz/corpus/fuzz_elf_digest/real_program_signed" "$tree$elf32"
chmod 755 "$tree$elf32"
mkdir -p "$tree$(dirname "$readme")"
echo "no digest" >"$tree$readme"
for script in preinst postinst prerm; do
  script_file "$tree/DEBIAN/$script" "$tools_pkg 1 $script"
done
build_deb "$tree" "$work/$tools_pkg-1.deb"

# The diverting package: its own kelvo-root-tool (which takes the diverted path's place) and a
# postinst, with a digsigsums manifest written by kelvo-digest.
divert_pkg=kelvo-root-divert
tree=$work/$divert_pkg
write_control "$tree" "$divert_pkg" 1
script_file "$tree$tool" "$divert_pkg tool"
script_file "$tree/DEBIAN/postinst" "$divert_pkg postinst"
"${exec_wrapper[@]}" "$digest_tool" --package-tree "$tree" >/dev/null ||
  { echo "FAIL: kelvo-digest --package-tree" >&2; exit 1; }
build_deb "$tree" "$work/$divert_pkg.deb"

dpkg_root -i "$work/$tools_pkg-1.deb" >"$work/install.out" 2>&1 ||
  { cat "$work/install.out" >&2; echo "FAIL: dpkg --root -i $tools_pkg" >&2; exit 1; }
dpkg-divert --root="$root" --package "$divert_pkg" --rename --divert "$tool.real" --add "$tool" >/dev/null ||
  { echo "FAIL: dpkg-divert --root" >&2; exit 1; }
dpkg_root -i "$work/$divert_pkg.deb" >"$work/install.out" 2>&1 ||
  { cat "$work/install.out" >&2; echo "FAIL: dpkg --root -i $divert_pkg" >&2; exit 1; }
if [ ! -f "$root$tool.real" ] || [ ! -f "$root$tool" ] || cmp -s "$root$tool.real" "$root$tool"; then
  fail "dpkg-divert --rename did not leave two different tools in the root"
fi
[ -f "$admin/info/$tools_pkg.md5sums" ] || fail "dpkg made no md5sums list for $tools_pkg"
[ -f "$admin/info/$divert_pkg.digsigsums" ] || fail "dpkg did not install the manifest of $divert_pkg"
# The packages live in the root's database only.
! dpkg-query -W "$tools_pkg" >/dev/null 2>&1 || fail "$tools_pkg appears in this machine's own database"

# The digest of the ELF32 program: its SHA-1 with the 512 bytes of its signature section taken
# as zeros (the section found by readelf).
elf32_digest() { # file
  local offset size
  read -r offset size < <(readelf -S -W "$1" |
    sed -n 's/.* LOUSER+0x736967 *[0-9a-f]* \([0-9a-f]*\) \([0-9a-f]*\) .*/\1 \2/p')
  [ -n "${size:-}" ] && [ "$((16#$size))" -eq 512 ] || return 1
  cp "$1" "$work/blanked"
  dd if=/dev/zero of="$work/blanked" bs=1 seek="$((16#$offset))" count=512 conv=notrunc status=none
  sha1sum <"$work/blanked" | cut -c1-40
}
digest_of() { # path under the root
  if [ "$1" = "$elf32" ]; then
    elf32_digest "$root$1"
  else
    sha1sum <"$root$1" | cut -c1-40
  fi
}
elf32_expected=$(elf32_digest "$root$elf32") || { echo "FAIL: readelf shows no 512-byte signature section" >&2; exit 1; }
[ "$elf32_expected" != "$(sha1sum <"$root$elf32" | cut -c1-40)" ] ||
  fail "blanking the signature section changes nothing; the ELF32 file tests nothing"

# The reported package's requests: the files of dpkg's md5sums list that have a digest, in its
# order, the tool named (and hashed) where the other package diverted it; then the installed
# scripts, named as the installed system sees them and hashed under the root.
expected_tools() {
  local path
  while IFS= read -r path; do
    case $path in
      "$tool") request_line "$tools_pkg" "$tool.real" "$(digest_of "$tool.real")" F ;;
      "$elf32") request_line "$tools_pkg" "$elf32" "$(digest_of "$elf32")" F ;;
      "$readme") ;;
      *) fail "unexpected file $path in the md5sums list" ;;
    esac
  done < <(sed 's|^.\{34\}|/|' "$admin/info/$tools_pkg.md5sums")
  for script in preinst postinst prerm; do
    path=/var/lib/dpkg/info/$tools_pkg.$script
    request_line "$tools_pkg" "$path" "$(digest_of "$path")" F
  done
}

expected_tools >"$work/tools.expected"
[ "$(wc -l <"$work/tools.expected")" -eq 5 ] || fail "expected 5 requests for $tools_pkg, not $(wc -l <"$work/tools.expected")"
check_report "--root R package $tools_pkg" "$work/tools.expected" 0 "$report" --root "$root" package "$tools_pkg"
# As a maintainer script run by "dpkg --root R" would: with dpkg's variables and no option.
DPKG_ROOT=$root DPKG_ADMINDIR=$admin \
  check_report "DPKG_ROOT=R package $tools_pkg" "$work/tools.expected" 0 "$report" package "$tools_pkg"

# The diverting package, from its installed manifest: the declared digests in manifest order,
# "/" in front of each path; its own diversion does not apply to it. Each declared digest is what
# the file under the root holds.
: >"$work/divert.expected"
while read -r h length digest r rlength path; do
  if [ "$h" != H ] || [ "$r" != R ]; then
    fail "unexpected manifest line: $h $length $digest $r $rlength $path"
    continue
  fi
  [ "$(digest_of "/$path")" = "$digest" ] || fail "the manifest's digest of $path is not that of the file under the root"
  request_line "$divert_pkg" "/$path" "$digest" F >>"$work/divert.expected"
done <"$admin/info/$divert_pkg.digsigsums"
grep -qF "::$tool " <(sed 's/$/ /' "$work/divert.expected") || fail "the manifest of $divert_pkg does not list $tool"
check_report "--root R package $divert_pkg" "$work/divert.expected" 0 "$report" --root "$root" package "$divert_pkg"

# One executable file, read under the root (its mode too) and named as the system sees it.
request_line "$tools_pkg" "$elf32" "$elf32_expected" T >"$work/file.expected"
check_report "--root R file $tools_pkg $elf32" "$work/file.expected" 0 "$report" --root "$root" file "$tools_pkg" "$elf32"

# The hook before an upgrade's scripts run: host-run --root R unpacks version 2's control files
# into R/var/lib/dpkg/tmp.ci and runs the hook with DPKG_ADMINDIR=R/var/lib/dpkg; the requests
# name the scripts where the hook read them.
tree=$work/$tools_pkg-2
write_control "$tree" "$tools_pkg" 2
script_file "$tree$tool" "$tools_pkg 2 tool"
for script in preinst postinst postrm; do
  script_file "$tree/DEBIAN/$script" "$tools_pkg 2 $script"
done
build_deb "$tree" "$work/$tools_pkg-2.deb"
for script in preinst postinst postrm; do
  request_line "$tools_pkg" "$admin/tmp.ci/$script" "$(sha1sum <"$tree/DEBIAN/$script" | cut -c1-40)" T
done >"$work/hook.expected"
host_run_wrapper=()
[ ${#exec_wrapper[@]} -eq 0 ] || host_run_wrapper=(--wrapper "${exec_wrapper[*]}")
status=0
"$source_root/scripts/host-run" --build-dir "$build" ${host_run_wrapper[@]+"${host_run_wrapper[@]}"} --root "$root" \
  "$work/$tools_pkg-2.deb" >"$work/hook.out" 2>"$work/hook.err" || status=$?
[ "$status" -eq 0 ] || fail "host-run --root: exit status $status: $(cat "$work/hook.err")"
[ ! -s "$work/hook.err" ] || fail "host-run --root: unexpected messages: $(cat "$work/hook.err")"
if ! diff -u "$work/hook.expected" "$work/hook.out" >"$work/diff"; then
  fail "the hook's requests under --root differ"
  cat "$work/diff" >&2
fi
echo "hook over $tools_pkg 2 in R/var/lib/dpkg/tmp.ci: exit status $status, requests:"
sed 's/^/  /' "$work/hook.out"

# The upgrade itself: its tool goes to the diverted path, and its new scripts are the installed
# ones that the report hashes.
dpkg_root -i "$work/$tools_pkg-2.deb" >"$work/install.out" 2>&1 ||
  { cat "$work/install.out" >&2; echo "FAIL: dpkg --root -i $tools_pkg 2" >&2; exit 1; }
cmp -s "$tree$tool" "$root$tool.real" || fail "the upgrade did not put its tool at the diverted path"
: >"$work/tools.expected"
while IFS= read -r path; do
  case $path in
    "$tool") request_line "$tools_pkg" "$tool.real" "$(digest_of "$tool.real")" F ;;
    *) fail "unexpected file $path in the md5sums list of version 2" ;;
  esac
done < <(sed 's|^.\{34\}|/|' "$admin/info/$tools_pkg.md5sums") >"$work/tools.expected"
for script in preinst postinst postrm; do
  path=/var/lib/dpkg/info/$tools_pkg.$script
  cmp -s "$tree/DEBIAN/$script" "$root$path" || fail "dpkg did not install version 2's $script"
  request_line "$tools_pkg" "$path" "$(digest_of "$path")" F
done >>"$work/tools.expected"
check_report "--root R package $tools_pkg after the upgrade" "$work/tools.expected" 0 \
  "$report" --root "$root" package "$tools_pkg"

exit_if_failed
echo "kelvo-report and the hook against dpkg $(dpkg --version | sed -n '1s/.*version \([^ ]*\).*/\1/p') --root: all checks passed"
