// SPDX-License-Identifier: GPL-2.0-or-later
// What dpkg keeps of an installed package's files, as a report of them reads it: the names of
// its files in ADMIN_DIR/info, the order in which its sources give the list of its files, which
// of its conffiles are its files still, how its manifest names its own maintainer scripts, and
// where a package build tree keeps its control file and its name.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkgdb/admin_dir.h"
#include "pkgdb/listed_paths.h"
#include "pkgdb/status.h"

namespace kelvo {

// The name of a package's manifest, ADMIN_DIR/info/PACKAGE.digsigsums once it is installed,
// ADMIN_DIR/tmp.ci/digsigsums while it is unpacked, DIR/DEBIAN/digsigsums in its build tree.
inline constexpr const char* manifest_file_name = "digsigsums";

// A source of the list of a package's files, ADMIN_DIR/info/PACKAGE.NAME.
enum class package_source : std::uint8_t {
  manifest,   // its manifest: the files with their declared digests
  md5sums,    // its md5sums list, which leaves its conffiles out
  file_list,  // its file list, which holds them
};

// Where the manifest is not there, the lists that stand in for it, in the order they are tried:
// the first that is there gives the package's files.
inline constexpr package_source listed_sources[] = {package_source::md5sums,
                                                    package_source::file_list};

// "digsigsums", "md5sums" or "list".
const char* info_file_name(package_source source) noexcept;
// How the source's lines give paths (the manifest's lines are the manifest scanner's).
listed_layout layout_of(package_source source) noexcept;
// Whether the source leaves the package's conffiles out, so that they come from its status.
bool leaves_out_conffiles(package_source source) noexcept;

// Whether one of a package's conffiles is a file of the package still.
enum class conffile_standing : std::uint8_t {
  current,             // it is
  obsolete,            // the package no longer ships it
  removed_on_upgrade,  // dpkg removes it at the next upgrade
};
conffile_standing standing_of(const conffile& entry) noexcept;

// The maintainer script that a manifest's path names as one of the package's own,
// var/lib/dpkg/info/NAME.SCRIPT: NAME its info name, or that name without its architecture (the
// name the package was built under, which a Multi-Arch: same package's manifest carries); none
// for any other path.
const maintainer_script* own_script_named(std::string_view path,
                                          std::string_view info_name) noexcept;

// A path of the file list as dpkg files it, to be held against a manifest's path: without its
// leading "/" and "./" (dpkg_path_tail), and without the "/" that ends a directory's line.
std::string_view filed_path(std::string_view listed) noexcept;

// Whether a manifest's path (relative to the root) is spelt as dpkg files a path: no empty
// component (a leading, doubled or trailing "/"), no "." and no "..". Only a path so spelt can be
// a file of the package's.
bool is_plain_path(std::string_view path) noexcept;

// A package build tree: its control area DIR/DEBIAN, which holds the control file, whose
// Package field names the package.
inline constexpr const char* build_control_area = "DEBIAN";
inline constexpr const char* control_file_name = "control";
inline constexpr const char* package_field_name = "Package";

}  // namespace kelvo
