// SPDX-License-Identifier: GPL-2.0-or-later
// Package names as dpkg's info database files them, and the packages a run is asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkgdb/admin_dir.h"
#include "pkgdb/status.h"

namespace kelvo {

// As dpkg-query does: a name without an architecture that names no files of its own in
// ADMIN_DIR/info stands for the one NAME:ARCH there that has a file list, if there is exactly
// one. Any other name is returned unchanged. The info directory and its files are looked at
// where place_of_admin_file puts them: inside the root root_fd when the admin directory lies in
// it.
std::string resolve_package_name(const char* admin_dir, const char* name);
std::string resolve_package_name_in(const dpkg_location& where, int root_fd, const char* name);

// A name that dpkg accepts for a package (what dpkg-deb --build accepts), so that it names files
// inside ADMIN_DIR/info and nowhere else: lowercase letters, digits, "+", "-" and ".", the first
// a letter or digit (one alone is a name); then optionally ":" and an architecture of lowercase
// letters, digits and "-".
bool is_valid_package_name(std::string_view name);

// Whether a package's name was taken: refused when dpkg would refuse it (nothing is read for it).
enum class asked_name : std::uint8_t { accepted, refused };

// One package of a run, in the order asked: the name it was asked by (or that the status
// database shows), the name of its files in ADMIN_DIR/info, which its requests carry (empty when
// refused), and its Conffiles field ("" for none) when the status database was read for the run.
struct asked_package {
  std::string given;
  asked_name name = asked_name::accepted;
  std::string info_name;
  std::optional<std::string> conffiles;
};

// The packages that names stand for, as dpkg-query finds them: a name itself when it names files
// in ADMIN_DIR/info; else the info name of the package that the status database shows as name,
// or has as NAME:ARCH (a package of a foreign architecture that is not "Multi-Arch: same" is
// shown as foo:i386 and files its lists as foo.list); else what resolve_package_name_in gives.
// The status database is read at most once, inside root_fd as read_installed_packages_in reads
// it, and only when a name names no files of its own; when it was read, every accepted package
// carries its conffiles from it, so that nothing needs to read it again.
std::vector<asked_package> ask_for_packages(const dpkg_location& where, int root_fd,
                                            const std::vector<std::string>& names);

// Every package that the status database shows with files on the machine, in dpkg-query's order,
// named as it shows them, each with its conffiles. 0, or what read_installed_packages_in gives
// when the status file cannot be read (packages is then empty).
int ask_for_installed_packages(const dpkg_location& where, int root_fd,
                               std::vector<asked_package>& packages);

}  // namespace kelvo
