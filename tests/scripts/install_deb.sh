#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The .deb as a Debian user gets it: built with scripts/build-deb, installed with the real dpkg
# into a scratch root ("dpkg --root", in a temporary directory, so that neither this machine's /
# nor its package database is written), then the INSTALLED hook run through scripts/host-run (in
# a private /var/lib/dpkg), under the installed kelvo-hash-peer, on a sample package with four
# maintainer scripts and a manifest written by the installed kelvo-digest; and the same package
# run through the INSTALLED kelvo-host-run, with --root in a scratch root, and with its own
# defaults in a private namespace where the installed /usr/libexec/kelvo sits at its path. The
# installed documents are the tree's, the README without its parts about the source tree.
# Usage: install_deb.sh BUILD_DIR. Exit 77 when it cannot run here.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib/preamble.bash
source "$(dirname "$0")/lib/preamble.bash"

# What the package must hold, directories aside.
expected_files() {
  cat <<'EOF'
./usr/bin/kelvo-connect
./usr/bin/kelvo-digest
./usr/bin/kelvo-hash-peer
./usr/bin/kelvo-host-run
./usr/bin/kelvo-report
./usr/libexec/kelvo/kelvo-preinst-hook
./usr/libexec/kelvo/private-dpkg
./usr/share/bash-completion/completions/kelvo-connect
./usr/share/bash-completion/completions/kelvo-digest
./usr/share/bash-completion/completions/kelvo-hash-peer
./usr/share/bash-completion/completions/kelvo-host-run
./usr/share/bash-completion/completions/kelvo-report
./usr/share/doc/kelvo/README.md.gz
./usr/share/doc/kelvo/changelog.gz
./usr/share/doc/kelvo/copyright
./usr/share/doc/kelvo/protocol.md.gz
./usr/share/lintian/overrides/kelvo
./usr/share/man/man1/kelvo-connect.1.gz
./usr/share/man/man1/kelvo-digest.1.gz
./usr/share/man/man1/kelvo-hash-peer.1.gz
./usr/share/man/man1/kelvo-host-run.1.gz
./usr/share/man/man1/kelvo-report.1.gz
./usr/share/man/man8/kelvo-preinst-hook.8.gz
EOF
}

# What kelvo-apt must hold: apt's configuration lives there, not in kelvo.
expected_apt_files() {
  cat <<'EOF'
./etc/apt/apt.conf.d/50kelvo
./usr/bin/kelvo-apt-hook
./usr/share/bash-completion/completions/kelvo-apt-hook
./usr/share/doc/kelvo-apt/changelog.gz
./usr/share/doc/kelvo-apt/copyright
./usr/share/lintian/overrides/kelvo-apt
./usr/share/man/man8/kelvo-apt-hook.8.gz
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
# The debhelper addon is a package of its own, beside it.
addon_deb=$(dirname "$deb")/dh-kelvo_$(dpkg-deb --field "$deb" Version)_all.deb
if [ -f "$addon_deb" ]; then
  dpkg-deb --fsys-tarfile "$addon_deb" | tar -t | grep -v '/$' | LC_ALL=C sort >"$work/addon-contents"
  printf '%s\n' ./usr/bin/dh_kelvo_digest ./usr/share/doc/dh-kelvo/changelog.gz \
    ./usr/share/doc/dh-kelvo/copyright ./usr/share/man/man1/dh_kelvo_digest.1.gz \
    ./usr/share/perl5/Debian/Debhelper/Sequence/kelvo.pm | diff -u - "$work/addon-contents" ||
    fail "dh-kelvo's files differ from the install layout"
  [ "$(dpkg-deb --field "$addon_deb" Provides)" = dh-sequence-kelvo ] || fail "dh-kelvo does not provide dh-sequence-kelvo"
else
  fail "no $addon_deb beside the .deb"
fi
apt_deb=$(dirname "$deb")/$(basename "$deb" | sed 's/^kelvo_/kelvo-apt_/')
if [ -f "$apt_deb" ]; then
  dpkg-deb --fsys-tarfile "$apt_deb" | tar -t | grep -v '/$' | LC_ALL=C sort >"$work/apt-contents"
  diff -u <(expected_apt_files) "$work/apt-contents" || fail "kelvo-apt's files differ from the install layout"
  dpkg-deb --info "$apt_deb" conffiles | grep -qx /etc/apt/apt.conf.d/50kelvo ||
    fail "kelvo-apt's apt configuration is no conffile"
  dpkg-deb --field "$apt_deb" Depends | grep -q 'kelvo (= ' || fail "kelvo-apt does not depend on kelvo"
  dpkg-deb --fsys-tarfile "$apt_deb" | tar -xO ./etc/apt/apt.conf.d/50kelvo | grep -qxF \
    'DPkg::Tools::Options::/usr/bin/kelvo-apt-hook::Version "3";' || fail "50kelvo does not ask for version 3"
else
  fail "scripts/build-deb left no $apt_deb"
fi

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
[ ! -e "$root/etc/apt/apt.conf.d/50kelvo" ] || fail "kelvo alone installed apt's configuration"

# kelvo-apt installs beside kelvo with its conffile, and purges without a trace.
if [ -f "$apt_deb" ]; then
  private_dpkg --force-depends -i "$apt_deb" >"$work/dpkg-i-apt.out" 2>&1 ||
    fail "dpkg -i kelvo-apt: $(cat "$work/dpkg-i-apt.out")"
  [ -f "$root/etc/apt/apt.conf.d/50kelvo" ] || fail "kelvo-apt did not install 50kelvo"
  private_dpkg --status kelvo-apt | grep -qx ' /etc/apt/apt.conf.d/50kelvo [0-9a-f]*' ||
    fail "dpkg does not keep 50kelvo as a conffile of kelvo-apt"
  private_dpkg --purge kelvo-apt >"$work/dpkg-purge-apt.out" 2>&1 ||
    fail "dpkg --purge kelvo-apt: $(cat "$work/dpkg-purge-apt.out")"
  [ ! -e "$root/etc/apt/apt.conf.d/50kelvo" ] && [ ! -e "$root/usr/bin/kelvo-apt-hook" ] ||
    fail "dpkg --purge kelvo-apt left its files"
fi

hook=$root/usr/libexec/kelvo/kelvo-preinst-hook
peer=$root/usr/bin/kelvo-hash-peer
digest_tool=$root/usr/bin/kelvo-digest
host_run=$root/usr/bin/kelvo-host-run
private_dpkg=$root/usr/libexec/kelvo/private-dpkg
for program in "$hook" "$peer" "$digest_tool" "$root/usr/bin/kelvo-report" "$host_run" "$private_dpkg"; do
  { [ -f "$program" ] && [ -x "$program" ]; } || fail "$program is not an installed executable"
done
# (Each text is read whole before it is searched: grep -q stops at the first match, and a
# program that is still writing would then end on SIGPIPE.)
for tool in kelvo-digest kelvo-hash-peer kelvo-report kelvo-host-run; do
  help=$("$root/usr/bin/$tool" --help 2>&1) || fail "installed $tool --help failed"
  grep -q "^Usage: $tool" <<<"$help" || fail "installed $tool --help shows no usage"
done
# Every installed program says the package's version the same way.
version=$(dpkg-deb --field "$deb" Version)
version=${version%-*}
for tool in kelvo-digest kelvo-hash-peer kelvo-report kelvo-host-run; do
  got=$("$root/usr/bin/$tool" --version 2>&1) || fail "installed $tool --version failed: $got"
  [ "$got" = "$tool $version" ] || fail "installed $tool --version says '$got', not '$tool $version'"
done

# The installed host and its helper are the tree's scripts, with "#!/bin/bash" first and only
# their settings filled in: the installed paths and the version.
installed_copy() { # INSTALLED SOURCE SETTING=VALUE...: INSTALLED is SOURCE so filled in
  local installed=$1 source=$2 setting edits=(-e '1s|^#!/usr/bin/env bash$|#!/bin/bash|')
  shift 2
  for setting in "$@"; do
    edits+=(-e "s|^${setting%%=*}=\$|${setting%%=*}='${setting#*=}'|")
  done
  sed "${edits[@]}" "$source_root/$source" | diff -u - "$installed" >&2 ||
    fail "$installed is not $source with its settings filled in"
}
installed_copy "$host_run" scripts/host-run installed_hook=/usr/libexec/kelvo/kelvo-preinst-hook \
  installed_peer=/usr/bin/kelvo-hash-peer installed_private_dpkg=/usr/libexec/kelvo/private-dpkg \
  installed_version="$version"
installed_copy "$private_dpkg" scripts/private-dpkg installed_path=/usr/libexec/kelvo/private-dpkg
help=$("$private_dpkg" --help 2>&1) || fail "the installed private-dpkg --help failed"
grep -q '^Usage: /usr/libexec/kelvo/private-dpkg ' <<<"$help" ||
  fail "the installed private-dpkg --help does not name it where it is installed"
help=$("$host_run" --help 2>&1) || fail "the installed kelvo-host-run --help failed"
grep -q 'default: /usr/libexec/kelvo/kelvo-preinst-hook' <<<"$help" ||
  fail "the installed kelvo-host-run --help does not name the installed hook as its default"

# The documents: the protocol as written, the completions as written, and the README without
# its parts about the source tree, naming none of the tree's scripts, tests or build trees.
doc=$root/usr/share/doc/kelvo
zcat "$doc/protocol.md.gz" | cmp -s - "$source_root/doc/protocol.md" ||
  fail "the installed protocol.md.gz is not doc/protocol.md"
for completion in kelvo-digest kelvo-hash-peer kelvo-host-run kelvo-report; do
  cmp -s "$root/usr/share/bash-completion/completions/$completion" "$source_root/completion/$completion" ||
    fail "the installed completion of $completion is not completion/$completion"
done
zcat "$doc/README.md.gz" >"$work/README.md"
if grep -nE 'scripts/|tests/|build/|bench/|source-tree -->' "$work/README.md" >"$work/README.source-tree"; then
  fail "the installed README names what only the source tree has:"
  cat "$work/README.source-tree" >&2
fi
for heading in '# Kelvo preinst hook' '## Installing from the .deb' '## Deployment: running the hook for real' \
  '## The protocol' '## Trust model'; do
  grep -qxF "$heading" "$work/README.md" || fail "the installed README lost its section \"$heading\""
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
zcat "$root/usr/share/man/man1/kelvo-host-run.1.gz" | grep -qF '/usr/libexec/kelvo/private\-dpkg' ||
  fail "the host's manual page does not name /usr/libexec/kelvo/private-dpkg"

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

# The installed kelvo-host-run with --root, in a scratch root of its own: the requests name the
# control files in the root's admin directory.
image=$work/image
mkdir "$image"
for script in "${scripts[@]}"; do
  request_line "$package" "$image/var/lib/dpkg/tmp.ci/$script" "$(sha1sum "$tree/DEBIAN/$script" | cut -c1-40)" T
done >"$work/root-requests.expected"
status=0
"$host_run" --hook "$hook" --peer "$peer" --root "$image" "$work/$package.deb" \
  >"$work/root-requests" 2>"$work/root-host.err" || status=$?
[ "$status" -eq 0 ] || fail "installed kelvo-host-run --root: exit status $status: $(cat "$work/root-host.err")"
[ ! -s "$work/root-host.err" ] || fail "installed kelvo-host-run --root said: $(cat "$work/root-host.err")"
diff -u "$work/root-requests.expected" "$work/root-requests" || fail "installed kelvo-host-run --root: the requests differ"
echo "installed kelvo-host-run --root on $package.deb: exit status $status, requests:"
sed 's/^/  /' "$work/root-requests"

# The installed kelvo-host-run with its own defaults: the hook and helper at their installed
# paths. This machine has no /usr/libexec/kelvo of the package's (nothing is installed here), so
# the installed private-dpkg makes a namespace with a private tmpfs on /usr/libexec and the
# scratch root's /usr/libexec/kelvo is copied there; the host's own namespace, made by that
# helper, is nested in it. Only the hash peer is named, since /usr/bin is this machine's.
# shellcheck disable=SC2016 # expanded by the inner shell
if "$private_dpkg" --tmpfs /usr/libexec -- bash -c 'cp -R --preserve=mode "$1" /usr/libexec/kelvo && shift && exec "$@"' \
  bash "$root/usr/libexec/kelvo" "$host_run" --peer "$peer" "$work/$package.deb" \
  >"$work/default-requests" 2>"$work/default-host.err"; then
  diff -u "$work/requests.expected" "$work/default-requests" ||
    fail "installed kelvo-host-run with its defaults: the requests differ"
  [ ! -s "$work/default-host.err" ] || fail "installed kelvo-host-run with its defaults said: $(cat "$work/default-host.err")"
else
  fail "installed kelvo-host-run with its defaults failed: $(cat "$work/default-host.err")"
fi
# Outside that namespace, the defaults name the installed paths, which this machine does not
# have unless the package is installed here.
if [ ! -e /usr/libexec/kelvo/kelvo-preinst-hook ]; then
  status=0
  "$host_run" --peer "$peer" --root "$image" "$work/$package.deb" >/dev/null 2>"$work/default-host.err" || status=$?
  if [ "$status" -ne 1 ] || ! grep -qF 'no executable hook at /usr/libexec/kelvo/kelvo-preinst-hook' "$work/default-host.err"; then
    fail "installed kelvo-host-run without a hook: exit status $status: $(cat "$work/default-host.err")"
  fi
fi

exit_if_failed
echo "the .deb builds, installs with dpkg into a scratch root, its hook and host report the sample package, and its documents are the installed ones"
