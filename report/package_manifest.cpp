// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/package_manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/descriptor_io.h"
#include "base/ownership.h"
#include "base/path.h"
#include "base/thread.h"
#include "pkgdb/admin_dir.h"
#include "pkgdb/control_file.h"
#include "pkgdb/manifest.h"
#include "pkgdb/package_files.h"
#include "pkgdb/package_name.h"
#include "pkgdb/whole_file.h"

namespace kelvo {
namespace {

constexpr const char* control_area = build_control_area;
constexpr const char* manifest_name = manifest_file_name;
constexpr mode_t manifest_mode = 0644;

bool holds_newline(std::string_view name) { return name.find('\n') != std::string_view::npos; }

std::string joined(const std::string& directory, const std::string& name) {
  std::string path(concat_path_length({directory.c_str(), "/", name.c_str()}), '\0');
  write_concat_path(path.data(), {directory.c_str(), "/", name.c_str()});
  return path;
}

// The package build tree: its root as named (for what is heard of) and descriptors for the root
// and its control area.
struct package_tree {
  std::string root;
  int root_fd = -1;
  int control_fd = -1;
  tree_listener listen;
  void* context;

  // The path of relative under the root (the root itself for an empty one).
  std::string path_of(const std::string& relative) const {
    if (relative.empty()) {
      return root;
    }
    return root == "/" ? root + relative : joined(root, relative);
  }
  void tell(tree_problem problem, const std::string& path, int error = 0,
            digest_verdict verdict = digest_verdict::has_digest) const {
    listen(context, tree_event{problem, path.c_str(), error, verdict});
  }
};

// The first word of the Package field of the control file's first paragraph; empty, after
// saying why, when there is none. The control file is not followed when it is a symbolic link.
std::string read_package_field(const package_tree& tree) {
  const std::string control_path =
      tree.path_of(std::string(control_area) + "/" + control_file_name);
  const file_descriptor control(
      ::openat(tree.control_fd, control_file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!control) {
    tree.tell(tree_problem::cannot_read_control, control_path, errno);
    return {};
  }
  heap_text text;
  const std::int32_t loaded = read_whole_file_from(control.get(), text);
  if (loaded < 0) {
    tree.tell(tree_problem::cannot_read_control, control_path,
              loaded == read_no_memory ? ENOMEM : EIO);
    return {};
  }
  const std::string_view value = first_paragraph_field(
      std::string_view(text.get(), static_cast<std::size_t>(loaded - 1)), package_field_name);
  std::string name(value.substr(0, value.find_first_of(" \t\r\n")));
  if (name.empty()) {
    tree.tell(tree_problem::no_package_field, control_path);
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
// left out. Takes dir_fd over. False, after telling why, when a directory cannot be read.
bool list_directory(const package_tree& tree, int dir_fd, const std::string& relative,
                    tree_listing& listing) {
  DIR* directory = ::fdopendir(dir_fd);
  if (directory == nullptr) {
    tree.tell(tree_problem::cannot_read, tree.path_of(relative), errno);
    ::close(dir_fd);
    return false;
  }
  bool complete = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) {
        tree.tell(tree_problem::cannot_read, tree.path_of(relative), errno);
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
      tree.tell(tree_problem::cannot_examine, tree.path_of(child), errno);
      complete = false;
      break;
    }
    if (S_ISREG(status.st_mode)) {
      listing.files.push_back(child);
    } else if (S_ISDIR(status.st_mode)) {
      const int child_fd =
          ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child_fd < 0) {
        tree.tell(tree_problem::cannot_read, tree.path_of(child), errno);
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

// Whether the file digest could not tell: the file might have a digest that a manifest would
// then leave out.
bool verdict_is_failure(digest_verdict verdict) {
  return verdict == digest_verdict::cannot_open || verdict == digest_verdict::read_error ||
         verdict == digest_verdict::no_memory;
}

// The manifest's text in memory: it reaches the disk only once it is complete.
struct manifest_text {
  byte_buffer text;
  bool whole = true;  // no line was lost for want of memory

  void add_line(const std::string& path, const std::uint8_t* digest) {
    char hex[hex_digest_size];
    digest_to_hex(digest, hex);
    whole = append_manifest_line(text, hex, path.c_str()) && whole;
  }
};

// Adds the line of each file in the tree that has a digest. False, after telling why, when a
// file could not be digested: the manifest would leave it out.
bool add_file_lines(const package_tree& tree, const std::vector<std::string>& files,
                    manifest_text& manifest) {
  bool complete = true;
  for (const std::string& relative : files) {
    std::uint8_t digest[raw_digest_size];
    // Opened inside the tree, as walked: a directory swapped for a link since cannot lead out.
    const digest_verdict verdict =
        digest_file_quiet(tree.root_fd, relative.c_str(), digest, &small_thread_starter());
    const int error = errno;  // why it could not be opened
    if (verdict == digest_verdict::has_digest) {
      manifest.add_line(relative, digest);
    } else if (verdict_is_failure(verdict)) {
      tree.tell(tree_problem::cannot_hash, tree.path_of(relative),
                verdict == digest_verdict::cannot_open ? error : 0, verdict);
      complete = false;
    }
  }
  return complete;
}

// Adds the line of each maintainer script that has a digest, under its installed name; the
// others that exist are told of as warnings. A script is not followed when it is a symbolic
// link. False, after telling why, when a script could not be examined or digested.
bool add_script_lines(const package_tree& tree, const std::string& package,
                      manifest_text& manifest) {
  bool complete = true;
  for (const maintainer_script which : unpacked_script_order) {
    const char* const script = script_name(which);
    const std::string path = tree.path_of(std::string(control_area) + "/" + script);
    struct stat status {};
    if (::fstatat(tree.control_fd, script, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        tree.tell(tree_problem::cannot_examine, path, errno);
        complete = false;
      }
      continue;
    }
    std::uint8_t digest[raw_digest_size];
    const digest_verdict verdict = S_ISREG(status.st_mode)
                                       ? digest_file_quiet(tree.control_fd, script, digest)
                                       : digest_verdict::not_regular;
    const int error = errno;  // why it could not be opened
    if (verdict == digest_verdict::has_digest) {
      const heap_text installed = manifest_script_path(package.c_str(), script);
      if (!installed) {
        manifest.whole = false;
        continue;
      }
      manifest.add_line(installed.get(), digest);
    } else if (verdict_is_failure(verdict)) {
      tree.tell(tree_problem::cannot_hash, path, verdict == digest_verdict::cannot_open ? error : 0,
                verdict);
      complete = false;
    } else {
      tree.tell(tree_problem::script_without_digest, path, 0, verdict);
    }
  }
  return complete;
}

// Opens the tree's root and its control area, which must be a directory of the tree itself.
bool open_tree(package_tree& tree, file_descriptor& root, file_descriptor& control) {
  root.reset(::open(tree.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    tree.tell(tree_problem::cannot_read, tree.root, errno);
    return false;
  }
  tree.root_fd = root.get();
  const std::string control_path = tree.path_of(control_area);
  struct stat status {};
  if (::fstatat(tree.root_fd, control_area, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(status.st_mode)) {
    tree.tell(tree_problem::control_area_is_link, control_path);
    return false;
  }
  control.reset(
      ::openat(tree.root_fd, control_area, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!control) {
    tree.tell(tree_problem::cannot_read, control_path, errno);
    return false;
  }
  tree.control_fd = control.get();
  return true;
}

// The manifest of the open tree, written or not (an earlier one then left for the caller).
tree_manifest_status write_open_tree(const package_tree& tree, const char* package,
                                     empty_tree empty) {
  const std::string name = package != nullptr ? package : read_package_field(tree);
  if (name.empty()) {
    return tree_manifest_not_written;
  }
  // Any other name could lead the scripts' paths out of dpkg's info directory.
  if (!is_valid_package_name(name)) {
    tree.tell(tree_problem::invalid_package_name, name);
    return tree_manifest_not_written;
  }

  tree_listing listing;
  const int walk_fd = ::fcntl(tree.root_fd, F_DUPFD_CLOEXEC, 0);  // the walk closes what it reads
  if (walk_fd < 0) {
    tree.tell(tree_problem::cannot_read, tree.root, errno);
    return tree_manifest_not_written;
  }
  if (!list_directory(tree, walk_fd, "", listing)) {
    return tree_manifest_not_written;
  }
  if (!listing.newline_names.empty()) {
    std::sort(listing.newline_names.begin(), listing.newline_names.end());
    for (const std::string& newline_name : listing.newline_names) {
      tree.tell(tree_problem::newline_in_name, tree.path_of(newline_name));
    }
    return tree_manifest_not_written;
  }
  std::sort(listing.files.begin(), listing.files.end());  // std::string compares bytes as unsigned

  manifest_text manifest;
  const bool files_hashed = add_file_lines(tree, listing.files, manifest);
  const bool scripts_hashed = add_script_lines(tree, name, manifest);
  if (!files_hashed || !scripts_hashed) {
    return tree_manifest_not_written;
  }
  if (!manifest.whole) {
    tree.tell(tree_problem::no_memory, tree.root);
    return tree_manifest_not_written;
  }
  if (manifest.text.size() == 0 && empty == empty_tree::none_when_empty) {
    return tree_manifest_left_out;
  }
  const int error = write_file_atomically(tree.control_fd, manifest_name, manifest.text.data(),
                                          manifest.text.size(), manifest_mode);
  if (error != 0) {
    tree.tell(tree_problem::cannot_write,
              tree.path_of(std::string(control_area) + "/" + manifest_name), error);
    return tree_manifest_not_written;
  }
  return tree_manifest_written;
}

// Removes an earlier manifest that no new one replaced: it describes another tree.
void remove_earlier_manifest(const package_tree& tree, bool told) {
  if (::unlinkat(tree.control_fd, manifest_name, 0) == 0) {
    if (told) {
      tree.tell(tree_problem::stale_removed,
                tree.path_of(std::string(control_area) + "/" + manifest_name));
    }
  } else if (errno != ENOENT) {
    tree.tell(tree_problem::cannot_remove_stale,
              tree.path_of(std::string(control_area) + "/" + manifest_name), errno);
  }
}

}  // namespace

tree_manifest_status write_tree_manifest(const char* dir, const char* package, empty_tree empty,
                                         tree_listener listen, void* context) {
  package_tree tree{dir, -1, -1, listen, context};
  while (tree.root.size() > 1 && tree.root.back() == '/') {
    tree.root.pop_back();
  }
  file_descriptor root;
  file_descriptor control;
  if (!open_tree(tree, root, control)) {
    return tree_manifest_not_written;
  }
  const tree_manifest_status status = write_open_tree(tree, package, empty);
  if (status != tree_manifest_written) {
    // Left out on purpose, an earlier manifest goes without a word.
    remove_earlier_manifest(tree, status == tree_manifest_not_written);
  }
  return status;
}

}  // namespace kelvo
