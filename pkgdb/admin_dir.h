// SPDX-License-Identifier: GPL-2.0-or-later
// Where dpkg keeps its database (the admin directory) and the root of the installed system that
// it describes, and the one builder of the paths of dpkg's files under them.
#pragma once

#include <initializer_list>

#include "base/ownership.h"

namespace kelvo {

inline constexpr char default_admin_dir[] = "/var/lib/dpkg";

// The admin directory and the root whose files it lists. root is "" for the running system;
// otherwise a directory path with no trailing "/", prefixed to every path that the database
// names (a chroot, or an image being built).
struct dpkg_location {
  const char* admin_dir;
  const char* root;
};

// DPKG_ADMINDIR when it is set and not empty, else /var/lib/dpkg. Used where it stands: the
// environment is neither copied nor changed.
const char* admin_dir_from_environment() noexcept;

// The admin directory from the environment, for the running system.
dpkg_location dpkg_location_from_environment() noexcept;

// True when path names a directory (a symbolic link to one counts).
bool is_directory(const char* path) noexcept;

// The parts one after another, in one block from the heap; empty when memory is exhausted.
heap_text concat_path(std::initializer_list<const char*> parts) noexcept;

// ADMIN_DIR/NAME: a file of dpkg's own ("diversions", "status", "tmp.ci/digsigsums").
heap_text admin_file_path(const char* admin_dir, const char* name) noexcept;

// ADMIN_DIR/info/PACKAGE.WHAT: a file of the info database ("list", "md5sums", "preinst").
heap_text info_file_path(const char* admin_dir, const char* package, const char* what) noexcept;

// ROOT followed by path (with a "/" between them when path has none): where a path of the
// installed system is read. With no root, path itself.
heap_text path_under_root(const dpkg_location& where, const char* path) noexcept;

// A path that was read under the admin directory as the installed system names it: without the
// root in front when the admin directory lies under the root, else unchanged.
const char* path_seen_in_root(const dpkg_location& where, const char* path) noexcept;

}  // namespace kelvo
