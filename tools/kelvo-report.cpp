// kelvo-report: the reporting module's front end. Reports every file of an installed package, or
// one executable file, to the hash service whose descriptors KELVO_HASH_FDS names.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "pkgdb/message.h"
#include "report/executable_report.h"
#include "report/package_report.h"

namespace {

constexpr const char usage_text[] =
    "Usage: kelvo-report package NAME\n"
    "       kelvo-report file PACKAGE PATH [MODE]\n"
    "       kelvo-report --help\n"
    "\n"
    "Sends hash requests to the hash service whose descriptors KELVO_HASH_FDS names\n"
    "(READ_FD:WRITE_FD), one at a time, each acknowledged before the next.\n"
    "\n"
    "  package NAME   every file of the installed package NAME, with the digests of its\n"
    "                 digsigsums manifest, else those of the files its md5sums or file\n"
    "                 list names, then its maintainer scripts; NAME is the name of its\n"
    "                 files in /var/lib/dpkg/info (a Multi-Arch: same package is found\n"
    "                 as NAME:ARCH when NAME alone names none). Exit status 0; 1 without\n"
    "                 KELVO_HASH_FDS; 2 when the package has none of those files.\n"
    "  file PACKAGE PATH [MODE]\n"
    "                 PATH as a file of PACKAGE, when MODE (octal: 755, 0755, 100755)\n"
    "                 has an execute bit; without MODE, the mode of PATH. Exit status 0\n"
    "                 (also when not executable); 1 without KELVO_HASH_FDS; 2 when PATH\n"
    "                 has no digest or cannot be examined; 3 when the request failed.\n"
    "\n"
    "Wrong usage exits with 64.\n";

constexpr int usage_status = 64;
constexpr int cannot_stat_status = 2;

constexpr const char* info_dir = "/var/lib/dpkg/info";

int wrong_usage() {
  kelvo::write_fixed_message(usage_text);
  return usage_status;
}

bool exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// As dpkg-query does: a name without an architecture that names no files of its own stands for
// the one NAME:ARCH that has a file list, if there is exactly one.
std::string resolve_package_name(const char* name) {
  if (std::strchr(name, ':') != nullptr) {
    return name;
  }
  const std::string base = std::string(info_dir) + "/" + name;
  for (const char* suffix : {".digsigsums", ".md5sums", ".list"}) {
    if (exists(base + suffix)) {
      return name;
    }
  }
  DIR* const dir = ::opendir(info_dir);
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

// Octal digits only, within the range of mode_t.
bool parse_mode(const char* text, mode_t& mode) {
  if (*text == '\0') {
    return false;
  }
  unsigned long long value = 0;
  for (const char* digit = text; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '7') {
      return false;
    }
    value = value * 8 + static_cast<unsigned long long>(*digit - '0');
    if (value > std::numeric_limits<mode_t>::max()) {
      return false;
    }
  }
  mode = static_cast<mode_t>(value);
  return true;
}

int report_package(const char* name) {
  const std::string package = resolve_package_name(name);
  return -kelvo::report_package_files(package.c_str());
}

int report_file(const char* package, const char* path, const char* mode_text) {
  mode_t mode = 0;
  if (mode_text != nullptr) {
    if (!parse_mode(mode_text, mode)) {
      return wrong_usage();
    }
  } else {
    struct stat status {};
    if (::stat(path, &status) != 0) {
      std::fprintf(stderr, "Cannot stat a file %s\n", path);
      return cannot_stat_status;
    }
    mode = status.st_mode;
  }
  return -kelvo::report_executable_file(package, path, mode);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc >= 2 ? argv[1] : "";
  if (argc == 2 && command == "--help") {
    std::fwrite(usage_text, 1, sizeof usage_text - 1, stdout);
    return 0;
  }
  if (argc == 3 && command == "package") {
    return report_package(argv[2]);
  }
  if ((argc == 4 || argc == 5) && command == "file") {
    return report_file(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  }
  return wrong_usage();
}
