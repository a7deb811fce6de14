#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# kelvo-report verify side by side with dpkg --verify, on a scratch root that the real dpkg
# manages: packages without a manifest built with dpkg-deb and installed with "dpkg --root R -i"
# (then one upgraded, so that a conffile becomes obsolete and another is removed on upgrade), a
# file diverted by another package with dpkg-divert, then files changed and removed. The lines of
# "verify --format=dpkg" must be dpkg --verify's, with --root and with --admindir alone (where
# the files are looked for on this machine, and nearly all are missing); then the plain lines,
# the exit statuses in one table, and the same output for --jobs 1 and 8. Needs no privileges
# and no namespace: R is a temporary directory, and this machine's own /var/lib/dpkg is never
# named. Usage: verify_dpkg.sh BUILD_DIR. Exit 77 when it cannot run here.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib/preamble.bash
source "$(dirname "$0")/lib/preamble.bash"

need_executable "$report"
need_tool dpkg dpkg-deb dpkg-divert md5sum timeout readelf
readelf -d "$report" | grep -q 'libcrypto' ||
  skip "kelvo-report is built without libcrypto (no libssl-dev for this architecture): verify checks no MD5"

make_scratch kelvo-verify-dpkg
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$admin/alternatives" "$root/var/log"
: >"$admin/status"
: >"$admin/available"
dpkg_root() {
  timeout 120 dpkg --root="$root" --force-not-root --force-script-chrootless \
    --log="$root/var/log/dpkg.log" "$@"
}
# Each run of the tool has a time limit, as everything the tests wait on.
kelvo_report() { timeout 120 "${exec_wrapper[@]}" "$report" "$@"; }

# package_tree DIR NAME VERSION CONFFILES-LINES FILE...: a tree with FILE... (each holding its
# own name and the version), an md5sums list of the files that are not conffiles, as Debian's
# packaging tools make it, and the conffiles control file.
package_tree() {
  local tree=$1 name=$2 version=$3 conffiles=$4 file
  shift 4
  mkdir -p "$tree/DEBIAN"
  printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: Kelvo tests <kelvo-tests@localhost>\nDescription: package for verify against dpkg --verify\n' \
    "$name" "$version" >"$tree/DEBIAN/control"
  for file in "$@"; do
    mkdir -p "$(dirname "$tree$file")"
    printf '%s %s\n' "$file" "$version" >"$tree$file"
  done
  [ -z "$conffiles" ] || printf '%s\n' "$conffiles" >"$tree/DEBIAN/conffiles"
  if [ -d "$tree/usr" ]; then
    (cd "$tree" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
  fi
  dpkg-deb --root-owner-group -Zgzip -b "$tree" "$tree.deb" >/dev/null
}

pkg=kelvo-verify-a
files=(/usr/bin/kelvo-changed /usr/bin/kelvo-gone /usr/share/kelvo-verify/same
  /usr/share/kelvo-verify/diverted)
package_tree "$work/a1" "$pkg" 1.0 "$(printf '/etc/kelvo-verify/conf\n/etc/kelvo-verify/old\n/etc/kelvo-verify/gone\n/etc/kelvo-verify/rou')" \
  "${files[@]}" /etc/kelvo-verify/conf /etc/kelvo-verify/old /etc/kelvo-verify/gone /etc/kelvo-verify/rou
# Version 2 no longer ships old (obsolete) and removes rou on upgrade.
package_tree "$work/a2" "$pkg" 2.0 "$(printf '/etc/kelvo-verify/conf\n/etc/kelvo-verify/gone\nremove-on-upgrade /etc/kelvo-verify/rou')" \
  "${files[@]}" /etc/kelvo-verify/conf /etc/kelvo-verify/gone
package_tree "$work/clean" kelvo-verify-clean 1.0 "" /usr/share/kelvo-verify-clean/file
package_tree "$work/listonly" kelvo-verify-listonly 1.0 "" /usr/share/kelvo-verify-listonly/file
dpkg_root -i "$work/a1.deb" >/dev/null
dpkg-divert --root="$root" --package kelvo-verify-other --rename \
  --divert /usr/share/kelvo-verify/diverted.other --add /usr/share/kelvo-verify/diverted >/dev/null
# A conffile that the md5sums list names too, with another MD5: dpkg holds it against the list's.
package_tree "$work/both" kelvo-verify-both 1.0 /etc/kelvo-verify-both/conf /etc/kelvo-verify-both/conf
echo "0123456789abcdef0123456789abcdef  etc/kelvo-verify-both/conf" >"$work/both/DEBIAN/md5sums"
dpkg-deb --root-owner-group -Zgzip -b "$work/both" "$work/both.deb" >/dev/null
dpkg_root -i "$work/a2.deb" "$work/clean.deb" "$work/listonly.deb" "$work/both.deb" >/dev/null
grep -q ' obsolete$' "$admin/status" || { echo "FAIL: no obsolete conffile in the status database" >&2; exit 1; }
grep -q ' remove-on-upgrade$' "$admin/status" || { echo "FAIL: no conffile removed on upgrade" >&2; exit 1; }
rm "$admin/info/kelvo-verify-listonly.md5sums"

# The findings: a changed file, a missing one, a changed conffile, a missing one, a changed
# obsolete conffile, a file in place of the one removed on upgrade, and a changed file that
# another package diverted (whose MD5 dpkg does not hold it against).
echo changed >>"$root/usr/bin/kelvo-changed"
rm "$root/usr/bin/kelvo-gone" "$root/etc/kelvo-verify/gone"
echo changed >>"$root/etc/kelvo-verify/conf"
echo changed >>"$root/etc/kelvo-verify/old"
echo new >"$root/etc/kelvo-verify/rou"
echo changed >>"$root/usr/share/kelvo-verify/diverted.other"
echo changed >>"$root/usr/share/kelvo-verify-listonly/file"

# ---- The lines of dpkg --verify, package by package in its order, and of the whole database.
for location in "--root=$root" "--admindir=$admin"; do
  for names in "$pkg" kelvo-verify-clean kelvo-verify-listonly kelvo-verify-both; do
    expected=$(dpkg "$location" --verify "$names" 2>&1 || true)
    got=$(kelvo_report "$location" verify --format=dpkg package "$names" 2>/dev/null || true)
    [ "$got" = "$expected" ] || fail "$location $names: --format=dpkg gave
$got
where dpkg --verify gave
$expected"
  done
  expected=$(dpkg "$location" --verify 2>&1 | sort || true)
  got=$(kelvo_report "$location" verify --format=dpkg all 2>/dev/null | sort || true)
  [ "$got" = "$expected" ] || fail "$location all: --format=dpkg gave
$got
where dpkg --verify gave
$expected"
done
# What the comparison rests on: dpkg itself found each kind of finding.
expected=$(dpkg --root="$root" --verify "$pkg" || true)
for line in '??5?????? c /etc/kelvo-verify/conf' 'missing   c /etc/kelvo-verify/gone' \
  '??5??????   /usr/bin/kelvo-changed' 'missing     /usr/bin/kelvo-gone' \
  '??5?????? c /etc/kelvo-verify/old'; do
  grep -qxF -- "$line" <<<"$expected" || fail "dpkg --verify did not say: $line"
done
[ "$(dpkg --root="$root" --verify kelvo-verify-both || true)" = '??5?????? c /etc/kelvo-verify-both/conf' ] ||
  fail "dpkg --verify did not hold the conffile against the md5sums list"

# ---- The plain lines, in the file list's order, and the summary.
got=$(kelvo_report --root "$root" verify package "$pkg" 2>"$work/stderr" || true)
expected="CHANGED c $pkg::/etc/kelvo-verify/conf
MISSING c $pkg::/etc/kelvo-verify/gone
CHANGED $pkg::/usr/bin/kelvo-changed
MISSING $pkg::/usr/bin/kelvo-gone
CHANGED c $pkg::/etc/kelvo-verify/old"
[ "$got" = "$expected" ] || fail "plain lines:
$got"
grep -q ': verify: 0 packages with a manifest, 1 with MD5s of dpkg' "$work/stderr" ||
  fail "summary: $(cat "$work/stderr")"
got=$(kelvo_report --root "$root" verify --verbose package kelvo-verify-clean 2>/dev/null)
grep -qxF "OK kelvo-verify-clean::/usr/share/kelvo-verify-clean/file" <<<"$got" ||
  fail "--verbose: $got"
kelvo_report --root "$root" verify package kelvo-verify-listonly 2>"$work/stderr" >/dev/null || true
grep -q '1 package with only a file list' "$work/stderr" || fail "list only: $(cat "$work/stderr")"

# ---- Exit statuses. A link where a regular file is declared differs (dpkg: its mode), an md5sums
# list that cannot be read cannot be told to match (4), nor (for a user who is not root) a file
# that cannot be opened.
package_tree "$work/loop" kelvo-verify-loop 1.0 "" /usr/share/kelvo-verify-loop/file
package_tree "$work/unread" kelvo-verify-unread 1.0 "" /usr/share/kelvo-verify-unread/file
dpkg_root -i "$work/loop.deb" "$work/unread.deb" >/dev/null
ln -sf file "$root/usr/share/kelvo-verify-loop/file"
expected=$(dpkg --root="$root" --verify kelvo-verify-loop 2>&1 || true)
got=$(kelvo_report --root "$root" verify --format=dpkg package kelvo-verify-loop 2>/dev/null || true)
[ "$got" = "$expected" ] && [ -n "$got" ] || fail "a link for a file: '$got', dpkg: '$expected'"
unreadable_status=
if [ "$(id -u)" != 0 ]; then
  chmod 000 "$root/usr/share/kelvo-verify-clean/file"
  unreadable_status=4
fi
rm "$admin/info/kelvo-verify-unread.md5sums"
mkdir "$admin/info/kelvo-verify-unread.md5sums"
mkdir -p "$work/empty/info"
: >"$work/empty/status"
while read -r status location args; do
  [ "$location" = root ] && location=(--root "$root") || location=(--admindir "$work/empty")
  # shellcheck disable=SC2086 # the table's words
  [ "$status" = unreadable ] && { [ -n "$unreadable_status" ] || continue; status=$unreadable_status; }
  kelvo_report "${location[@]}" verify $args >"$work/stdout" 2>"$work/stderr" && got=0 || got=$?
  [ "$got" = "$status" ] || fail "verify $args: exit $got, not $status: $(cat "$work/stderr")"
done <<'EOF'
0 root package kelvo-verify-listonly
2 root package kelvo-verify-a
2 root package kelvo-verify-listonly kelvo-verify-nosuch
2 root package kelvo-verify-loop
4 root package kelvo-verify-unread
4 root all
0 empty all
64 root --format=rpm package kelvo-verify-clean
64 root --format=dpkg package
unreadable root package kelvo-verify-clean
EOF
said() { kelvo_report "$@" 2>&1 >/dev/null || true; }
grep -q 'kelvo-verify-nosuch: not installed' <<<"$(said --root "$root" verify package kelvo-verify-nosuch)" ||
  fail "no 'not installed' for a missing package"
grep -q 'no file was checked' <<<"$(said --admindir "$work/empty" verify all)" ||
  fail "a run that checked nothing does not say so"
if [ -n "$unreadable_status" ]; then
  grep -q 'Left out /usr/share/kelvo-verify-clean/file: cannot be opened' \
    <<<"$(said --root "$root" verify package kelvo-verify-clean)" ||
    fail "the file that cannot be opened is not named"
fi

# ---- The same output for every number of jobs.
for format in kelvo dpkg; do
  kelvo_report --root "$root" verify --format=$format --verbose --jobs 1 all >"$work/one" 2>&1 || true
  kelvo_report --root "$root" verify --format=$format --verbose --jobs 8 all >"$work/eight" 2>&1 || true
  cmp -s "$work/one" "$work/eight" || fail "--format=$format: --jobs 1 and 8 differ:
$(diff "$work/one" "$work/eight")"
done

exit_if_failed
echo "verify_dpkg: passed"
