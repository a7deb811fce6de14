#include "pkgdb/package_name.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string_view>

namespace kelvo {
namespace {

bool exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

std::string resolve_package_name(const char* admin_dir, const char* name) {
  if (std::strchr(name, ':') != nullptr) {
    return name;
  }
  const std::string info_dir = std::string(admin_dir) + "/info";
  const std::string base = info_dir + "/" + name;
  for (const char* suffix : {".digsigsums", ".md5sums", ".list"}) {
    if (exists(base + suffix)) {
      return name;
    }
  }
  DIR* const dir = ::opendir(info_dir.c_str());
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
    const std::string_view arch =
        file.substr(prefix.size(), file.size() - prefix.size() - list_suffix.size());
    if (arch.empty() || arch.find_first_of(":./") != std::string_view::npos) {
      continue;
    }
    ++matches;
    found.assign(file.substr(0, file.size() - list_suffix.size()));
  }
  ::closedir(dir);
  return matches == 1 ? found : std::string(name);
}

}  // namespace kelvo
