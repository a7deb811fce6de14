#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The .deb as a Debian user gets it: built with scripts/build-deb, installed with the real dpkg
# into a scratch root ("dpkg --root", in a temporary directory, so that neither this machine's /
# nor its package database is written), then the INSTALLED hook run through scripts/host-run (in
# a private /var/lib/dpkg), under the installed kelvo-hash-peer, on a sample package with four
# maintainer scripts and a manifest written by the installed kelvo-digest.
# Usage: install_deb.sh BUILD_DIR. Exit 77 when it cannot run here.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib/preamble.bash
source "$(dirname "$0")/lib/preamble.bash"

# What the package must hold, directories aside.
expected_files() {
  cat <<'EOF'
./usr/bin/kelvo-digest
./usr/bin/kelvo-hash-peer
./usr/bin/kelvo-host-run
./usr/bin/kelvo-report
./usr/libexec/kelvo/kelvo-preinst-hook
./usr/libexec/kelvo/private-dpkg
./usr/share/bash-completion/completions/kelvo-digest
./usr/share/bash-completion/completions/kelvo-hash-peer
./usr/share/bash-completion/completions/kelvo-host-run
./usr/share/bash-completion/completions/kelvo-report
./usr/share/doc/kelvo/README.md.gz
./usr/share/doc/kelvo/changelog.gz
./usr/share/doc/kelvo/copyright
./usr/share/doc/kelvo/protocol.md.gz
./usr/share/lintian/overrides/kelvo
./usr/share/man/man1/kelvo-digest.1.gz
./usr/share/man/man1/kelvo-hash-peer.1.gz
./usr/share/man/man1/kelvo-host-run.1.gz
./usr/share/man/man8/kelvo-preinst-hook.8.gz
./usr/share/man/man8/kelvo-report.8.gz
EOF
}

command -v dpkg-buildpackage >/dev/null || skip "dpkg-buildpackage is missing (Debian's dpkg-dev)"
if grep -qx 'KELVO_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  skip "the package is built by dpkg-buildpackage whatever this build's settings; the plain build tests it"
fi
if [ "${KELVO_CROSS_BUILD:-0}" = 1 ]; then
  skip "the package is built for this machine by dpkg-buildpackage, whatever this build's architecture; the native build tests it"
fi
need_tool dpkg dpkg-deb stat sha1sum
if [ "$(id -u)" -ne 0 ]; then
  unmet=$(cd "$source_root" && dpkg-checkbuilddeps 2>&1) ||
    skip "not root, and the package's build dependencies are unmet: ${unmet#dpkg-checkbuilddeps: error: }"
fi
# scripts/host-run runs the installed hook in a private /var/lib/dpkg; find out before the build.
if ! why=$("$source_root/scripts/private-dpkg" true 2>&1); then
  skip "$why"
fi

make_scratch kelvo-install-deb
# Run from the scratch directory, with an output directory relative to it.
if ! (cd "$work" && "$source_root/scripts/build-deb" --output ./deb) >"$work/build-deb.out" 2>&1; then
  cat "$work/build-deb.out" >&2
  echo "FAIL: scripts/build-deb" >&2
  exit 1
fi
deb=$(tail -n 1 "$work/build-deb.out")
[ -f "$deb" ] || { echo "FAIL: scripts/build-deb named no .deb (said: $deb)" >&2; exit 1; }
[ "$(dirname "$deb")" = "$work/deb" ] || fail "scripts/build-deb --output ./deb left the .deb in $(dirname "$deb")"
echo "built $(basename "$deb"):"
dpkg-deb --contents "$deb" | sed 's/^/  /'

# The install layout, exactly: nothing missing, nothing more.
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | LC_ALL=C sort >"$work/contents"
diff -u <(expected_files) "$work/contents" || fail "the package's files differ from the install layout"
[ "$(dpkg-deb --field "$deb" Package)" = kelvo ] || fail "the package is not named kelvo"

# An empty dpkg database in a scratch root; the package's dependencies (libc6, libstdc++6) are
# this machine's own and are not in it.
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$admin/alternatives" "$root/var/log"
: >"$admin/status"
: >"$admin/available"
private_dpkg() {
  dpkg --root="$root" --force-not-root --force-script-chrootless --log="$root/var/log/dpkg.log" "$@"
}
if ! private_dpkg --force-depends -i "$deb" >"$work/dpkg-i.out" 2>&1; then
  cat "$work/dpkg-i.out" >&2
  echo "FAIL: dpkg -i into the scratch root" >&2
  exit 1
fi
[ "$(private_dpkg --status kelvo | sed -n 's/^Status: //p')" = "install ok installed" ] ||
  fail "dpkg does not show kelvo as installed"
diff -u <(expected_files | sed 's/^\.//') <(private_dpkg --listfiles kelvo | while IFS= read -r path; do
  [ -d "$root$path" ] || echo "$path"
done | LC_ALL=C sort) || fail "dpkg's file list of the installed package differs from the install layout"

hook=$root/usr/libexec/kelvo/kelvo-preinst-hook
peer=$root/usr/bin/kelvo-hash-peer
digest_tool=$root/usr/bin/kelvo-digest
for program in "$hook" "$peer" "$digest_tool" "$root/usr/bin/kelvo-report"; do
  { [ -f "$program" ] && [ -x "$program" ]; } || fail "$program is not an installed executable"
done
for tool in kelvo-digest kelvo-hash-peer kelvo-report; do
  "$root/usr/bin/$tool" --help 2>&1 | grep -q "^Usage: $tool" || fail "installed $tool --help shows no usage"
done

# The installed manual pages render without a warning and name their program.
if command -v man >/dev/null; then
  for page in "$root"/usr/share/man/man*/*.gz; do
    name=$(basename "$page" .gz)
    name=${name%.*}
    if ! LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$work/page.txt" 2>"$work/page.err"; then
      fail "man -l $page failed"
    fi
    [ ! -s "$work/page.err" ] || { fail "man warns about $page:"; cat "$work/page.err" >&2; }
    grep -Eq "^ *$name +- " "$work/page.txt" || fail "$page does not name $name"
  done
else
  echo "note: man is not installed; the manual pages are not rendered"
fi
# The build filled its installed paths into the pages: the hook's page names the hook where the
# package installed it.
for page in "$root"/usr/share/man/man*/*.gz; do
  ! zgrep -qE '@(KELVO_[A-Z_]*|PROJECT_VERSION)@' "$page" || fail "$page keeps a placeholder of the build: $(zgrep -oE '@(KELVO_[A-Z_]*|PROJECT_VERSION)@' "$page" | head -n 1)"
done
zcat "$root/usr/share/man/man8/kelvo-preinst-hook.8.gz" | grep -qF '/usr/libexec/kelvo/kelvo\-preinst\-hook' ||
  fail "the hook's manual page does not name /usr/libexec/kelvo/kelvo-preinst-hook"

# The sample package: four maintainer scripts and a payload script, and a manifest written by
# the installed kelvo-digest.
package=kelvo-sample
tree=$work/$package
mkdir -p "$tree/DEBIAN" "$tree/usr/share/$package"
cat >"$tree/DEBIAN/control" <<EOF
Package: $package
Version: 1.0
Architecture: all
Maintainer: Kelvo tests <kelvo-tests@localhost>
Description: sample package for the installed hook
EOF
scripts=(preinst prerm postinst postrm)
for script in "${scripts[@]}" payload; do
  where=$tree/DEBIAN/$script
  [ "$script" = payload ] && where=$tree/usr/share/$package/tool
  printf '#!/bin/sh\n# %s of %s\nexit 0\n' "$script" "$package" >"$where"
  chmod 755 "$where"
done
"$digest_tool" --package-tree "$tree" || fail "installed kelvo-digest --package-tree failed"
: >"$work/manifest.expected"
for file in "usr/share/$package/tool" "${scripts[@]}"; do
  source_file=$tree/$file
  listed=$file
  case $file in
    usr/*) ;;
    *) source_file=$tree/DEBIAN/$file listed=var/lib/dpkg/info/$package.$file ;;
  esac
  echo "H 40 $(sha1sum "$source_file" | cut -c1-40) R ${#listed} $listed" >>"$work/manifest.expected"
done
diff -u "$work/manifest.expected" "$tree/DEBIAN/digsigsums" || fail "the installed kelvo-digest wrote another manifest"
dpkg-deb --root-owner-group --build "$tree" "$work/$package.deb" >/dev/null

# The installed hook, run by the host as dpkg would, with its debugging lines asked for.
for script in "${scripts[@]}"; do
  request_line "$package" "/var/lib/dpkg/tmp.ci/$script" "$(sha1sum "$tree/DEBIAN/$script" | cut -c1-40)" T
done >"$work/requests.expected"
status=0
DPKG_WRAPPER_DEBUG="" "$source_root/scripts/host-run" --hook "$hook" --peer "$peer" "$work/$package.deb" \
  >"$work/requests" 2>"$work/host.err" || status=$?
[ "$status" -eq 0 ] || fail "host-run with the installed hook: exit status $status"
diff -u "$work/requests.expected" "$work/requests" || fail "the installed hook's requests differ"
{ printf 'Kelvo preinst hook function\n'; printf 'kelvo-preinst-hook: %s: digest from the manifest\n' "${scripts[@]}"; } |
  cmp -s - "$work/host.err" ||
  { fail "the installed hook's standard error is not just its debugging lines:"; cat "$work/host.err" >&2; }
echo "installed hook on $package.deb: exit status $status, requests:"
sed 's/^/  /' "$work/requests"

exit_if_failed
echo "the .deb builds, installs with dpkg into a scratch root, and its hook reports the sample package"
