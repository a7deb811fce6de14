// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-digest: the digsigsums manifest writer for package builders. Its lines are those of
// print_digest_line, so that the hook reads back exactly the digests that it would compute.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "digest/file_digest.h"
#include "pkgdb/manifest.h"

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
    "a FILE without a digest, a refused name or a failure, 64 on wrong usage.\n";

constexpr char try_help[] = "Try 'kelvo-digest --help' for more information.\n";

constexpr const char* maintainer_scripts[] = {"preinst", "prerm", "postinst", "postrm"};
constexpr char control_area[] = "DEBIAN";
constexpr char manifest_name[] = "digsigsums";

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

// A path for a message: unchanged, or, when it holds a control character (a newline above all),
// in double quotes with C escapes, so that the message stays one line and shows the name whole.
std::string shown(const std::string& path) {
  const bool plain = std::none_of(path.begin(), path.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (plain) {
    return path;
  }
  std::string quoted = "\"";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", byte);
      quoted += octal;
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

bool holds_newline(const std::string& name) { return name.find('\n') != std::string::npos; }

void say_usage_fault(const std::string& fault) {
  std::fprintf(stderr, "kelvo-digest: %s\n%s", fault.c_str(), try_help);
}

// The long options that an argument "--NAME[=VALUE]" can stand for: the exact one, else every
// one that NAME begins.
std::vector<const option*> long_options_named(const char* argument) {
  const std::string name(argument + 2, std::strcspn(argument + 2, "="));
  std::vector<const option*> found;
  for (const option* known = long_options; known->name != nullptr; ++known) {
    if (name == known->name) {
      return {known};
    }
    if (std::strncmp(known->name, name.c_str(), name.size()) == 0) {
      found.push_back(known);
    }
  }
  return found;
}

// What was wrong with the option in argument (the word getopt_long was reading) when it
// answered '?' or ':'.
std::string option_fault(const char* argument, bool value_missing) {
  const bool is_long = std::strncmp(argument, "--", 2) == 0;
  if (!is_long) {
    return std::string("unknown option -") + static_cast<char>(optopt);
  }
  const std::vector<const option*> named = long_options_named(argument);
  if (named.size() == 1) {
    return "option --" + std::string(named[0]->name) +
           (value_missing ? " needs a value" : " takes no value");
  }
  if (named.size() > 1) {
    std::string fault =
        "ambiguous option " + std::string(argument, std::strcspn(argument, "=")) + " (";
    for (const option* candidate : named) {
      fault += (candidate == named.front() ? "--" : ", --") + std::string(candidate->name);
    }
    return fault + ")";
  }
  return std::string("unknown option ") + argument;
}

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
        say_usage_fault(option_fault(argv[reading], code == ':'));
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
    say_usage_fault("--package " + shown(opts.package) + ": a package name cannot hold a newline");
    return false;
  }
  return true;
}

void say_newline_refused(const std::string& path) {
  std::fprintf(stderr,
               "kelvo-digest: %s: a file name with a newline cannot be written as a manifest "
               "line\n",
               shown(path).c_str());
}

// Whether the file digest could not tell: the file might have a digest that a manifest would
// then leave out.
bool verdict_is_failure(kelvo::digest_verdict verdict) {
  return verdict == kelvo::digest_verdict::cannot_open ||
         verdict == kelvo::digest_verdict::read_error ||
         verdict == kelvo::digest_verdict::no_memory;
}

int write_file_lines(const std::vector<const char*>& files) {
  int status = 0;
  for (const char* file : files) {
    if (holds_newline(file)) {
      say_newline_refused(file);
      status = exit_failure;
      continue;
    }
    std::uint8_t digest[kelvo::raw_digest_size];
    const kelvo::digest_verdict verdict = kelvo::digest_file_quiet(-1, file, digest);
    if (verdict != kelvo::digest_verdict::has_digest) {
      std::fprintf(stderr, "kelvo-digest: %s: no digest: %s\n", shown(file).c_str(),
                   kelvo::digest_verdict_text(verdict));
      status = exit_failure;
      continue;
    }
    kelvo::print_digest_line(stdout, file, digest);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "kelvo-digest: cannot write standard output: %s\n", std::strerror(errno));
    return exit_failure;
  }
  return status;
}

// A descriptor, closed when its owner goes.
class owned_fd {
 public:
  explicit owned_fd(int fd) : fd_(fd) {}
  ~owned_fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  int get() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string joined(const std::string& directory, const std::string& name) {
  std::string path = directory;
  path += '/';
  path += name;
  return path;
}

// The package build tree: its root as named (for messages and for the file digest, which opens
// paths as they are) and descriptors for the root and its control area.
struct package_tree {
  std::string root;
  int root_fd = -1;
  int control_fd = -1;

  // The path of relative under the root (the root itself for an empty one).
  std::string path_of(const std::string& relative) const {
    if (relative.empty()) {
      return root;
    }
    return root == "/" ? root + relative : joined(root, relative);
  }
};

// The Package field of the control file's first paragraph; empty, after saying why, when there
// is none. The control file is not followed when it is a symbolic link.
std::string read_package_field(const package_tree& tree) {
  const std::string control_path = tree.path_of(std::string(control_area) + "/control");
  owned_fd control_fd(::openat(tree.control_fd, "control", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::FILE* control = control_fd.get() < 0 ? nullptr : ::fdopen(control_fd.get(), "r");
  if (control == nullptr) {
    std::fprintf(stderr, "kelvo-digest: cannot read %s: %s; name the package with --package\n",
                 shown(control_path).c_str(),
                 errno == ELOOP ? "a symbolic link, which is not followed" : std::strerror(errno));
    return {};
  }
  control_fd.release();
  std::string name;
  char* line = nullptr;
  std::size_t line_size = 0;
  constexpr char field[] = "Package:";
  while (::getline(&line, &line_size, control) > 0 && line[0] != '\n') {
    if (::strncasecmp(line, field, sizeof field - 1) != 0) {
      continue;
    }
    const char* value = line + sizeof field - 1;
    value += std::strspn(value, " \t");
    name.assign(value, std::strcspn(value, " \t\r\n"));
    break;
  }
  std::free(line);
  std::fclose(control);
  if (name.empty()) {
    std::fprintf(stderr, "kelvo-digest: %s: no Package field; name the package with --package\n",
                 shown(control_path).c_str());
  }
  return name;
}

// What the walk of the tree found: the regular files outside the control area, and every name
// that a manifest line could not hold.
struct tree_listing {
  std::vector<std::string> files;
  std::vector<std::string> newline_names;
};

// Adds what the directory dir_fd (relative to the root, empty for the root itself) holds to
// listing, without following symbolic links; the top level's DEBIAN is the control area and is
// left out. Takes dir_fd over. False, after saying why, when a directory cannot be read.
bool list_directory(const package_tree& tree, int dir_fd, const std::string& relative,
                    tree_listing& listing) {
  DIR* directory = ::fdopendir(dir_fd);
  if (directory == nullptr) {
    std::fprintf(stderr, "kelvo-digest: cannot read %s: %s\n",
                 shown(tree.path_of(relative)).c_str(), std::strerror(errno));
    ::close(dir_fd);
    return false;
  }
  bool complete = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) {
        std::fprintf(stderr, "kelvo-digest: cannot read %s: %s\n",
                     shown(tree.path_of(relative)).c_str(), std::strerror(errno));
        complete = false;
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || (relative.empty() && name == control_area)) {
      continue;
    }
    const std::string child = relative.empty() ? name : joined(relative, name);
    if (holds_newline(name)) {
      listing.newline_names.push_back(child);
      continue;  // nothing under it could be written either
    }
    struct stat status {};
    if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      std::fprintf(stderr, "kelvo-digest: cannot examine %s: %s\n",
                   shown(tree.path_of(child)).c_str(), std::strerror(errno));
      complete = false;
      break;
    }
    if (S_ISREG(status.st_mode)) {
      listing.files.push_back(child);
    } else if (S_ISDIR(status.st_mode)) {
      const int child_fd =
          ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child_fd < 0) {
        std::fprintf(stderr, "kelvo-digest: cannot read %s: %s\n",
                     shown(tree.path_of(child)).c_str(), std::strerror(errno));
        complete = false;
        break;
      }
      if (!list_directory(tree, child_fd, child, listing)) {
        complete = false;
        break;
      }
    }
  }
  ::closedir(directory);
  return complete;
}

// The manifest text in memory: it is written to disk only once it is complete.
class manifest_text {
 public:
  manifest_text() : stream_(::open_memstream(&text_, &size_)) {}
  ~manifest_text() {
    if (stream_ != nullptr) {
      std::fclose(stream_);
    }
    std::free(text_);
  }
  manifest_text(const manifest_text&) = delete;
  manifest_text& operator=(const manifest_text&) = delete;

  void add_line(const std::string& path, const std::uint8_t* digest) {
    if (stream_ == nullptr) {
      return;  // no memory for the text: finish() says so
    }
    char hex[kelvo::hex_digest_size];
    kelvo::digest_to_hex(digest, hex);
    kelvo::write_manifest_line(stream_, hex, path.c_str());
  }
  // Ends the text; false when memory ran out on the way.
  bool finish() {
    if (stream_ == nullptr) {
      return false;
    }
    const bool whole = std::ferror(stream_) == 0;
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    return whole && closed;
  }
  const char* data() const { return text_; }
  std::size_t size() const { return size_; }

 private:
  char* text_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

// Adds the line of each file in the tree that has a digest. False, after saying why, when a
// file could not be hashed: the manifest would leave it out.
bool add_file_lines(const package_tree& tree, const std::vector<std::string>& files,
                    manifest_text& manifest) {
  bool complete = true;
  for (const std::string& relative : files) {
    std::uint8_t digest[kelvo::raw_digest_size];
    const std::string path = tree.path_of(relative);
    // Opened inside the tree, as walked: a directory swapped for a link since cannot lead out.
    const kelvo::digest_verdict verdict =
        kelvo::digest_file_quiet(tree.root_fd, relative.c_str(), digest);
    if (verdict == kelvo::digest_verdict::has_digest) {
      manifest.add_line(relative, digest);
    } else if (verdict_is_failure(verdict)) {
      std::fprintf(stderr, "kelvo-digest: cannot hash %s: %s\n", shown(path).c_str(),
                   kelvo::digest_verdict_text(verdict));
      complete = false;
    }
  }
  return complete;
}

// Adds the line of each maintainer script that has a digest, under its installed name; the
// others that exist are named with a warning. A script is not followed when it is a symbolic
// link. False, after saying why, when a script could not be examined or hashed.
bool add_script_lines(const package_tree& tree, const std::string& package,
                      manifest_text& manifest) {
  bool complete = true;
  for (const char* script : maintainer_scripts) {
    const std::string path = tree.path_of(std::string(control_area) + "/" + script);
    struct stat status {};
    if (::fstatat(tree.control_fd, script, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        std::fprintf(stderr, "kelvo-digest: cannot examine %s: %s\n", shown(path).c_str(),
                     std::strerror(errno));
        complete = false;
      }
      continue;
    }
    std::uint8_t digest[kelvo::raw_digest_size];
    const kelvo::digest_verdict verdict =
        S_ISREG(status.st_mode) ? kelvo::digest_file_quiet(tree.control_fd, script, digest)
                                : kelvo::digest_verdict::not_regular;
    if (verdict == kelvo::digest_verdict::has_digest) {
      manifest.add_line("var/lib/dpkg/info/" + package + "." + script, digest);
    } else if (verdict_is_failure(verdict)) {
      std::fprintf(stderr, "kelvo-digest: cannot hash %s: %s\n", shown(path).c_str(),
                   kelvo::digest_verdict_text(verdict));
      complete = false;
    } else {
      std::fprintf(stderr, "kelvo-digest: %s: no digest: %s: the hook will not report it\n",
                   shown(path).c_str(), kelvo::digest_verdict_text(verdict));
    }
  }
  return complete;
}

bool write_whole(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Creates a new file of a name of its own in the control area for the manifest to be written
// into, never through a symbolic link. Its descriptor, or -1 with errno set.
int create_temporary(int control_fd, std::string& name) {
  constexpr int attempts = 100;  // an earlier run of a process with the same number left one
  for (int attempt = 0; attempt < attempts; ++attempt) {
    name = "." + std::string(manifest_name) + "." + std::to_string(::getpid()) + "." +
           std::to_string(attempt);
    const int fd = ::openat(control_fd, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

// Writes the text into the new file fd, which it closes, and puts its name over the manifest's.
// False with errno set.
bool fill_and_rename(int control_fd, int fd, const std::string& temporary,
                     const manifest_text& manifest) {
  // The mode of a control file must not depend on the builder's umask. The text reaches the
  // disk before the name does, so that even a crash never leaves a truncated manifest, and a
  // write error that only the disk reports is still seen.
  bool filled = ::fchmod(fd, 0644) == 0 && write_whole(fd, manifest.data(), manifest.size()) &&
                ::fsync(fd) == 0;
  int error = errno;
  if (::close(fd) != 0 && filled) {
    filled = false;
    error = errno;
  }
  if (!filled) {
    errno = error;
    return false;
  }
  return ::renameat(control_fd, temporary.c_str(), control_fd, manifest_name) == 0;
}

// Writes the manifest as a whole: into a new file in the control area, then renamed over the
// old manifest, which is replaced (a symbolic link there included) and never written through.
// The usual signals that end a build wait until the file is in place or gone, so that they leave
// no temporary file behind. False, after saying why, with the control area as it was.
bool write_manifest(const package_tree& tree, const manifest_text& manifest) {
  sigset_t ending_signals;
  sigset_t previous;
  sigemptyset(&ending_signals);
  for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    sigaddset(&ending_signals, signal_number);
  }
  ::sigprocmask(SIG_BLOCK, &ending_signals, &previous);

  std::string temporary;
  const int fd = create_temporary(tree.control_fd, temporary);
  const bool written = fd >= 0 && fill_and_rename(tree.control_fd, fd, temporary, manifest);
  const int error = errno;
  if (!written && fd >= 0) {
    ::unlinkat(tree.control_fd, temporary.c_str(), 0);
  }
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (!written) {
    std::fprintf(stderr, "kelvo-digest: cannot write %s: %s\n",
                 shown(tree.path_of(std::string(control_area) + "/" + manifest_name)).c_str(),
                 std::strerror(error));
  }
  return written;
}

int write_package_tree(const char* directory, const char* package_option) {
  package_tree tree;
  tree.root = directory;
  while (tree.root.size() > 1 && tree.root.back() == '/') {
    tree.root.pop_back();
  }
  const owned_fd root_fd(::open(tree.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) {
    std::fprintf(stderr, "kelvo-digest: cannot read %s: %s\n", shown(tree.root).c_str(),
                 std::strerror(errno));
    return exit_failure;
  }
  tree.root_fd = root_fd.get();
  const std::string control_path = tree.path_of(control_area);
  struct stat status {};
  if (::fstatat(tree.root_fd, control_area, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(status.st_mode)) {
    std::fprintf(stderr,
                 "kelvo-digest: %s: a symbolic link; the control area must be a directory in "
                 "the tree\n",
                 shown(control_path).c_str());
    return exit_failure;
  }
  const owned_fd control_fd(
      ::openat(tree.root_fd, control_area, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (control_fd.get() < 0) {
    std::fprintf(stderr, "kelvo-digest: cannot read %s: %s\n", shown(control_path).c_str(),
                 std::strerror(errno));
    return exit_failure;
  }
  tree.control_fd = control_fd.get();

  const std::string package = package_option != nullptr ? package_option : read_package_field(tree);
  if (package.empty()) {
    return exit_failure;
  }

  tree_listing listing;
  const int walk_fd = ::dup(tree.root_fd);  // the walk closes the descriptor it reads
  if (walk_fd < 0 || !list_directory(tree, walk_fd, "", listing)) {
    return exit_failure;
  }
  if (!listing.newline_names.empty()) {
    std::sort(listing.newline_names.begin(), listing.newline_names.end());
    for (const std::string& name : listing.newline_names) {
      say_newline_refused(tree.path_of(name));
    }
    return exit_failure;
  }
  std::sort(listing.files.begin(), listing.files.end());  // std::string compares bytes as unsigned

  manifest_text manifest;
  const bool files_hashed = add_file_lines(tree, listing.files, manifest);
  const bool scripts_hashed = add_script_lines(tree, package, manifest);
  if (!files_hashed || !scripts_hashed) {
    return exit_failure;
  }
  if (!manifest.finish()) {
    std::fprintf(stderr, "kelvo-digest: out of memory for the manifest of %s\n",
                 shown(tree.root).c_str());
    return exit_failure;
  }
  return write_manifest(tree, manifest) ? 0 : exit_failure;
}

}  // namespace

int main(int argc, char** argv) {
  options opts;
  if (!parse_arguments(argc, argv, opts)) {
    return exit_usage;
  }
  if (opts.help || opts.version) {
    std::fputs(opts.help ? usage_text : "kelvo-digest " KELVO_VERSION "\n", stdout);
    return std::fflush(stdout) == 0 ? 0 : exit_failure;
  }
  if (opts.tree != nullptr) {
    return write_package_tree(opts.tree, opts.package);
  }
  return write_file_lines(opts.files);
}
