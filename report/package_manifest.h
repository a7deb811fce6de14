// SPDX-License-Identifier: GPL-2.0-or-later
// The digsigsums manifest of a package build tree, as a package builder writes it before
// dpkg-deb --build: DIR/DEBIAN/digsigsums, one line (that of print_digest_line) for every
// regular file outside DIR/DEBIAN that has a digest, by path relative to DIR in byte order, then
// one for each maintainer script in DIR/DEBIAN (preinst, prerm, postinst, postrm) under its
// installed name var/lib/dpkg/info/PACKAGE.SCRIPT, so that the hook reads back exactly the
// digests that it would compute.
#pragma once

#include <cstdint>

#include "digest/file_digest.h"

namespace kelvo {

// What the writer met, for its caller to say.
enum class tree_problem : std::uint8_t {
  cannot_read,            // a directory of the tree (the tree itself, its control area); error
  control_area_is_link,   // DIR/DEBIAN is a symbolic link: the control area must be in the tree
  cannot_read_control,    // DIR/DEBIAN/control (ELOOP: a symbolic link, which is not followed)
  no_package_field,       // DIR/DEBIAN/control names no package
  invalid_package_name,   // a name that dpkg refuses (is_valid_package_name); path: the name
  cannot_examine,         // the status of a name in the tree; error
  newline_in_name,        // a name that a manifest line cannot hold (each such name, in order)
  cannot_hash,            // a file that could not be digested; verdict (cannot_open: error)
  script_without_digest,  // a warning: a maintainer script that the hook will not report
  no_memory,              // for the manifest's text
  cannot_write,           // the manifest itself; error
  stale_removed,          // an earlier manifest, removed since no new one replaces it
  cannot_remove_stale,    // that earlier manifest could not be removed; error
};

struct tree_event {
  tree_problem problem;
  const char* path;        // the path met, as the tree was named
  int error;               // errno, where the problem has one
  digest_verdict verdict;  // cannot_hash, script_without_digest
};

using tree_listener = void (*)(void* context, const tree_event& event);

enum tree_manifest_status : int {
  tree_manifest_written = 0,  // warnings included
  tree_manifest_not_written = 1,
  tree_manifest_left_out = 2,  // nothing has a digest and none_when_empty was asked for
};

// What a tree in which nothing has a digest gets: an empty manifest, or none.
enum class empty_tree : std::uint8_t { empty_manifest, none_when_empty };

// Writes DIR/DEBIAN/digsigsums for the tree at dir, package being the name in the scripts' paths
// (none: the Package field of DIR/DEBIAN/control), which must be one that dpkg accepts. No
// symbolic link is followed, and every file is opened inside the tree as it was walked; a tree
// with a name that holds a newline, or a file that could not be digested, gets no manifest. The
// manifest replaces the old one whole (base/atomic_file.h), mode 0644; once the control area is
// open, a run that writes none removes the old one, so that a builder who misses the status
// cannot pack a manifest of an earlier tree (only a process killed outright leaves it). Every
// problem is heard of by listen.
tree_manifest_status write_tree_manifest(const char* dir, const char* package, empty_tree empty,
                                         tree_listener listen, void* context);

}  // namespace kelvo
