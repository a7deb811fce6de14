// SPDX-License-Identifier: GPL-2.0-or-later
#include "pkgdb/admin_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace kelvo {

const char* admin_dir_from_environment() noexcept {
  const char* const value = std::getenv("DPKG_ADMINDIR");
  return value != nullptr && *value != '\0' ? value : default_admin_dir;
}

dpkg_location dpkg_location_from_environment() noexcept {
  return dpkg_location{admin_dir_from_environment(), ""};
}

bool is_directory(const char* path) noexcept {
  struct stat status {};
  return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

heap_text concat_path(std::initializer_list<const char*> parts) noexcept {
  std::size_t size = 1;
  for (const char* part : parts) {
    size += std::strlen(part);
  }
  heap_text path = heap_alloc_text(size);
  if (!path) {
    return path;
  }
  char* at = path.get();
  for (const char* part : parts) {
    const std::size_t length = std::strlen(part);
    std::memcpy(at, part, length);
    at += length;
  }
  *at = '\0';
  return path;
}

heap_text admin_file_path(const char* admin_dir, const char* name) noexcept {
  return concat_path({admin_dir, "/", name});
}

heap_text info_file_path(const char* admin_dir, const char* package, const char* what) noexcept {
  return concat_path({admin_dir, "/info/", package, ".", what});
}

heap_text path_under_root(const dpkg_location& where, const char* path) noexcept {
  // A path without its leading "/" is still a path of the installed system, not a sibling of
  // the root that shares its name as a prefix.
  const bool needs_separator = where.root[0] != '\0' && path[0] != '/';
  return concat_path({where.root, needs_separator ? "/" : "", path});
}

const char* path_seen_in_root(const dpkg_location& where, const char* path) noexcept {
  const std::size_t root_length = std::strlen(where.root);
  if (root_length == 0 || std::strncmp(path, where.root, root_length) != 0 ||
      path[root_length] != '/') {
    return path;
  }
  return path + root_length;
}

}  // namespace kelvo
