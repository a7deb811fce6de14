// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-digest: the digsigsums manifest writer for package builders, the front end of
// report/package_manifest.h. Its lines are those of print_digest_line, so that the hook reads
// back exactly the digests that it would compute.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/thread.h"
#include "digest/file_digest.h"
#include "digest/original_interface.h"
#include "front_end.h"
#include "report/package_manifest.h"

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 64;

constexpr char usage_text[] =
    "Usage: kelvo-digest [--] FILE...\n"
    "       kelvo-digest --package-tree DIR [--package NAME]\n"
    "       kelvo-digest --help | --version\n"
    "\n"
    "Writes the digsigsums manifest line (\"H 40 <digest> R <length> <path>\") of each FILE\n"
    "that has a digest, a \"#!\" script or an ELF32 file, to standard output; a FILE without\n"
    "one is named on standard error with the reason, and makes the exit status 1. A FILE whose\n"
    "name holds a newline is refused: it cannot be written as one line.\n"
    "\n"
    "  --package-tree DIR  write DIR/DEBIAN/digsigsums for the package build tree DIR: a line\n"
    "                      for every regular file outside DIR/DEBIAN that has a digest, by path\n"
    "                      relative to DIR in byte order, then one for each maintainer script\n"
    "                      in DIR/DEBIAN (preinst, prerm, postinst, postrm) under its installed\n"
    "                      name var/lib/dpkg/info/NAME.SCRIPT. A maintainer script without a\n"
    "                      digest (a symbolic link among them: none is followed) gets a warning.\n"
    "                      The manifest replaces the old one whole, or not at all; a tree with\n"
    "                      a name that holds a newline gets none.\n"
    "  --package NAME      the package name in those paths; by default the Package field of\n"
    "                      DIR/DEBIAN/control\n"
    "  -h, --help          show this text\n"
    "      --version       show the version\n"
    "\n"
    "Exit status: 0 when every line was written (a maintainer script's warning included), 1 on\n"
    "a FILE without a digest, a refused name or a failure (standard output that cannot be\n"
    "written among them), 64 on wrong usage.\n";

constexpr char program[] = "kelvo-digest";

struct options {
  bool help = false;
  bool version = false;
  const char* tree = nullptr;
  const char* package = nullptr;
  std::vector<const char*> files;
};

enum option_code : int {
  file_argument = 1,
  option_help = 'h',
  option_version = 256,
  option_tree,
  option_package
};

constexpr option long_options[] = {
    {"help", no_argument, nullptr, option_help},
    {"version", no_argument, nullptr, option_version},
    {"package", required_argument, nullptr, option_package},
    {"package-tree", required_argument, nullptr, option_tree},
    {nullptr, 0, nullptr, 0},
};

bool holds_newline(const std::string& name) { return name.find('\n') != std::string::npos; }

void say_usage_fault(const std::string& fault) { kelvo::say_wrong_usage(program, fault); }

// Takes an option's value, given once and not empty.
bool take_value(const char*& value, const char* option_name) {
  if (value != nullptr) {
    say_usage_fault(std::string("--") + option_name + " given twice");
    return false;
  }
  if (*optarg == '\0') {
    say_usage_fault(std::string("option --") + option_name + " needs a value");
    return false;
  }
  value = optarg;
  return true;
}

// Fills opts from the arguments, in order (files stay in the order given); false, after saying
// what was wrong, on wrong usage.
bool parse_arguments(int argc, char** argv, options& opts) {
  opterr = 0;
  for (;;) {
    const int reading = optind;  // the word getopt_long reads next ("-" keeps the words in order)
    const int code = ::getopt_long(argc, argv, "-:h", long_options, nullptr);
    if (code == -1) {
      break;
    }
    switch (code) {
      case file_argument:
        opts.files.push_back(optarg);
        break;
      case option_help:
        opts.help = true;
        break;
      case option_version:
        opts.version = true;
        break;
      case option_tree:
        if (!take_value(opts.tree, "package-tree")) {
          return false;
        }
        break;
      case option_package:
        if (!take_value(opts.package, "package")) {
          return false;
        }
        break;
      default:
        say_usage_fault(kelvo::fault_by_name(long_options, {argv[reading], optopt, code == ':'}));
        return false;
    }
  }
  for (int i = optind; i < argc; ++i) {  // after "--"
    opts.files.push_back(argv[i]);
  }
  if (opts.help || opts.version) {
    return true;
  }
  if (opts.tree == nullptr) {
    if (opts.package != nullptr) {
      say_usage_fault("--package needs --package-tree");
      return false;
    }
    if (opts.files.empty()) {
      say_usage_fault("no FILE and no --package-tree given");
      return false;
    }
    return true;
  }
  if (!opts.files.empty()) {
    say_usage_fault("FILE arguments and --package-tree exclude each other");
    return false;
  }
  if (opts.package != nullptr && holds_newline(opts.package)) {
    say_usage_fault("--package " + kelvo::quoted_path(opts.package) +
                    ": a package name cannot hold a newline");
    return false;
  }
  return true;
}

void say_newline_refused(const std::string& path) {
  std::fprintf(stderr,
               "kelvo-digest: %s: a file name with a newline cannot be written as a manifest "
               "line\n",
               kelvo::quoted_path(path).c_str());
}

int write_file_lines(const std::vector<const char*>& files) {
  int status = 0;
  int write_error = 0;  // that of the first line that could not be written
  for (const char* file : files) {
    if (holds_newline(file)) {
      say_newline_refused(file);
      status = exit_failure;
      continue;
    }
    std::uint8_t digest[kelvo::raw_digest_size];
    const kelvo::digest_verdict verdict =
        kelvo::digest_file_quiet(-1, file, digest, &kelvo::small_thread_starter());
    if (verdict != kelvo::digest_verdict::has_digest) {
      std::fprintf(stderr, "kelvo-digest: %s: no digest: %s\n", kelvo::quoted_path(file).c_str(),
                   kelvo::digest_verdict_text(verdict));
      status = exit_failure;
      continue;
    }
    kelvo::print_digest_line(stdout, file, digest);
    if (write_error == 0 && std::ferror(stdout) != 0) {
      write_error = errno;
    }
  }
  return kelvo::close_standard_output(program, write_error) ? status : exit_failure;
}

// What the manifest writer met, in this tool's words.
void say_tree_event(void* /*context*/, const kelvo::tree_event& event) {
  const std::string path = kelvo::quoted_path(event.path);
  const char* const error = std::strerror(event.error);
  const char* const why = kelvo::digest_verdict_text(event.verdict);
  switch (event.problem) {
    case kelvo::tree_problem::cannot_read:
      std::fprintf(stderr, "kelvo-digest: cannot read %s: %s\n", path.c_str(), error);
      return;
    case kelvo::tree_problem::control_area_is_link:
      std::fprintf(stderr,
                   "kelvo-digest: %s: a symbolic link; the control area must be a directory in "
                   "the tree\n",
                   path.c_str());
      return;
    case kelvo::tree_problem::cannot_read_control:
      std::fprintf(stderr, "kelvo-digest: cannot read %s: %s; name the package with --package\n",
                   path.c_str(),
                   event.error == ELOOP ? "a symbolic link, which is not followed" : error);
      return;
    case kelvo::tree_problem::no_package_field:
      std::fprintf(stderr, "kelvo-digest: %s: no Package field; name the package with --package\n",
                   path.c_str());
      return;
    case kelvo::tree_problem::cannot_examine:
      std::fprintf(stderr, "kelvo-digest: cannot examine %s: %s\n", path.c_str(), error);
      return;
    case kelvo::tree_problem::newline_in_name:
      say_newline_refused(event.path);
      return;
    case kelvo::tree_problem::cannot_hash:
      std::fprintf(stderr, "kelvo-digest: cannot hash %s: %s\n", path.c_str(), why);
      return;
    case kelvo::tree_problem::script_without_digest:
      std::fprintf(stderr, "kelvo-digest: %s: no digest: %s: the hook will not report it\n",
                   path.c_str(), why);
      return;
    case kelvo::tree_problem::no_memory:
      std::fprintf(stderr, "kelvo-digest: out of memory for the manifest of %s\n", path.c_str());
      return;
    case kelvo::tree_problem::cannot_write:
      std::fprintf(stderr, "kelvo-digest: cannot write %s: %s\n", path.c_str(), error);
      return;
  }
}

int write_package_tree(const char* directory, const char* package_option) {
  return kelvo::write_tree_manifest(directory, package_option, say_tree_event, nullptr) ==
                 kelvo::tree_manifest_written
             ? 0
             : exit_failure;
}

// Where the standard containers run out of memory: said, and the run ends there (no manifest
// was written: it is written whole or not at all).
[[noreturn]] void out_of_memory() { kelvo::exit_out_of_memory(program, exit_failure, false); }

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(out_of_memory);
  options opts;
  if (!parse_arguments(argc, argv, opts)) {
    return exit_usage;
  }
  if (opts.help || opts.version) {
    const bool shown =
        opts.help ? kelvo::show_help(program, usage_text) : kelvo::show_version(program);
    return shown ? 0 : exit_failure;
  }
  if (opts.tree != nullptr) {
    return write_package_tree(opts.tree, opts.package);
  }
  return write_file_lines(opts.files);
}
