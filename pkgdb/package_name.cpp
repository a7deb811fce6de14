// SPDX-License-Identifier: GPL-2.0-or-later
#include "pkgdb/package_name.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "pkgdb/admin_dir.h"

namespace kelvo {
namespace {

// Checks package names and maps them to the name their files carry in the info directory. The
// lookups first probe for files under the name as given; info_name_of then searches the installed
// list and falls back on resolve_package_name, which scans the directory. Neither lookup reports
// an error: a name that cannot be resolved comes back unchanged.
bool names_info_files(const char* admin_dir, const char* name) {
  for (const char* what : {"digsigsums", "md5sums", "list"}) {
    const heap_text path = info_file_path(admin_dir, name, what);
    struct stat status {};
    if (path && ::stat(path.get(), &status) == 0) {
      return true;
    }
  }
  return false;
}

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_valid_package_name(std::string_view name) {
  // Splits at the first colon, so the second one in "foo:i386:x" lands in the architecture and is
  // refused there.
  const std::size_t colon = name.find(':');
  const std::string_view package = name.substr(0, colon);
  if (package.empty() || !is_lower_or_digit(package.front())) {
    return false;
  }
  for (char c : package) {
    if (!is_lower_or_digit(c) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  if (colon == std::string_view::npos) {
    return true;
  }
  const std::string_view architecture = name.substr(colon + 1);
  return !architecture.empty() && std::all_of(architecture.begin(), architecture.end(), [](char c) {
    return is_lower_or_digit(c) || c == '-';
  });
}

std::string info_name_of(const char* admin_dir, const char* name, installed_loader load_installed,
                         void* context) {
  if (names_info_files(admin_dir, name)) {
    return name;
  }
  const std::string_view given = name;
  const std::size_t colon = given.find(':');
  // The loader runs once, as the range of this loop; the vector it refers to must outlive the
  // loop. The first match wins.
  for (const installed_package& package : load_installed(context)) {
    if (package.shown == given ||
        (colon != std::string_view::npos && package.name == given.substr(0, colon) &&
         package.architecture == given.substr(colon + 1))) {
      return package.info_name;
    }
  }
  return resolve_package_name(admin_dir, name);
}

std::string resolve_package_name(const char* admin_dir, const char* name) {
  if (std::strchr(name, ':') != nullptr) {
    return name;
  }
  if (names_info_files(admin_dir, name)) {
    return name;
  }
  const heap_text info_dir = admin_file_path(admin_dir, "info");
  DIR* const dir = info_dir ? ::opendir(info_dir.get()) : nullptr;
  if (dir == nullptr) {
    return name;
  }
  const std::string prefix = std::string(name) + ":";
  constexpr std::string_view list_suffix = ".list";
  std::string found;
  int matches = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view file = entry->d_name;
    if (!file.starts_with(prefix) || !file.ends_with(list_suffix)) {
      continue;
    }
    // The prefix ends in ":", which the suffix lacks, so the two cannot overlap and the
    // subtraction cannot wrap: "foo:amd64.list" gives 14 - 4 - 5 = 5 characters.
    const std::string_view arch =
        file.substr(prefix.size(), file.size() - prefix.size() - list_suffix.size());
    if (arch.empty() || arch.find_first_of(":./") != std::string_view::npos) {
      continue;
    }
    ++matches;
    found.assign(file.substr(0, file.size() - list_suffix.size()));
  }
  ::closedir(dir);
  // With several matches, found would depend on the directory's order, so the name stays
  // unqualified.
  return matches == 1 ? found : std::string(name);
}

}  // namespace kelvo
