// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-report: the reporting module's front end. Reports every file of installed packages (some,
// or all that have files on the machine), or one executable file, to the hash service whose
// descriptors KELVO_HASH_FDS names.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/read_stream.h"
#include "pkgdb/admin_dir.h"
#include "pkgdb/package_name.h"
#include "pkgdb/status.h"
#include "report/batch_report.h"
#include "report/channel.h"
#include "report/executable_report.h"

namespace {

constexpr const char usage_text[] =
    "Usage: kelvo-report [OPTION]... package NAME...\n"
    "       kelvo-report [OPTION]... all\n"
    "       kelvo-report [OPTION]... file PACKAGE PATH [MODE]\n"
    "       kelvo-report --help | --version\n"
    "\n"
    "Sends hash requests to the hash service whose descriptors KELVO_HASH_FDS names\n"
    "(READ_FD:WRITE_FD), one at a time, each acknowledged before the next; run by hand,\n"
    "put it under one: kelvo-hash-peer -- kelvo-report all.\n"
    "\n"
    "  package NAME...  every file of each installed package NAME, in the order given:\n"
    "                 the digests of its digsigsums manifest, else those of the files its\n"
    "                 md5sums or file list names, then its maintainer scripts. NAME is\n"
    "                 a name that dpkg-query shows (foo, foo:i386, libfoo:amd64) or that\n"
    "                 its files in ADMINDIR/info carry; requests name the package by the\n"
    "                 latter.\n"
    "  all            every package whose files are on the machine (unpacked, half-\n"
    "                 configured, triggers-awaited, triggers-pending or installed in\n"
    "                 ADMINDIR/status), in the order of dpkg-query -W.\n"
    "  file PACKAGE PATH [MODE]\n"
    "                 PATH as a file of PACKAGE, when MODE (octal: 755, 0755, 100755)\n"
    "                 has an execute bit; without MODE, the mode of PATH.\n"
    "\n"
    "Options (before the command):\n"
    "  --admindir DIR  dpkg's database directory (default: $DPKG_ADMINDIR, else\n"
    "                  /var/lib/dpkg; with --root, DIR/var/lib/dpkg)\n"
    "  --root DIR      the installed system lies under DIR (a chroot or an image): every\n"
    "                  listed file, diverted path and PATH is read inside DIR, and requests\n"
    "                  name paths as that system sees them (default: $DPKG_ROOT, else /)\n"
    "  -j, --jobs N    compute digests on N threads (default: the online CPUs); what is\n"
    "                  written and sent is the same for every N\n"
    "  -n, --dry-run   write the request lines to standard output instead of sending\n"
    "                  them; no hash service is needed\n"
    "  -v, --verbose   for each listed file without a request, a line saying why:\n"
    "                    kelvo-report: NAME: PATH: no digest: REASON\n"
    "                  and a summary at the end\n"
    "  -q, --quiet     leave out the \"No digsigsums file\" line of each package without\n"
    "                  a manifest\n"
    "  -h, --help      this text;  --version  the version\n"
    "\n"
    "REASON is one of: not a \"#!\" script or ELF32 file; ELF64; big-endian ELF32; ELF32\n"
    "without a section table; ELF32 with a section table that cannot be read; not a\n"
    "regular file; cannot be opened; 2 GiB or more; no digest declared in the manifest.\n"
    "A file or source that a failure drops is named: \"Left out WHAT: WHY\".\n"
    "\n"
    "Exit status of package and all: the worst of the packages', from best to worst:\n"
    "  0 every package reported;  2 a package not installed, or a name dpkg would\n"
    "  refuse;  3 a request failed;  4 a file or source left out (no memory, cannot\n"
    "  be read). Of file: 0 reported or not executable;  2 PATH has no digest or cannot\n"
    "  be examined;  3 the request failed. Both: 1 without KELVO_HASH_FDS (or with an\n"
    "  invalid one);  64 wrong usage, or an admin directory or root that is no directory.\n";

constexpr const char program[] = "kelvo-report";
constexpr int no_channel_status = 1;
constexpr int cannot_stat_status = 2;
constexpr int usage_status = 64;
constexpr unsigned most_jobs = 1024;

// First line: what was wrong; then where to read more.
int wrong_usage(const std::string& what) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, what.c_str(),
               program);
  return usage_status;
}

// A directory that the usage names and that is none: said in one line.
int not_a_directory(const char* what, const std::string& path) {
  std::fprintf(stderr, "%s: %s %s is not a directory\n", program, what, path.c_str());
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

bool parse_jobs(std::string_view text, unsigned& jobs) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > most_jobs) {
    return false;
  }
  jobs = value;
  return true;
}

unsigned online_cpus() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (count < 1) {
    return 1;
  }
  return count > static_cast<long>(most_jobs) ? most_jobs : static_cast<unsigned>(count);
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

struct command_line {
  const char* admindir = nullptr;
  const char* root = nullptr;
  unsigned jobs = 0;
  bool dry_run = false;
  bool verbose = false;
  bool quiet = false;
};

// The channel, taken once for the whole run; false after its messages.
bool take_channel(bool dry_run, kelvo::hash_fds& fds) {
  if (dry_run) {
    return true;
  }
  const bool missing = std::getenv("KELVO_HASH_FDS") == nullptr;
  if (kelvo::get_hash_fds(fds.read_fd, fds.write_fd) == 0) {
    return true;
  }
  if (missing) {
    std::fprintf(stderr,
                 "%s: run it under a hash service (kelvo-hash-peer -- kelvo-report ...), or use "
                 "--dry-run\n",
                 program);
  }
  return false;
}

// The status database's packages, read when a name first needs them.
struct installed_cache {
  const char* admin_dir;
  bool loaded = false;
  std::vector<kelvo::installed_package> packages;
};

const std::vector<kelvo::installed_package>& load_installed(void* context) {
  auto& cache = *static_cast<installed_cache*>(context);
  if (!cache.loaded) {
    kelvo::read_installed_packages(cache.admin_dir, cache.packages);
    cache.loaded = true;
  }
  return cache.packages;
}

kelvo::batch_package resolve(const char* admin_dir, const std::string& given,
                             installed_cache& installed) {
  if (!kelvo::is_valid_package_name(given)) {
    return {given, given, false};
  }
  return {given, kelvo::info_name_of(admin_dir, given.c_str(), load_installed, &installed), true};
}

int report_packages(const command_line& line, const kelvo::dpkg_location& where,
                    const std::vector<std::string>& names, bool all) {
  installed_cache installed{where.admin_dir, false, {}};
  std::vector<kelvo::batch_package> packages;
  if (all) {
    const int read = kelvo::read_installed_packages(where.admin_dir, installed.packages);
    installed.loaded = true;
    if (read != 0) {
      std::fprintf(stderr, "%s: cannot read the status database %s/status\n", program,
                   where.admin_dir);
      return kelvo::package_not_found;
    }
    for (const kelvo::installed_package& package : installed.packages) {
      packages.push_back(resolve(where.admin_dir, package.shown, installed));
    }
  } else {
    for (const std::string& name : names) {
      packages.push_back(resolve(where.admin_dir, name, installed));
    }
  }
  kelvo::hash_fds fds{-1, -1};
  if (!take_channel(line.dry_run, fds)) {
    return no_channel_status;
  }
  kelvo::batch_options options;
  options.where = where;
  options.jobs = line.jobs != 0 ? line.jobs : online_cpus();
  options.dry_run = line.dry_run;
  options.verbose = line.verbose;
  options.quiet = line.quiet;
  options.progress = ::isatty(STDERR_FILENO) == 1;
  const kelvo::batch_summary summary =
      kelvo::report_packages(packages, options, fds.read_fd, fds.write_fd);
  if (line.verbose) {
    kelvo::write_batch_summary(summary);
  }
  return summary.status;
}

// The status of path as the installed system at where.root sees it, links followed inside the
// root (an absolute link in an image leads to the image's file).
bool stat_in_root(const kelvo::dpkg_location& where, const char* path, struct stat& status) {
  if (where.root[0] == '\0') {
    return ::stat(path, &status) == 0;
  }
  const kelvo::file_descriptor root(::open(where.root, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    return false;
  }
  const kelvo::file_descriptor file(kelvo::open_for_status(root.get(), path));
  return file && ::fstat(file.get(), &status) == 0;
}

int report_file(const command_line& line, const kelvo::dpkg_location& where, const char* package,
                const char* path, const char* mode_text) {
  mode_t mode = 0;
  if (mode_text != nullptr) {
    if (!parse_mode(mode_text, mode)) {
      return wrong_usage(std::string("MODE must be octal digits: ") + mode_text);
    }
  } else {
    const kelvo::heap_text read_at = kelvo::path_under_root(where, path);
    struct stat status {};
    if (!read_at || !stat_in_root(where, path, status)) {
      std::fprintf(stderr, "Cannot stat a file %s\n", read_at ? read_at.get() : path);
      return cannot_stat_status;
    }
    mode = status.st_mode;
  }
  kelvo::hash_fds fds{-1, -1};
  if ((mode & 0111) != 0 && !take_channel(line.dry_run, fds)) {
    return no_channel_status;
  }
  kelvo::digest_verdict verdict = kelvo::digest_verdict::has_digest;
  const int result =
      kelvo::report_executable_file_at(where, package, path, mode, &verdict, line.dry_run);
  if (result == -2) {
    std::fprintf(stderr, "%s: %s: no digest: %s\n", program, path,
                 kelvo::digest_verdict_text(verdict));
  }
  return -result;
}

}  // namespace

int main(int argc, char** argv) {
  // A hash service that closes its end makes the next request a "Write error" and a failure
  // status, not the end of the run in the middle of a package.
  std::signal(SIGPIPE, SIG_IGN);
  enum : int { admindir_option = 1, root_option, version_option };
  static const option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, version_option},
      {"admindir", required_argument, nullptr, admindir_option},
      {"root", required_argument, nullptr, root_option},
      {"jobs", required_argument, nullptr, 'j'},
      {"dry-run", no_argument, nullptr, 'n'},
      {"verbose", no_argument, nullptr, 'v'},
      {"quiet", no_argument, nullptr, 'q'},
      {nullptr, 0, nullptr, 0},
  };
  command_line line;
  opterr = 0;
  // "+": options end at the command, so that a path after it may begin with "-"; ":": a missing
  // value is told apart from an unknown option.
  for (int choice = 0;
       (choice = ::getopt_long(argc, argv, "+:hj:nvq", long_options, nullptr)) != -1;) {
    switch (choice) {
      case 'h':
      case version_option:
        if (argc != 2) {
          return wrong_usage(std::string(argv[optind - 1]) + " takes nothing else");
        }
        if (choice == 'h') {
          std::fwrite(usage_text, 1, sizeof usage_text - 1, stdout);
        } else {
          std::printf("%s %s\n", program, KELVO_VERSION);
        }
        return 0;
      case admindir_option:
        line.admindir = optarg;
        break;
      case root_option:
        line.root = optarg;
        break;
      case 'j':
        if (!parse_jobs(optarg, line.jobs)) {
          return wrong_usage(std::string("--jobs needs a number from 1 to 1024, not '") + optarg +
                             "'");
        }
        break;
      case 'n':
        line.dry_run = true;
        break;
      case 'v':
        line.verbose = true;
        break;
      case 'q':
        line.quiet = true;
        break;
      case ':':
        return wrong_usage(std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        if (optopt != 0) {
          return wrong_usage(std::string("unknown option -") + static_cast<char>(optopt));
        }
        return wrong_usage(std::string("unknown option ") + argv[optind - 1]);
    }
  }

  const int operands = argc - optind;
  if (operands == 0) {
    return wrong_usage("no command given (package, all or file)");
  }
  const std::string_view command = argv[optind];
  std::vector<std::string> rest(argv + optind + 1, argv + argc);
  if (command == "package" || command == "all") {
    if (command == "package" && rest.empty()) {
      return wrong_usage("package needs at least one package name");
    }
    if (command == "all" && !rest.empty()) {
      return wrong_usage("all takes no package name: " + rest.front());
    }
    for (const std::string& name : rest) {
      if (name.starts_with('-')) {
        return wrong_usage("options come before the command: " + name);
      }
    }
  } else if (command == "file") {
    if (rest.size() < 2 || rest.size() > 3) {
      return wrong_usage("file needs PACKAGE PATH [MODE]");
    }
  } else {
    return wrong_usage("unknown command " + std::string(command));
  }

  const location_choice choice = choose_location(line.admindir, line.root);
  if (!choice.root.empty() && !kelvo::is_directory(choice.root.c_str())) {
    return not_a_directory(line.root != nullptr ? "the root" : "DPKG_ROOT", choice.root);
  }
  const kelvo::dpkg_location where{choice.admin_dir.c_str(), choice.root.c_str()};
  if (command == "file") {
    return report_file(line, where, argv[optind + 1], argv[optind + 2],
                       operands == 4 ? argv[optind + 3] : nullptr);
  }
  if (!kelvo::is_directory(where.admin_dir)) {
    const bool from_environment = line.admindir == nullptr && line.root == nullptr &&
                                  environment_value("DPKG_ADMINDIR") != nullptr;
    return not_a_directory(from_environment ? "DPKG_ADMINDIR" : "the admin directory",
                           where.admin_dir);
  }
  return report_packages(line, where, rest, command == "all");
}
