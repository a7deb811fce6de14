#!/usr/bin/perl
# SPDX-License-Identifier: GPL-2.0-or-later
# The debhelper sequence addon of "Build-Depends: dh-sequence-kelvo": every binary package gets
# its digsigsums manifest from dh_kelvo_digest.

use strict;
use warnings;
use Debian::Debhelper::Dh_Lib;

# After dh_gencontrol, the last command but dh_md5sums to touch the tree, so the tree is final;
# before dh_md5sums, so that the lintian override the command installs is listed in
# DEBIAN/md5sums (the manifest leaves DEBIAN/md5sums out: it is no maintainer script).
insert_before('dh_md5sums', 'dh_kelvo_digest');

1;
