#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The debhelper addon as a package maintainer uses it, from the source tree: the sample source
# package examples/hello-kelvo ("Build-Depends: dh-sequence-kelvo") built with
# "dpkg-buildpackage -us -uc -b" in a scratch copy, with the addon's source on PERL5LIB and
# dh_kelvo_digest and the build's kelvo-digest first on PATH (nothing is installed). Then: the
# manifest in the .deb is the one kelvo-digest writes for the package's own tree, the package
# without executable content has none, lintian --fail-on warning passes because of the override
# that the addon installs, and the hook, run on the .deb through scripts/host-run under the hash
# peer, sends the digest that the manifest declares. Usage: debhelper_addon.sh BUILD_DIR.
# Exit 77 when it cannot run here.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib/preamble.bash
source "$(dirname "$0")/lib/preamble.bash"

need_executable "$digest_tool" "$hook" "$hash_peer"
command -v dpkg-buildpackage >/dev/null || skip "dpkg-buildpackage is missing (Debian's dpkg-dev)"
command -v dh >/dev/null || skip "dh is missing (Debian's debhelper)"
command -v lintian >/dev/null || skip "lintian is missing"
need_tool dpkg-deb sha1sum
if [ "${KELVO_CROSS_BUILD:-0}" = 1 ]; then
  skip "dpkg-buildpackage runs this build's kelvo-digest on this machine; the native build tests it"
fi

# host-run puts the preamble's $exec_wrapper in front of the peer and hook itself (--wrapper).
wrapper=()
[ ${#exec_wrapper[@]} -eq 0 ] || wrapper=(--wrapper "${exec_wrapper[*]}")

make_scratch kelvo-debhelper-addon
package=hello-kelvo
src=$work/src/$package
mkdir -p "$work/src"
cp -R "$source_root/examples/$package" "$src"

# The addon from the source tree: dh finds the sequence in PERL5LIB and runs dh_kelvo_digest
# from PATH, which runs the build's kelvo-digest (through $exec_wrapper, when there is one, by a
# kelvo-digest of the test's own). -d: dpkg-checkbuilddeps would look for the package
# dh-sequence-kelvo, which is not installed.
tool_dir=$build/tools
if [ ${#exec_wrapper[@]} -gt 0 ]; then
  tool_dir=$work/bin
  mkdir "$tool_dir"
  { printf '#!/bin/sh\nexec'; printf ' %q' "${exec_wrapper[@]}" "$digest_tool"; printf ' "$@"\n'; } >"$tool_dir/kelvo-digest"
  chmod 755 "$tool_dir/kelvo-digest"
fi
addon_env=(env "PERL5LIB=$source_root/debhelper${PERL5LIB:+:$PERL5LIB}"
  "PATH=$source_root/debhelper:$tool_dir:$PATH")
if ! (cd "$src" && "${addon_env[@]}" dpkg-buildpackage -us -uc -b -d) >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  echo "FAIL: dpkg-buildpackage of the sample" >&2
  exit 1
fi
# Its place in the sequence: after dh_gencontrol, before dh_md5sums.
sequence=$(sed -n 's/^ *\(dh_gencontrol\|dh_kelvo_digest\|dh_md5sums\|dh_builddeb\)$/\1/p' "$work/build.log" | tr '\n' ' ')
[ "$sequence" = "dh_gencontrol dh_kelvo_digest dh_md5sums dh_builddeb " ] ||
  fail "dh ran the commands in the order: $sequence"

deb=$work/src/${package}_1.0_all.deb
doc_deb=$work/src/$package-doc_1.0_all.deb
for file in "$deb" "$doc_deb"; do
  [ -f "$file" ] || { echo "FAIL: no $file" >&2; cat "$work/build.log" >&2; exit 1; }
done

# The manifest the .deb carries is what kelvo-digest writes for the package's own tree, and
# declares the script and the postinst by their sha1sum.
dpkg-deb --raw-extract "$deb" "$work/tree"
mv "$work/tree/DEBIAN/digsigsums" "$work/shipped"
${exec_wrapper[@]+"${exec_wrapper[@]}"} "$digest_tool" --package-tree "$work/tree" || fail "kelvo-digest --package-tree on the unpacked .deb"
cmp -s "$work/shipped" "$work/tree/DEBIAN/digsigsums" ||
  { fail "the shipped manifest is not kelvo-digest's for the tree"; diff -u "$work/tree/DEBIAN/digsigsums" "$work/shipped" >&2 || true; }
script_digest=$(sha1sum <"$work/tree/usr/bin/$package" | cut -c1-40)
postinst_digest=$(sha1sum <"$work/tree/DEBIAN/postinst" | cut -c1-40)
info=var/lib/dpkg/info/$package.postinst
printf 'H 40 %s R %d %s\nH 40 %s R %d %s\n' "$script_digest" $((${#package} + 8)) "usr/bin/$package" \
  "$postinst_digest" ${#info} "$info" | cmp -s - "$work/shipped" ||
  { fail "the manifest does not declare the script and the postinst:"; cat "$work/shipped" >&2; }
# The lintian override goes with the manifest, and dh_md5sums listed it.
override=usr/share/lintian/overrides/$package
grep -qxF 'unknown-control-file [digsigsums]' "$work/tree/$override" || fail "no override in $override"
grep -qE "^[0-9a-f]{32}  $override\$" "$work/tree/DEBIAN/md5sums" || fail "DEBIAN/md5sums does not list $override"

# Nothing of the doc package has a digest: no manifest, no override.
dpkg-deb --ctrl-tarfile "$doc_deb" | tar -t >"$work/doc-control"
! grep -q digsigsums "$work/doc-control" || fail "the doc package carries a manifest"
! dpkg-deb --contents "$doc_deb" | grep -q 'lintian/overrides' || fail "the doc package carries an override"

# lintian passes on the build, and the override is what makes it pass.
changes=$work/src/${package}_1.0_$(dpkg-architecture -qDEB_HOST_ARCH).changes
if ! lintian --fail-on warning --display-info "$changes" >"$work/lintian.out" 2>&1; then
  fail "lintian --fail-on warning:"
  cat "$work/lintian.out" >&2
fi
lintian --no-override "$deb" >"$work/lintian-bare.out" 2>&1 || true
grep -qF "W: $package: unknown-control-file [digsigsums]" "$work/lintian-bare.out" ||
  { fail "without overrides lintian does not warn of the manifest:"; cat "$work/lintian-bare.out" >&2; }

# The command alone, as debhelper's own: -p/-N pick the packages, --no-act runs nothing, and a
# second run adds no second override.
run_command() { (cd "$src" && "${addon_env[@]}" DH_VERBOSE=1 dh_kelvo_digest "$@"); }
got=$(run_command --no-act -N"$package") || fail "dh_kelvo_digest --no-act -N$package failed"
[ "$got" = "$(printf '\tkelvo-digest --no-empty --package-tree debian/%s --package %s' "$package-doc" "$package-doc")" ] ||
  fail "dh_kelvo_digest --no-act -N$package said: $got"
rm "$src/debian/$package/DEBIAN/digsigsums"
run_command --no-act -p"$package" >/dev/null || fail "dh_kelvo_digest --no-act -p$package failed"
[ ! -e "$src/debian/$package/DEBIAN/digsigsums" ] || fail "dh_kelvo_digest --no-act wrote a manifest"
run_command -p"$package" >/dev/null || fail "dh_kelvo_digest -p$package failed"
cmp -s "$work/shipped" "$src/debian/$package/DEBIAN/digsigsums" || fail "dh_kelvo_digest -p$package wrote another manifest"
[ "$(grep -c 'unknown-control-file' "$src/debian/$package/$override")" = 1 ] ||
  fail "a second run added a second override: $(cat "$src/debian/$package/$override")"

# A tree that kelvo-digest refuses fails the command and leaves no manifest.
mkdir "$src/debian/$package/usr/share/a
b"
if run_command -p"$package" >"$work/refused.out" 2>&1; then
  fail "dh_kelvo_digest accepted a tree with a newline in a name"
fi
[ ! -e "$src/debian/$package/DEBIAN/digsigsums" ] || fail "a refused tree kept its manifest"

# The hook on the .deb, through the host under the hash peer: the digest the manifest declares,
# and the hook says that it took it from there.
root=$work/root
mkdir "$root"
request_line "$package" "$root/var/lib/dpkg/tmp.ci/postinst" "$postinst_digest" T >"$work/requests.expected"
status=0
DPKG_WRAPPER_DEBUG="" "$source_root/scripts/host-run" --build-dir "$build" ${wrapper[@]+"${wrapper[@]}"} \
  --root "$root" "$deb" >"$work/requests" 2>"$work/host.err" || status=$?
[ "$status" -eq 0 ] || fail "host-run: exit status $status: $(cat "$work/host.err")"
diff -u "$work/requests.expected" "$work/requests" >&2 || fail "host-run: the requests differ"
grep -qxF 'kelvo-preinst-hook: postinst: digest from the manifest' "$work/host.err" ||
  { fail "the hook did not take the postinst's digest from the manifest:"; cat "$work/host.err" >&2; }
echo "host-run on $(basename "$deb"): exit status $status, requests:"
sed 's/^/  /' "$work/requests"

exit_if_failed
echo "the sample builds through the addon with its manifest and override, passes lintian, and its hook reports the declared digest"
