// kelvo-digest: the digsigsums manifest writer for package builders. Its lines are those of
// print_digest_line, so that the hook reads back exactly the digests that it would compute.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "digest/file_digest.h"

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 64;

constexpr char usage_text[] =
    "Usage: kelvo-digest FILE...\n"
    "       kelvo-digest --package-tree DIR [--package NAME]\n"
    "       kelvo-digest --help\n"
    "\n"
    "Writes the digsigsums manifest line (\"H 40 <digest> R <length> <path>\") of each FILE\n"
    "that has a digest, a \"#!\" script or an ELF32 file, to standard output; a FILE without\n"
    "one is named on standard error and makes the exit status 1.\n"
    "\n"
    "With --package-tree, writes DIR/DEBIAN/digsigsums for the package build tree DIR: a line\n"
    "for every regular file outside DIR/DEBIAN that has a digest, by path relative to DIR in\n"
    "byte order, then one for each maintainer script in DIR/DEBIAN (preinst, prerm, postinst,\n"
    "postrm) under its installed name var/lib/dpkg/info/NAME.SCRIPT. NAME is the Package\n"
    "field of DIR/DEBIAN/control unless --package gives it.\n"
    "\n"
    "Exit status: 0 when every line was written, 1 on a file without a digest or a failure,\n"
    "64 on wrong usage.\n";

constexpr const char* maintainer_scripts[] = {"preinst", "prerm", "postinst", "postrm"};

struct options {
  bool help = false;
  const char* tree = nullptr;
  const char* package = nullptr;
  std::vector<const char*> files;
};

std::string join_path(const std::string& directory, const std::string& name) {
  std::string path = directory;
  path += '/';
  path += name;
  return path;
}

bool is_option(const char* arg) { return arg[0] == '-' && arg[1] != '\0'; }

// The value after the option at argv[at]; each option is given once.
bool take_value(int argc, char** argv, int& at, const char*& value) {
  if (value != nullptr || at + 1 >= argc) {
    return false;
  }
  value = argv[++at];
  return true;
}

// Fills opts from the arguments; false on wrong usage.
bool parse_arguments(int argc, char** argv, options& opts) {
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (options_ended || !is_option(arg)) {
      opts.files.push_back(arg);
    } else if (std::strcmp(arg, "--") == 0) {
      options_ended = true;
    } else if (std::strcmp(arg, "--help") == 0) {
      opts.help = true;
    } else if (std::strcmp(arg, "--package-tree") == 0) {
      if (!take_value(argc, argv, i, opts.tree)) {
        return false;
      }
    } else if (std::strcmp(arg, "--package") == 0) {
      if (!take_value(argc, argv, i, opts.package)) {
        return false;
      }
    } else {
      return false;
    }
  }
  if (opts.help) {
    return true;
  }
  if (opts.tree != nullptr) {
    return opts.files.empty();
  }
  return opts.package == nullptr && !opts.files.empty();
}

int write_file_lines(const std::vector<const char*>& files) {
  int status = 0;
  for (const char* file : files) {
    std::uint8_t digest[kelvo::raw_digest_size];
    if (!kelvo::compute_file_digest(file, digest)) {
      std::fprintf(stderr, "kelvo-digest: %s: no digest\n", file);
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

// The Package field of the control file's first paragraph; empty when there is none.
std::string read_package_field(const std::string& control_path) {
  std::FILE* control = std::fopen(control_path.c_str(), "r");
  if (control == nullptr) {
    return {};
  }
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
  return name;
}

// Adds the relative path of every regular file under root/relative to paths, without following
// symbolic links; the top level's DEBIAN is the control area and is left out. False when a
// directory cannot be read.
bool collect_regular_files(const std::string& root, const std::string& relative,
                           std::vector<std::string>& paths) {
  const std::string directory = relative.empty() ? root : join_path(root, relative);
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) {
    std::fprintf(stderr, "kelvo-digest: cannot read %s: %s\n", directory.c_str(),
                 std::strerror(errno));
    return false;
  }
  bool complete = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) {
        std::fprintf(stderr, "kelvo-digest: cannot read %s: %s\n", directory.c_str(),
                     std::strerror(errno));
        complete = false;
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || (relative.empty() && name == "DEBIAN")) {
      continue;
    }
    const std::string child = relative.empty() ? name : join_path(relative, name);
    struct stat status {};
    if (::lstat(join_path(root, child).c_str(), &status) != 0) {
      std::fprintf(stderr, "kelvo-digest: cannot examine %s/%s: %s\n", root.c_str(), child.c_str(),
                   std::strerror(errno));
      complete = false;
      break;
    }
    if (S_ISDIR(status.st_mode)) {
      if (!collect_regular_files(root, child, paths)) {
        complete = false;
        break;
      }
    } else if (S_ISREG(status.st_mode)) {
      paths.push_back(child);
    }
  }
  ::closedir(listing);
  return complete;
}

// Writes the manifest lines of the tree to out; files without a digest are left out.
void write_tree_lines(std::FILE* out, const std::string& root,
                      const std::vector<std::string>& paths, const std::string& package) {
  std::uint8_t digest[kelvo::raw_digest_size];
  for (const std::string& path : paths) {
    if (kelvo::compute_file_digest(join_path(root, path).c_str(), digest)) {
      kelvo::write_digest_line(out, path.c_str(), digest);
    }
  }
  for (const char* script : maintainer_scripts) {
    const std::string script_path = root + "/DEBIAN/" + script;
    if (kelvo::compute_file_digest(script_path.c_str(), digest)) {
      const std::string installed = "var/lib/dpkg/info/" + package + "." + script;
      kelvo::write_digest_line(out, installed.c_str(), digest);
    }
  }
}

int write_package_tree(const char* tree, const char* package_option) {
  std::string root = tree;
  while (root.size() > 1 && root.back() == '/') {
    root.pop_back();
  }
  const std::string control_path = root + "/DEBIAN/control";
  const std::string package =
      package_option != nullptr ? package_option : read_package_field(control_path);
  if (package.empty()) {
    std::fprintf(stderr, "kelvo-digest: %s: no Package field; name the package with --package\n",
                 control_path.c_str());
    return exit_failure;
  }

  std::vector<std::string> paths;
  if (!collect_regular_files(root, "", paths)) {
    return exit_failure;
  }
  std::sort(paths.begin(), paths.end());  // std::string compares bytes as unsigned: byte order

  const std::string manifest_path = root + "/DEBIAN/digsigsums";
  std::FILE* out = std::fopen(manifest_path.c_str(), "w");
  if (out == nullptr) {
    std::fprintf(stderr, "kelvo-digest: cannot write %s: %s\n", manifest_path.c_str(),
                 std::strerror(errno));
    return exit_failure;
  }
  write_tree_lines(out, root, paths, package);
  const bool written = std::ferror(out) == 0;
  if (std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "kelvo-digest: cannot write %s\n", manifest_path.c_str());
    ::unlink(manifest_path.c_str());  // a partial manifest must not reach a package
    return exit_failure;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  options opts;
  if (!parse_arguments(argc, argv, opts)) {
    std::fputs(usage_text, stderr);
    return exit_usage;
  }
  if (opts.help) {
    std::fputs(usage_text, stdout);
    return std::fflush(stdout) == 0 ? 0 : exit_failure;
  }
  if (opts.tree != nullptr) {
    return write_package_tree(opts.tree, opts.package);
  }
  return write_file_lines(opts.files);
}
