// SPDX-License-Identifier: GPL-2.0-or-later
// Where dpkg keeps its database (the admin directory) and the root of the installed system that
// it describes, chosen once from the options and the environment; the maintainer scripts it
// keeps there; and the one builder of the paths of dpkg's files under them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/ownership.h"

namespace kelvo {

inline constexpr char default_admin_dir[] = "/var/lib/dpkg";

// The admin directory and the root whose files it lists. root is "" for the running system;
// otherwise a directory path with no trailing "/", prefixed to every path that the database
// names (a chroot, or an image being built). resolved_root, when set, is what root resolves to
// (its symbolic links followed), for telling whether a path lies in it.
struct dpkg_location {
  const char* admin_dir;
  const char* root;
  const char* resolved_root = nullptr;
};

// Where a part of the location came from, for a message that names it.
enum class location_source : std::uint8_t { built_in, environment, option };

// The location of one run and the strings it had to build, which it owns.
struct chosen_location {
  dpkg_location where{default_admin_dir, ""};
  location_source admin_dir_from = location_source::built_in;
  location_source root_from = location_source::built_in;
  bool admin_dir_from_root = false;  // ROOT/var/lib/dpkg, for want of an admin directory
  heap_text admin_dir_text;
  heap_text root_text;
  heap_text resolved_root_text;
};

enum class location_status : std::uint8_t { chosen, no_memory };

// What dpkg's environment says of the location: DPKG_ROOT and DPKG_ADMINDIR, each none when it
// is unset or empty. The caller reads them (pkgdb/original_interface.h's
// dpkg_environment_of_process, for the front ends).
struct dpkg_environment {
  const char* root = nullptr;
  const char* admin_dir = nullptr;
};

// As dpkg and dpkg-query choose: the root is root_option, else the environment's DPKG_ROOT, else
// the running system (a root of "/" is the running system too); the admin directory is
// admindir_option, else, when no root option was given, the environment's DPKG_ADMINDIR, else
// ROOT/var/lib/dpkg. Each is spelt one way, however it was given (base/path.h's normal_path:
// absolute, without "." components or doubled or trailing slashes), so that the same file always
// gets the same name; a value that is so already is used where it stands, neither copied nor
// changed.
location_status choose_dpkg_location(const char* admindir_option, const char* root_option,
                                     const dpkg_environment& environment,
                                     chosen_location& chosen) noexcept;

// ---- The maintainer scripts: those dpkg unpacks into ADMIN_DIR/tmp.ci with a package's new
// control files and keeps in ADMIN_DIR/info once it is installed.

enum class maintainer_script : std::uint8_t { preinst, prerm, postinst, postrm };

// The four in the order in which the hook reports the new ones (prerm before postinst).
inline constexpr maintainer_script unpacked_script_order[] = {
    maintainer_script::preinst, maintainer_script::prerm, maintainer_script::postinst,
    maintainer_script::postrm};
// The four in the order in which a package's report appends the installed ones to its files.
inline constexpr maintainer_script installed_script_order[] = {
    maintainer_script::preinst, maintainer_script::postinst, maintainer_script::prerm,
    maintainer_script::postrm};

// "preinst", "prerm", "postinst" or "postrm".
const char* script_name(maintainer_script script) noexcept;

// ---- The paths of dpkg's files, each in a block of its own (empty when memory is exhausted).

// ADMIN_DIR/NAME: a file of dpkg's own ("diversions", "status").
heap_text admin_file_path(const char* admin_dir, const char* name) noexcept;

// ADMIN_DIR/info/PACKAGE.WHAT: a file of the info database ("list", "md5sums", "preinst").
heap_text info_file_path(const char* admin_dir, const char* package, const char* what) noexcept;
// The same written into out, which holds info_file_path_size bytes, for a caller that keeps the
// path inside a block of its own.
std::size_t info_file_path_size(const char* admin_dir, const char* package,
                                const char* what) noexcept;
void write_info_file_path(char* out, const char* admin_dir, const char* package,
                          const char* what) noexcept;

// ADMIN_DIR/tmp.ci/NAME: a control file of the package being unpacked ("digsigsums",
// "preinst").
heap_text unpacked_file_path(const char* admin_dir, const char* name) noexcept;

// var/lib/dpkg/info/PACKAGE.SCRIPT: how a package's manifest names one of its maintainer
// scripts, relative to the root, where dpkg installs it on the running system.
heap_text manifest_script_path(const char* package, const char* script) noexcept;

// ROOT followed by path (with a "/" between them when path has none): where a path of the
// installed system is read. With no root, path itself.
heap_text path_under_root(const dpkg_location& where, const char* path) noexcept;

// A path that was read under the admin directory as the installed system names it: without the
// root in front when the admin directory lies under the root, else unchanged.
const char* path_seen_in_root(const dpkg_location& where, const char* path) noexcept;

// Where a file that was named under the admin directory is opened: inside the root when the
// admin directory lies in it (path as path_seen_in_root gives it, in root_fd: dpkg runs the
// scripts chrooted there, and a link in the image's database leads to a file of the image),
// else path as it is, with no root (-1). Not at all (false) when it lies in a root that could
// not be opened (root_fd below 0): nothing there can be read.
struct file_place {
  int root_fd;
  const char* path;
};
bool place_of_admin_file(const dpkg_location& where, int root_fd, const char* path,
                         file_place& place) noexcept;

}  // namespace kelvo
