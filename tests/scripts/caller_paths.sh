#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# scripts/demo and scripts/build-deb run from another directory take a relative path as the
# caller means it, from the caller's directory, and never write into the source tree: the demo
# runs the hook on ./PKG.deb, and build-deb's --output ./DIR is made there (here it cannot be, so
# build-deb stops before building and names the caller's path; nor with TMPDIR inside the tree,
# which it refuses). Usage: caller_paths.sh BUILD_DIR.
# Exit 77 when it cannot run here (after the other checks, when the demo cannot have the private
# mount namespace that it runs the hook in).
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib/preamble.bash
source "$(dirname "$0")/lib/preamble.bash"

if [ "${KELVO_CROSS_BUILD:-0}" = 1 ]; then
  skip "the scripts take their paths alike for every architecture; the native build tests them"
fi
need_executable "$hook"
need_tool dpkg-deb unshare sha1sum

# The caller's directory.
make_scratch kelvo-caller
caller=$work
chmod 755 "$caller"

# Names in the source tree that a run must not add (the tree's own build directories aside).
tree_names() { find "$source_root" -mindepth 1 -maxdepth 1 ! -name 'build*' -printf '%f\n' | LC_ALL=C sort; }
tree_before=$(tree_names)

# A package of the caller's, named by a path relative to the caller's directory.
package=kelvo-caller-sample
mkdir -p "$caller/tree/DEBIAN"
cat >"$caller/tree/DEBIAN/control" <<EOF
Package: $package
Version: 1.0
Architecture: all
Maintainer: Kelvo tests <kelvo-tests@localhost>
Description: sample package named by a relative path
EOF
printf '#!/bin/sh\n# preinst of %s\nexit 0\n' "$package" >"$caller/tree/DEBIAN/preinst"
chmod 755 "$caller/tree/DEBIAN/preinst"
dpkg-deb --root-owner-group --build "$caller/tree" "$caller/sample.deb" >/dev/null
digest=$(sha1sum "$caller/tree/DEBIAN/preinst" | cut -c1-40)

# The demo runs the hook through scripts/host-run in a private /var/lib/dpkg: a normal user
# needs a user namespace for it. Without one, the other checks still run and the test skips
# at the end.
no_namespace=
if ! no_namespace=$("$source_root/scripts/private-dpkg" true 2>&1); then
  echo "note: no private mount namespace; scripts/demo ./sample.deb is not checked (why: at the end)"
else
  no_namespace=
  status=0
  (cd "$caller" && KELVO_BUILD_DIR=$build "$source_root/scripts/demo" ./sample.deb) \
    >"$caller/demo.out" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "scripts/demo ./sample.deb from $caller: exit status $status"
  grep -qF "== package $package ($caller/sample.deb)" "$caller/demo.out" ||
    fail "scripts/demo did not run on $caller/sample.deb"
  grep -qF "preinst  flag T, digest $digest" "$caller/demo.out" ||
    fail "scripts/demo did not show the preinst request of $caller/sample.deb"
  [ "$failures" -eq 0 ] || sed 's/^/  demo: /' "$caller/demo.out" >&2
fi

status=0
(cd "$caller" && "$source_root/scripts/demo" ./missing.deb) >"$caller/missing.out" 2>&1 || status=$?
[ "$status" -eq 66 ] || fail "scripts/demo ./missing.deb: exit status $status, expected 66"
grep -qxF "demo: cannot read ./missing.deb" "$caller/missing.out" ||
  fail "scripts/demo ./missing.deb said: $(cat "$caller/missing.out")"

# --output ./blocked/out where ./blocked is a file of the caller's: nothing can be made there.
: >"$caller/blocked"
status=0
(cd "$caller" && "$source_root/scripts/build-deb" --output ./blocked/out) >"$caller/build-deb.out" 2>&1 ||
  status=$?
[ "$status" -eq 1 ] || fail "scripts/build-deb --output ./blocked/out: exit status $status, expected 1"
grep -qF "build-deb: cannot make the output directory $caller/" "$caller/build-deb.out" ||
  fail "scripts/build-deb --output ./blocked/out said: $(cat "$caller/build-deb.out")"

# TMPDIR inside the source tree: the scratch copy would copy itself; build-deb refuses before
# building.
status=0
(cd "$caller" && TMPDIR=$source_root/scripts "$source_root/scripts/build-deb" --output ./out) \
  >"$caller/build-deb-tmpdir.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "scripts/build-deb with TMPDIR in the tree: exit status $status, expected 1"
grep -qF "build-deb: TMPDIR ($source_root/scripts) lies inside the source tree" "$caller/build-deb-tmpdir.out" ||
  fail "scripts/build-deb with TMPDIR in the tree said: $(cat "$caller/build-deb-tmpdir.out")"

[ "$(tree_names)" = "$tree_before" ] ||
  fail "the source tree gained: $(comm -13 <(echo "$tree_before") <(tree_names) | tr '\n' ' ')"

exit_if_failed
[ -z "$no_namespace" ] ||
  skip "the other checks passed; scripts/demo ./sample.deb needs a private mount namespace: $no_namespace"
echo "scripts/demo and scripts/build-deb took ./ from the caller's directory ($caller)"
