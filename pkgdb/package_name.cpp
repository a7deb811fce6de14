// SPDX-License-Identifier: GPL-2.0-or-later
#include "pkgdb/package_name.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/descriptor_io.h"
#include "base/open_file.h"
#include "base/ownership.h"
#include "pkgdb/whole_file.h"

namespace kelvo {
namespace {

// Turns the package names a caller asks for into the names their files carry in the admin
// directory, and collects their Conffiles on the way. A name is first checked for its spelling,
// then looked for among the info files, then in the status database, and last in a listing of the
// info directory. One cache per request holds the database, so however many names need it, it is
// read at most once. Listing all installed packages takes the other route: it reads the database
// directly and needs no search.
bool names_info_files(const dpkg_location& where, int root_fd, const char* name) {
  for (const char* what : {"digsigsums", "md5sums", "list"}) {
    const heap_text path = info_file_path(where.admin_dir, name, what);
    file_place place{};
    struct stat status {};
    if (path && place_of_admin_file(where, root_fd, path.get(), place) &&
        stat_in_root(place.root_fd, place.path, status)) {
      return true;
    }
  }
  return false;
}

// ADMIN_DIR/info open for listing where place_of_admin_file puts it; none when it cannot be.
DIR* open_info_directory(const dpkg_location& where, int root_fd) {
  const heap_text info_dir = admin_file_path(where.admin_dir, "info");
  file_place place{};
  if (!info_dir || !place_of_admin_file(where, root_fd, info_dir.get(), place)) {
    return nullptr;
  }
  file_descriptor directory(open_directory(place.root_fd, place.path));
  // Until fdopendir succeeds the descriptor still belongs to directory, which closes it on return;
  // releasing it earlier would leak it on failure, and not releasing it would close it twice.
  DIR* const listing = directory ? ::fdopendir(directory.get()) : nullptr;
  if (listing != nullptr) {
    (void)directory.release();  // the listing owns it now
  }
  return listing;
}

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The status database's packages, read when a name first needs them.
struct installed_cache {
  // A reference, so the cache must not outlive the caller's location.
  const dpkg_location& where;
  int root_fd;
  bool loaded = false;
  int read = 0;
  std::vector<installed_package> packages;

  const std::vector<installed_package>& get() {
    if (!loaded) {
      read = read_installed_packages_in(where, root_fd, packages);
      // Set whatever the read returned, so a failed read is not tried again for the next name.
      loaded = true;
    }
    return packages;
  }
  // What a read that was made gives the pipeline: the database as it was read, or nothing
  // (not read, or read with a fault that the pipeline's own read is to meet and say).
  bool usable() const { return loaded && (read == 0 || read == read_cannot_open); }
};

std::string info_name_of(const dpkg_location& where, int root_fd, const char* name,
                         installed_cache& installed) {
  // Checked before the database, so a name whose files are there under that very name costs no
  // status read.
  if (names_info_files(where, root_fd, name)) {
    return name;
  }
  const std::string_view given = name;
  const std::size_t colon = given.find(':');
  for (const installed_package& package : installed.get()) {
    // The second test splits the given name: "foo:amd64" finds the entry with name "foo" and
    // architecture "amd64" even where that entry is shown as plain "foo".
    if (package.shown == given ||
        (colon != std::string_view::npos && package.name == given.substr(0, colon) &&
         package.architecture == given.substr(colon + 1))) {
      return package.info_name;
    }
  }
  return resolve_package_name_in(where, root_fd, name);
}

// The Conffiles field of the package filed as info_name: that of its first paragraph that has
// one, "" when none has.
std::string conffiles_of(const std::vector<installed_package>& packages,
                         const std::string& info_name) {
  for (const installed_package& package : packages) {
    // An entry with an empty field does not end the search, since a later paragraph of the same
    // package may have one.
    if (package.info_name == info_name && !package.conffiles.empty()) {
      return package.conffiles;
    }
  }
  return {};
}

}  // namespace

bool is_valid_package_name(std::string_view name) {
  const std::size_t colon = name.find(':');
  const std::string_view package = name.substr(0, colon);
  // The first character must be a lower-case letter or a digit, and "/" is refused throughout, so
  // an accepted name is a single path component and never "." or "..".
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
  // "foo:" is refused for its empty architecture, and "foo:a:b" because the second colon falls in
  // the architecture, where it is not allowed.
  return !architecture.empty() && std::all_of(architecture.begin(), architecture.end(), [](char c) {
    return is_lower_or_digit(c) || c == '-';
  });
}

std::vector<asked_package> ask_for_packages(const dpkg_location& where, int root_fd,
                                            const std::vector<std::string>& names) {
  installed_cache installed{where, root_fd, false, 0, {}};
  std::vector<asked_package> packages;
  packages.reserve(names.size());
  for (const std::string& name : names) {
    if (!is_valid_package_name(name)) {
      packages.push_back({name, asked_name::refused, {}, std::nullopt});
    } else {
      packages.push_back({name, asked_name::accepted,
                          info_name_of(where, root_fd, name.c_str(), installed), std::nullopt});
    }
  }
  // A second pass, because any name in the loop may be the one that causes the read. If "foo" is
  // found by its files and "bar" then needs the database, both get their Conffiles here. With no
  // usable read the field stays nullopt, which differs from "", a package without conffiles.
  if (installed.usable()) {
    for (asked_package& package : packages) {
      if (package.name == asked_name::accepted) {
        package.conffiles = conffiles_of(installed.packages, package.info_name);
      }
    }
  }
  return packages;
}

int ask_for_installed_packages(const dpkg_location& where, int root_fd,
                               std::vector<asked_package>& packages) {
  std::vector<installed_package> installed;
  // A failed read returns its code before packages is touched.
  if (const int read = read_installed_packages_in(where, root_fd, installed); read != 0) {
    return read;
  }
  packages.reserve(installed.size());
  for (installed_package& package : installed) {
    // The check must come before the moves below, which empty the entry's strings.
    if (!is_valid_package_name(package.shown)) {
      packages.push_back({std::move(package.shown), asked_name::refused, {}, std::nullopt});
    } else {
      packages.push_back({std::move(package.shown), asked_name::accepted,
                          std::move(package.info_name), std::move(package.conffiles)});
    }
  }
  return 0;
}

std::string resolve_package_name(const char* admin_dir, const char* name) {
  return resolve_package_name_in(dpkg_location{admin_dir, ""}, -1, name);
}

std::string resolve_package_name_in(const dpkg_location& where, int root_fd, const char* name) {
  if (std::strchr(name, ':') != nullptr) {
    return name;
  }
  if (names_info_files(where, root_fd, name)) {
    return name;
  }
  DIR* const dir = open_info_directory(where, root_fd);
  if (dir == nullptr) {
    return name;
  }
  // The colon belongs to the prefix, so "foo" does not match "foobar:amd64.list".
  const std::string prefix = std::string(name) + ":";
  constexpr std::string_view list_suffix = ".list";
  std::string found;
  int matches = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view file = entry->d_name;
    if (!file.starts_with(prefix) || !file.ends_with(list_suffix)) {
      continue;
    }
    // Cannot underflow: the prefix ends in ":", which ".list" does not contain, so the two never
    // overlap. "foo:.list" gives an empty architecture and is skipped below.
    const std::string_view arch =
        file.substr(prefix.size(), file.size() - prefix.size() - list_suffix.size());
    if (arch.empty() || arch.find_first_of(":./") != std::string_view::npos) {
      continue;
    }
    ++matches;
    // Copied, because the entry's name may be overwritten by the next readdir.
    found.assign(file.substr(0, file.size() - list_suffix.size()));
  }
  ::closedir(dir);
  // "foo" becomes "foo:amd64" when that is the only list found; with "foo:i386.list" beside it the
  // choice is ambiguous and the name comes back unchanged, as it does with no match.
  return matches == 1 ? found : std::string(name);
}

}  // namespace kelvo
