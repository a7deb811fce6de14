// SPDX-License-Identifier: GPL-2.0-or-later
#include "pkgdb/admin_dir.h"

#include <climits>
#include <cstring>

#include "base/path.h"

namespace kelvo {
namespace {

// value, spelt the one way: where it stands when it is so already, else in text.
bool use_normal(const char* value, heap_text& text, const char*& used) {
  // A value used in place is borrowed, so it must outlive whatever keeps the pointer; otherwise
  // the pointer leads into text, which must live as long. False means that the normal form could
  // not be built.
  if (is_normal_path(value)) {
    used = value;
    return true;
  }
  text = normal_path(value);
  used = text.get();
  return static_cast<bool>(text);
}

}  // namespace

location_status choose_dpkg_location(const char* admindir_option, const char* root_option,
                                     const dpkg_environment& environment,
                                     chosen_location& chosen) noexcept {
  // Starts from the built-in defaults, so nothing from an earlier choice survives in a reused
  // object, and a run with no options or environment ends with /var/lib/dpkg and an empty root.
  chosen = chosen_location{};
  const char* const root = root_option != nullptr ? root_option : environment.root;
  if (root != nullptr) {
    chosen.root_from =
        root_option != nullptr ? location_source::option : location_source::environment;
    if (!use_normal(root, chosen.root_text, chosen.where.root)) {
      return location_status::no_memory;
    }
    // An empty root lets later code put root in front of a path without doubling the slash, and
    // its first character tells whether there is a root at all. root_from still records who gave
    // the "/".
    if (std::strcmp(chosen.where.root, "/") == 0) {
      chosen.where.root = "";  // the running system
    } else if (char resolved[PATH_MAX]; ::realpath(chosen.where.root, resolved) != nullptr &&
                                        std::strcmp(resolved, chosen.where.root) != 0) {
      // Reached only when realpath succeeds and gives another spelling. A root that does not
      // resolve, or resolves to itself, leaves resolved_root null, and path_seen_in_root then goes
      // by the given spelling alone.
      chosen.resolved_root_text = copy_text(resolved);
      chosen.where.resolved_root = chosen.resolved_root_text.get();
    }
  }
  // A root option overrides the environment's admin directory as well as its root. With a root
  // option of /srv/image and DPKG_ADMINDIR set to /data/db, the result is /srv/image/var/lib/dpkg,
  // not /data/db.
  const char* const from_environment = root_option == nullptr ? environment.admin_dir : nullptr;
  if (admindir_option != nullptr || from_environment != nullptr) {
    chosen.admin_dir_from =
        admindir_option != nullptr ? location_source::option : location_source::environment;
    if (!use_normal(admindir_option != nullptr ? admindir_option : from_environment,
                    chosen.admin_dir_text, chosen.where.admin_dir)) {
      return location_status::no_memory;
    }
  } else if (chosen.where.root[0] != '\0') {
    chosen.admin_dir_text = concat_path({chosen.where.root, default_admin_dir});
    if (!chosen.admin_dir_text) {
      return location_status::no_memory;
    }
    chosen.where.admin_dir = chosen.admin_dir_text.get();
    // The directory was derived from the root, so it takes the root's source; the flag beside it
    // tells this apart from a directory that was named directly.
    chosen.admin_dir_from = chosen.root_from;
    chosen.admin_dir_from_root = true;
  }
  return location_status::chosen;
}

const char* script_name(maintainer_script script) noexcept {
  switch (script) {
    case maintainer_script::preinst:
      return "preinst";
    case maintainer_script::prerm:
      return "prerm";
    case maintainer_script::postinst:
      return "postinst";
    case maintainer_script::postrm:
      return "postrm";
  }
  // The switch has no default and covers the four enumerators; this is reached only by a value
  // outside them, and gives an empty name instead of a null pointer.
  return "";
}

heap_text admin_file_path(const char* admin_dir, const char* name) noexcept {
  return concat_path({admin_dir, "/", name});
}

heap_text info_file_path(const char* admin_dir, const char* package, const char* what) noexcept {
  // The block is sized and filled by the two functions below, which must go on joining the same
  // pieces in the same order, or the write would not fit its block.
  heap_text path = heap_alloc_text(info_file_path_size(admin_dir, package, what));
  if (path) {
    write_info_file_path(path.get(), admin_dir, package, what);
  }
  return path;
}

std::size_t info_file_path_size(const char* admin_dir, const char* package,
                                const char* what) noexcept {
  // The 1 is for the terminating NUL. /var/lib/dpkg, bash and list make
  // /var/lib/dpkg/info/bash.list, 28 characters, so 29 bytes.
  return concat_path_length({admin_dir, "/info/", package, ".", what}) + 1;
}

void write_info_file_path(char* out, const char* admin_dir, const char* package,
                          const char* what) noexcept {
  write_concat_path(out, {admin_dir, "/info/", package, ".", what});
}

heap_text unpacked_file_path(const char* admin_dir, const char* name) noexcept {
  return concat_path({admin_dir, "/tmp.ci/", name});
}

// Adding 1 to default_admin_dir skips its leading slash, which makes the name relative to the
// root.
heap_text manifest_script_path(const char* package, const char* script) noexcept {
  // A package's manifest names its scripts where dpkg installs them on the running system: its
  // own database, whatever the admin directory of the run that reads it.
  return info_file_path(default_admin_dir + 1, package, script);
}

heap_text path_under_root(const dpkg_location& where, const char* path) noexcept {
  // A path without its leading "/" is still a path of the installed system, not a sibling of
  // the root that shares its name as a prefix.
  const bool needs_separator = where.root[0] != '\0' && path[0] != '/';
  // With root /srv/image, both etc/passwd and /etc/passwd give /srv/image/etc/passwd. With an
  // empty root no separator is added, so a relative path stays relative.
  return concat_path({where.root, needs_separator ? "/" : "", path});
}

namespace {

// path without root in front of it when it lies in root; none otherwise.
const char* within(const char* root, const char* path) {
  const std::size_t length = root != nullptr ? std::strlen(root) : 0;
  // The prefix must end at a component boundary: for root /srv/image, the path /srv/image2/x fails
  // because path[10] is '2', and so does the root itself, which ends there. The index is in bounds
  // because it is read only after the first length characters matched.
  if (length == 0 || std::strncmp(path, root, length) != 0 || path[length] != '/') {
    return nullptr;
  }
  // Points into the caller's path, keeping the slash that follows the root; nothing is copied.
  return path + length;
}

}  // namespace

// The root as given is tried before its resolved form, so a path spelt either way is recognised.
// When neither matches, the very pointer passed in comes back, which place_of_admin_file relies
// on.
const char* path_seen_in_root(const dpkg_location& where, const char* path) noexcept {
  if (const char* seen = within(where.root, path)) {
    return seen;
  }
  const char* const seen = within(where.resolved_root, path);
  return seen != nullptr ? seen : path;
}

bool place_of_admin_file(const dpkg_location& where, int root_fd, const char* path,
                         file_place& place) noexcept {
  const char* const seen = path_seen_in_root(where, path);
  // Comparing pointers is enough: a stripped path starts at least one character further on, and an
  // unstripped one is the same pointer. place is filled in even when the result is false, so the
  // caller must test the result before using it.
  place = {seen != path ? root_fd : -1, seen};
  return seen == path || root_fd >= 0;
}

}  // namespace kelvo
