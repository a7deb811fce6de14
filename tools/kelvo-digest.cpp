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
#include "pkgdb/package_name.h"
#include "report/package_manifest.h"

namespace {

// Turns the command line into one of two jobs: manifest lines for named files on standard output,
// or a whole manifest written into a package build tree. parse_arguments fills one options struct
// and rejects wrong combinations, and main then picks the job from it. Messages go to standard
// error, with file paths passed through shown(). getopt_long's globals optarg, optopt and optind
// carry state between parse_arguments, take_value and option_fault, so the helpers must run before
// the next getopt_long call.
constexpr int exit_failure = 1;
constexpr int exit_usage = 64;

constexpr char usage_text[] =
    "Usage: kelvo-digest [--] FILE...\n"
    "       kelvo-digest --package-tree DIR [--package NAME] [--no-empty]\n"
    "       kelvo-digest --help | --version\n"
    "\n"
    "Writes the digsigsums manifest line (\"H 40 <digest> R <length> <path>\") of each FILE\n"
    "that has a digest, a \"#!\" script or an ELF32 file, to standard output; a FILE without\n"
    "one is named on standard error with the reason (\"cannot be opened\" with its error), and\n"
    "makes the exit status 1. A FILE whose name holds a newline is refused: it cannot be\n"
    "written as one line.\n"
    "\n"
    "  --package-tree DIR  write DIR/DEBIAN/digsigsums for the package build tree DIR: a line\n"
    "                      for every regular file outside DIR/DEBIAN that has a digest, by path\n"
    "                      relative to DIR in byte order, then one for each maintainer script\n"
    "                      in DIR/DEBIAN (preinst, prerm, postinst, postrm) under its installed\n"
    "                      name var/lib/dpkg/info/NAME.SCRIPT. A maintainer script without a\n"
    "                      digest (a symbolic link among them: none is followed) gets a warning.\n"
    "                      The manifest replaces the old one whole; a tree with a name that\n"
    "                      holds a newline gets none, and a run that writes none removes the\n"
    "                      old one and says so.\n"
    "  --package NAME      the package name in those paths, one that dpkg accepts (lowercase\n"
    "                      letters, digits, \"+\", \"-\" and \".\", the first a letter or digit,\n"
    "                      optionally \":ARCH\"); by default the Package field of\n"
    "                      DIR/DEBIAN/control\n"
    "  --no-empty          write no manifest when nothing in the tree has a digest (an old one\n"
    "                      is removed), rather than an empty one\n"
    "  -h, --help          show this text\n"
    "      --version       show the version\n"
    "\n"
    "Exit status: 0 when every line was written (a maintainer script's warning included) or,\n"
    "with --no-empty, none was needed; 1 on a FILE without a digest, a refused name or a\n"
    "failure (standard output that cannot be written among them); 64 on wrong usage (a\n"
    "--package that dpkg refuses included).\n";

constexpr char program[] = "kelvo-digest";

struct options {
  bool help = false;
  bool version = false;
  const char* tree = nullptr;
  const char* package = nullptr;
  bool no_empty = false;
  std::vector<const char*> files;
};

enum option_code : int {
  file_argument = 1,
  option_help = 'h',
  option_version = 256,
  option_tree,
  option_package,
  option_no_empty
};

constexpr option long_options[] = {
    {"help", no_argument, nullptr, option_help},
    {"version", no_argument, nullptr, option_version},
    {"package", required_argument, nullptr, option_package},
    {"package-tree", required_argument, nullptr, option_tree},
    {"no-empty", no_argument, nullptr, option_no_empty},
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
  // getopt_long accepts "--package=" and hands over an empty string, so the empty value has to be
  // caught here.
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
      case option_no_empty:
        opts.no_empty = true;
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
    if (opts.package != nullptr || opts.no_empty) {
      say_usage_fault(std::string(opts.package != nullptr ? "--package" : "--no-empty") +
                      " needs --package-tree");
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
  // As dpkg-deb would refuse it: the name goes into the scripts' paths under dpkg's info
  // directory, which any other name could leave.
  if (opts.package != nullptr && !kelvo::is_valid_package_name(opts.package)) {
    say_usage_fault("--package " + kelvo::quoted_path(opts.package) +
                    ": not a package name that dpkg accepts (lowercase letters, digits, \"+\", "
                    "\"-\" and \".\", the first a letter or digit)");
    return false;
  }
  return true;
}

// Why a file has no digest, with the error of one that cannot be opened.
std::string no_digest_words(kelvo::digest_verdict verdict, int error) {
  std::string words = kelvo::digest_verdict_text(verdict);
  if (verdict == kelvo::digest_verdict::cannot_open && error != 0) {
    words += std::string(" (") + std::strerror(error) + ")";
  }
  return words;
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
    const int error = errno;  // why it could not be opened
    if (verdict != kelvo::digest_verdict::has_digest) {
      std::fprintf(stderr, "kelvo-digest: %s: no digest: %s\n", kelvo::quoted_path(file).c_str(),
                   no_digest_words(verdict, error).c_str());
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
  const std::string why = no_digest_words(event.verdict, event.error);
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
    case kelvo::tree_problem::invalid_package_name:
      std::fprintf(stderr,
                   "kelvo-digest: the Package field %s is not a package name that dpkg accepts; "
                   "name the package with --package\n",
                   path.c_str());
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
      std::fprintf(stderr, "kelvo-digest: cannot hash %s: %s\n", path.c_str(), why.c_str());
      return;
    case kelvo::tree_problem::script_without_digest:
      std::fprintf(stderr, "kelvo-digest: %s: no digest: %s: the hook will not report it\n",
                   path.c_str(), why.c_str());
      return;
    case kelvo::tree_problem::no_memory:
      std::fprintf(stderr, "kelvo-digest: out of memory for the manifest of %s\n", path.c_str());
      return;
    case kelvo::tree_problem::cannot_write:
      std::fprintf(stderr, "kelvo-digest: cannot write %s: %s\n", path.c_str(), error);
      return;
    case kelvo::tree_problem::stale_removed:
      std::fprintf(stderr,
                   "kelvo-digest: removed %s: the earlier manifest, which no longer describes the "
                   "tree\n",
                   path.c_str());
      return;
    case kelvo::tree_problem::cannot_remove_stale:
      std::fprintf(stderr, "kelvo-digest: cannot remove the earlier manifest %s: %s\n",
                   path.c_str(), error);
      return;
  }
}

int write_package_tree(const options& opts) {
  const kelvo::empty_tree empty =
      opts.no_empty ? kelvo::empty_tree::none_when_empty : kelvo::empty_tree::empty_manifest;
  return kelvo::write_tree_manifest(opts.tree, opts.package, empty, say_tree_event, nullptr) ==
                 kelvo::tree_manifest_not_written
             ? exit_failure
             : 0;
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
    return write_package_tree(opts);
  }
  return write_file_lines(opts.files);
}
