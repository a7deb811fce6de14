// Package names as dpkg's info database files them.
#pragma once

#include <string>

namespace kelvo {

// As dpkg-query does: a name without an architecture that names no files of its own in
// ADMIN_DIR/info stands for the one NAME:ARCH there that has a file list, if there is exactly
// one. Any other name is returned unchanged.
std::string resolve_package_name(const char* admin_dir, const char* name);

}  // namespace kelvo
