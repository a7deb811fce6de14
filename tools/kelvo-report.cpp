// kelvo-report: the reporting module's front end. Reports every file of an installed package, or
// one executable file, to the hash service whose descriptors KELVO_HASH_FDS names.
#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "base/message.h"
#include "pkgdb/admin_dir.h"
#include "pkgdb/package_name.h"
#include "report/executable_report.h"
#include "report/package_report.h"

namespace {

constexpr const char usage_text[] =
    "Usage: kelvo-report [--admindir DIR] [--root DIR] package NAME\n"
    "       kelvo-report [--admindir DIR] [--root DIR] file PACKAGE PATH [MODE]\n"
    "       kelvo-report --help\n"
    "\n"
    "Sends hash requests to the hash service whose descriptors KELVO_HASH_FDS names\n"
    "(READ_FD:WRITE_FD), one at a time, each acknowledged before the next.\n"
    "\n"
    "  package NAME   every file of the installed package NAME, with the digests of its\n"
    "                 digsigsums manifest, else those of the files its md5sums or file\n"
    "                 list names, then its maintainer scripts; NAME is the name of its\n"
    "                 files in ADMINDIR/info (a Multi-Arch: same package is found\n"
    "                 as NAME:ARCH when NAME alone names none). Exit status 0; 1 without\n"
    "                 KELVO_HASH_FDS; 2 when the package has none of those files.\n"
    "  file PACKAGE PATH [MODE]\n"
    "                 PATH as a file of PACKAGE, when MODE (octal: 755, 0755, 100755)\n"
    "                 has an execute bit; without MODE, the mode of PATH. Exit status 0\n"
    "                 (also when not executable); 1 without KELVO_HASH_FDS; 2 when PATH\n"
    "                 has no digest or cannot be examined; 3 when the request failed.\n"
    "\n"
    "Options:\n"
    "  --admindir DIR  dpkg's database directory (default: $DPKG_ADMINDIR, else\n"
    "                  /var/lib/dpkg; with --root, DIR/var/lib/dpkg)\n"
    "  --root DIR      the installed system lies under DIR (a chroot or an image): every\n"
    "                  listed file, diverted path and PATH is read under DIR, and requests\n"
    "                  name paths as that system sees them (default: $DPKG_ROOT, else /)\n"
    "\n"
    "Wrong usage, or an admin directory or root that is no directory, exits with 64.\n";

constexpr int usage_status = 64;
constexpr int cannot_stat_status = 2;

int wrong_usage() {
  kelvo::write_fixed_message(usage_text);
  return usage_status;
}

// A directory that the usage names and that is none: said in one line, without the usage.
int not_a_directory(const char* what, const std::string& path) {
  std::fprintf(stderr, "kelvo-report: %s %s is not a directory\n", what, path.c_str());
  return usage_status;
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

// Where the database and the installed system are, as dpkg-query finds them.
struct location_choice {
  std::string admin_dir;
  std::string root;  // "" for /
};

std::string without_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

const char* environment_value(const char* name) {
  const char* const value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

location_choice choose_location(const char* admindir_option, const char* root_option) {
  location_choice choice;
  const char* const root = root_option != nullptr ? root_option : environment_value("DPKG_ROOT");
  if (root != nullptr) {
    choice.root = without_trailing_slashes(root);
  }
  if (admindir_option != nullptr) {
    choice.admin_dir = admindir_option;
  } else if (root_option == nullptr && environment_value("DPKG_ADMINDIR") != nullptr) {
    choice.admin_dir = environment_value("DPKG_ADMINDIR");
  } else {
    choice.admin_dir = choice.root + kelvo::default_admin_dir;
  }
  return choice;
}

int report_package(const kelvo::dpkg_location& where, const char* name) {
  const std::string package = kelvo::resolve_package_name(where.admin_dir, name);
  return -kelvo::report_package_files_at(where, package.c_str());
}

int report_file(const kelvo::dpkg_location& where, const char* package, const char* path,
                const char* mode_text) {
  mode_t mode = 0;
  if (mode_text != nullptr) {
    if (!parse_mode(mode_text, mode)) {
      return wrong_usage();
    }
  } else {
    const kelvo::heap_text read_at = kelvo::path_under_root(where, path);
    struct stat status {};
    if (!read_at || ::stat(read_at.get(), &status) != 0) {
      std::fprintf(stderr, "Cannot stat a file %s\n", read_at ? read_at.get() : path);
      return cannot_stat_status;
    }
    mode = status.st_mode;
  }
  return -kelvo::report_executable_file_at(where, package, path, mode);
}

}  // namespace

int main(int argc, char** argv) {
  enum : int { admindir_option = 1, root_option };
  static const option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"admindir", required_argument, nullptr, admindir_option},
      {"root", required_argument, nullptr, root_option},
      {nullptr, 0, nullptr, 0},
  };
  const char* admindir = nullptr;
  const char* root = nullptr;
  opterr = 0;
  // "+": options end at the command, so that a path after it may begin with "-"; ":": a missing
  // value is told apart from an unknown option.
  for (int choice = 0; (choice = ::getopt_long(argc, argv, "+:h", long_options, nullptr)) != -1;) {
    switch (choice) {
      case 'h':
        if (argc != 2) {
          return wrong_usage();
        }
        std::fwrite(usage_text, 1, sizeof usage_text - 1, stdout);
        return 0;
      case admindir_option:
        admindir = optarg;
        break;
      case root_option:
        root = optarg;
        break;
      default:
        return wrong_usage();
    }
  }

  const location_choice choice = choose_location(admindir, root);
  if (!choice.root.empty() && !kelvo::is_directory(choice.root.c_str())) {
    return not_a_directory(root != nullptr ? "the root" : "DPKG_ROOT", choice.root);
  }
  const kelvo::dpkg_location where{choice.admin_dir.c_str(), choice.root.c_str()};

  const int operands = argc - optind;
  const std::string_view command = operands >= 1 ? argv[optind] : "";
  if (operands == 2 && command == "package") {
    if (!kelvo::is_directory(where.admin_dir)) {
      const bool from_environment =
          admindir == nullptr && root == nullptr && environment_value("DPKG_ADMINDIR") != nullptr;
      return not_a_directory(from_environment ? "DPKG_ADMINDIR" : "the admin directory",
                             where.admin_dir);
    }
    return report_package(where, argv[optind + 1]);
  }
  if ((operands == 3 || operands == 4) && command == "file") {
    return report_file(where, argv[optind + 1], argv[optind + 2],
                       operands == 4 ? argv[optind + 3] : nullptr);
  }
  return wrong_usage();
}
