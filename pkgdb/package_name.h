// SPDX-License-Identifier: GPL-2.0-or-later
// Package names as dpkg's info database files them.
#pragma once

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

// The name of the files in ADMIN_DIR/info of the package that name stands for, as dpkg-query
// finds it: name itself when it names files there; else the info name of the package that the
// status database shows as name, or has as NAME:ARCH (a package of a foreign architecture that
// is not "Multi-Arch: same" is shown as foo:i386 and files its lists as foo.list); else what
// resolve_package_name_in gives. installed is the status database's list (installed_packages_*),
// read by the caller when it is needed: load_installed is called at most once, and only when
// name names no files of its own.
using installed_loader = const std::vector<installed_package>& (*)(void* context);
std::string info_name_of(const dpkg_location& where, int root_fd, const char* name,
                         installed_loader load_installed, void* context);

}  // namespace kelvo
