#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# kelvo-report against the real dpkg: three packages built with dpkg-deb (one carrying a
# digsigsums manifest made by kelvo-digest, one an md5sums list, one neither), installed with
# dpkg -i into a fresh database, files diverted with dpkg-divert, then every request (name, digest,
# order, flag) and exit status checked against what the files hold; then a Multi-Arch: same
# package with a diversion of its own file, and Conffiles lines as dpkg-query reads them.
# Runs in a private mount namespace (scripts/private-dpkg): a tmpfs on /var/lib/dpkg and one on
# /opt, where the packages' files go. Usage: report_dpkg.sh BUILD_DIR. Exit 77 when it cannot
# run here.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib/preamble.bash
source "$(dirname "$0")/lib/preamble.bash"
# shellcheck source=SCRIPTDIR/lib/report_peer.bash
source "$(dirname "$0")/lib/report_peer.bash"

need_executable "$digest_tool"
need_tool dpkg dpkg-deb dpkg-divert sha1sum
[ -d /opt ] || skip "no /opt to mount a private tmpfs on"

if [ -z "${KELVO_REPORT_DPKG_INSIDE:-}" ]; then
  KELVO_REPORT_DPKG_INSIDE=1 exec "$source_root/scripts/private-dpkg" --tmpfs /opt \
    --or-run-without -- bash "$0" "$@"
fi

# Inside the namespace. Nothing below may touch this machine's own /var/lib/dpkg or /opt.
[ -z "${KELVO_PRIVATE_DPKG_UNAVAILABLE:-}" ] || skip "$KELVO_PRIVATE_DPKG_UNAVAILABLE"
if [ "$(stat -c %d /var/lib/dpkg)" != "${KELVO_PRIVATE_DPKG_DEVICE:-}" ] || [ "$(stat -f -c %T /opt)" != tmpfs ]; then
  echo "FAIL: not in the private namespace of scripts/private-dpkg; refusing to run dpkg" >&2
  exit 1
fi

make_scratch kelvo-report-dpkg

# A fresh, empty dpkg database.
db=/var/lib/dpkg
mkdir -p "$db/info" "$db/updates" "$db/triggers" "$db/alternatives"
: >"$db/status"
: >"$db/available"
: >"$db/diversions"
dpkg_run() { dpkg --log="$work/dpkg.log" "$@"; }

write_control() { # tree name
  local tree=$1 name=$2
  mkdir -p "$tree/DEBIAN"
  cat >"$tree/DEBIAN/control" <<EOF
Package: $name
Version: 1.0
Architecture: all
Maintainer: Kelvo tests <kelvo-tests@localhost>
Description: kelvo-report end-to-end test package
EOF
}

build_deb() { # tree name
  local tree=$1 name=$2
  dpkg-deb --root-owner-group -Zgzip -b "$tree" "$work/$name.deb" >/dev/null
}

script_file() { # path text
  mkdir -p "$(dirname "$1")"
  printf '#!/bin/sh\n# %s\nexit 0\n' "$2" >"$1"
  chmod 755 "$1"
}

# The manifest package: two scripts, a text file, a postinst; the manifest lists them all.
manifest_pkg=kelvo-e2e-manifest
tree=$work/$manifest_pkg
write_control "$tree" "$manifest_pkg"
script_file "$tree/opt/kelvo-e2e/bin/alpha" alpha
script_file "$tree/opt/kelvo-e2e/bin/beta" beta
mkdir -p "$tree/opt/kelvo-e2e/share"
echo "no digest" >"$tree/opt/kelvo-e2e/share/readme"
script_file "$tree/DEBIAN/postinst" "$manifest_pkg postinst"
"${exec_wrapper[@]}" "$digest_tool" --package-tree "$tree" || { echo "FAIL: kelvo-digest --package-tree" >&2; exit 1; }
[ -s "$tree/DEBIAN/digsigsums" ] || { echo "FAIL: kelvo-digest wrote no manifest" >&2; exit 1; }
build_deb "$tree" "$manifest_pkg"

# The plain package: scripts, an ELF32 and an ELF64 program, a text file, postinst and prerm,
# and an md5sums list as Debian's packaging tools make it.
plain_pkg=kelvo-e2e-plain
tree=$work/$plain_pkg
write_control "$tree" "$plain_pkg"
script_file "$tree/opt/kelvo-e2e/lib/gamma" gamma
script_file "$tree/opt/kelvo-e2e/lib/delta" delta
echo "no digest" >"$tree/opt/kelvo-e2e/lib/data.txt"
cp /bin/true "$tree/opt/kelvo-e2e/lib/elf64"
have_elf32=0
if command -v gcc >/dev/null && printf 'int main(void){return 0;}\n' >"$work/tiny.c" &&
  gcc -m32 -o "$tree/opt/kelvo-e2e/lib/elf32" "$work/tiny.c" 2>/dev/null; then
  have_elf32=1
else
  echo "note: no 32-bit compiler; the package carries no ELF32 file"
fi
script_file "$tree/DEBIAN/postinst" "$plain_pkg postinst"
script_file "$tree/DEBIAN/prerm" "$plain_pkg prerm"
(cd "$tree" && find opt -type f | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums)
build_deb "$tree" "$plain_pkg"

# The listed package: neither manifest nor md5sums list, so dpkg's file list is all there is.
listed_pkg=kelvo-e2e-listed
tree=$work/$listed_pkg
write_control "$tree" "$listed_pkg"
script_file "$tree/opt/kelvo-e2e/listed/epsilon" epsilon
build_deb "$tree" "$listed_pkg"

dpkg_run -i "$work/$manifest_pkg.deb" "$work/$plain_pkg.deb" "$work/$listed_pkg.deb" >"$work/install.out" 2>&1 ||
  { cat "$work/install.out" >&2; echo "FAIL: dpkg -i" >&2; exit 1; }
[ -f "$db/info/$manifest_pkg.digsigsums" ] || { echo "FAIL: dpkg did not install the manifest" >&2; exit 1; }

# Each package diverts a file of the other; the plain package also holds a diversion of its own
# file, which never applies to its own report.
opt=/opt/kelvo-e2e
dpkg-divert --package "$manifest_pkg" --divert "$opt/lib/gamma.diverted" --rename "$opt/lib/gamma" >/dev/null
dpkg-divert --package "$plain_pkg" --divert "$opt/bin/beta.diverted" --rename "$opt/bin/beta" >/dev/null
dpkg-divert --package "$plain_pkg" --divert "$opt/lib/delta.own" --no-rename --add "$opt/lib/delta" >/dev/null
[ -f "$opt/lib/gamma.diverted" ] && [ ! -e "$opt/lib/gamma" ] || fail "dpkg-divert --rename did not move gamma"

# The manifest package: the declared digests, in manifest order, "/" put in front of each path,
# beta named where the plain package diverted it. Each declared digest is also what the file
# holds where it lies.
manifest=$db/info/$manifest_pkg.digsigsums
: >"$work/expected"
while read -r h length digest r rlength path; do
  [ "$h" = H ] && [ "$r" = R ] || { fail "unexpected manifest line: $h $length $digest $r $rlength $path"; continue; }
  where=/$path
  [ "$where" = "$opt/bin/beta" ] && where=$opt/bin/beta.diverted
  actual=$(sha1sum "$where" | cut -c1-40)
  [ "$actual" = "$digest" ] || fail "manifest digest of $path is $digest, the file at $where holds $actual"
  request_line "$manifest_pkg" "$where" "$digest" F >>"$work/expected"
done <"$manifest"
grep -q "$opt/bin/beta.diverted" "$work/expected" || fail "the manifest does not list beta"
grep -q "/var/lib/dpkg/info/$manifest_pkg.postinst" "$work/expected" || fail "the manifest does not list the postinst"
check_report "package $manifest_pkg" "$work/expected" 0 "$report" package "$manifest_pkg"

# The plain package: its files in the order of its md5sums list that have a digest, each hashed
# and named where it lies, then its installed maintainer scripts.
[ -f "$db/info/$plain_pkg.md5sums" ] || fail "dpkg did not install the md5sums list"
: >"$work/expected"
while IFS= read -r path; do
  case $path in
  "$opt/lib/gamma") where=$opt/lib/gamma.diverted ;;
  "$opt/lib/delta") where=$path ;; # its own diversion: not applied
  "$opt/lib/elf32") where=$path ;;
  *) continue ;;
  esac
  request_line "$plain_pkg" "$where" "$(sha1sum "$where" | cut -c1-40)" F >>"$work/expected"
done < <(sed 's|^.\{34\}|/|' "$db/info/$plain_pkg.md5sums")
for kind in postinst prerm; do
  script=$db/info/$plain_pkg.$kind
  request_line "$plain_pkg" "$script" "$(sha1sum "$script" | cut -c1-40)" F >>"$work/expected"
done
[ "$(wc -l <"$work/expected")" -eq $((4 + have_elf32)) ] || fail "the md5sums list lacks files"
check_report "package $plain_pkg" "$work/expected" 0 "$report" package "$plain_pkg"

# A copy of the database whose Conffiles field for the plain package names a path without its
# leading "/": dpkg-query shows it as the absolute path, and so the report reads it, from any
# working directory. A line without a hash makes dpkg-query refuse the file; the report names it
# as left out.
db2=$work/db2
cp -a "$db" "$db2"
script_file "$opt/lib/extra" extra
awk -v pkg="$plain_pkg" -v conf="Conffiles:\n ${opt#/}/lib/extra newconffile" '
  /^Package: / { mine = ($2 == pkg) }
  mine && /^Status: / { print; print conf; next }
  { print }' "$db/status" >"$db2/status"
[ "$(dpkg-query --admindir "$db2" -W -f '${Conffiles}' "$plain_pkg")" = " $opt/lib/extra newconffile" ] ||
  fail "dpkg-query does not read the relative conffile as $opt/lib/extra"
head -n -2 "$work/expected" >"$work/expected.conffiles"
request_line "$plain_pkg" "$opt/lib/extra" "$(sha1sum "$opt/lib/extra" | cut -c1-40)" F >>"$work/expected.conffiles"
for kind in postinst prerm; do
  script=$db2/info/$plain_pkg.$kind
  request_line "$plain_pkg" "$script" "$(sha1sum "$script" | cut -c1-40)" F >>"$work/expected.conffiles"
done
(cd "$work" && check_report "package $plain_pkg, a relative conffile" "$work/expected.conffiles" 0 "$report" --admindir "$db2" package "$plain_pkg")
sed -i "s|^ ${opt#/}/lib/extra newconffile\$|&\n $opt/lib/no-hash|" "$db2/status"
if dpkg-query --admindir "$db2" -W "$plain_pkg" >/dev/null 2>"$work/query.err"; then
  fail "dpkg-query took a Conffiles line without a hash"
fi
grep -q "malformed line" "$work/query.err" || fail "dpkg-query: $(cat "$work/query.err")"
check_report "package $plain_pkg, a conffile without a hash" "$work/expected.conffiles" 4 "$report" --admindir "$db2" package "$plain_pkg"
grep -qx "kelvo-report: Left out $opt/lib/no-hash: a Conffiles line of $plain_pkg without a hash" "$work/stderr" ||
  fail "the conffile without a hash was not named: $(cat "$work/stderr")"

# The listed package: from dpkg's file list (with "/." and directories, which have no digest).
# dpkg computes an md5sums list for a package that ships none; without it the file list is all
# there is.
rm -f "$db/info/$listed_pkg.md5sums"
grep -qx '/\.' "$db/info/$listed_pkg.list" || fail "dpkg's file list of $listed_pkg lacks /."
request_line "$listed_pkg" "$opt/listed/epsilon" "$(sha1sum "$opt/listed/epsilon" | cut -c1-40)" F >"$work/expected"
check_report "package $listed_pkg" "$work/expected" 0 "$report" package "$listed_pkg"

# A Multi-Arch: same package, whose files dpkg keeps as NAME:ARCH, holding a diversion of its own
# file by its name alone (as dpkg-divert records it): the diversion never applies to its own
# report, which names and reads its own file, not the one at the diverted path.
ma_pkg=kelvo-e2e-same
arch=$(dpkg --print-architecture)
tree=$work/$ma_pkg
write_control "$tree" "$ma_pkg"
sed -i "s/^Architecture: all$/Architecture: $arch\nMulti-Arch: same/" "$tree/DEBIAN/control"
script_file "$tree/opt/kelvo-e2e/same/zeta" zeta
"${exec_wrapper[@]}" "$digest_tool" --package-tree "$tree" || fail "kelvo-digest --package-tree $ma_pkg"
build_deb "$tree" "$ma_pkg"
dpkg_run -i "$work/$ma_pkg.deb" >"$work/install.out" 2>&1 || { cat "$work/install.out" >&2; fail "dpkg -i $ma_pkg"; }
[ -f "$db/info/$ma_pkg:$arch.digsigsums" ] || fail "dpkg did not file the manifest as $ma_pkg:$arch"
dpkg-divert --package "$ma_pkg" --divert "$opt/same/zeta.own" --no-rename --add "$opt/same/zeta" >/dev/null
grep -qx "$ma_pkg" "$db/diversions" || fail "dpkg-divert did not record the holder as $ma_pkg"
script_file "$opt/same/zeta.own" "not $ma_pkg's file"
request_line "$ma_pkg:$arch" "$opt/same/zeta" "$(sha1sum "$opt/same/zeta" | cut -c1-40)" F >"$work/expected"
check_report "package $ma_pkg (own diversion)" "$work/expected" 0 "$report" package "$ma_pkg"
verify_status=0
"${exec_wrapper[@]}" "$report" --verbose verify package "$ma_pkg" >"$work/verify.out" 2>"$work/verify.err" || verify_status=$?
[ "$verify_status" -eq 0 ] || fail "verify $ma_pkg: exit status $verify_status: $(cat "$work/verify.out" "$work/verify.err")"
grep -qx "OK $ma_pkg:$arch::$opt/same/zeta" "$work/verify.out" || fail "verify $ma_pkg did not read its own file: $(cat "$work/verify.out")"

: >"$work/expected"
check_report "package kelvo-e2e-absent" "$work/expected" 2 "$report" package kelvo-e2e-absent

request_line "$plain_pkg" "$opt/lib/delta" "$(sha1sum "$opt/lib/delta" | cut -c1-40)" T >"$work/expected"
check_report "file $plain_pkg delta" "$work/expected" 0 "$report" file "$plain_pkg" "$opt/lib/delta"
: >"$work/expected"
check_report "file $plain_pkg data.txt 644" "$work/expected" 0 "$report" file "$plain_pkg" "$opt/lib/data.txt"

exit_if_failed
echo "kelvo-report against dpkg $(dpkg --version | sed -n '1s/.*version \([^ ]*\).*/\1/p'): all checks passed"
