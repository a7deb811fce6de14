#include "report/package_report.h"

#include <cstdio>
#include <cstring>

#include "base/message.h"
#include "base/ownership.h"
#include "digest/file_digest.h"
#include "pkgdb/diversions.h"
#include "pkgdb/listed_paths.h"
#include "pkgdb/manifest.h"
#include "pkgdb/whole_file.h"
#include "report/channel.h"

namespace kelvo {
namespace {

// The installed scripts, in the order in which they follow a package's files.
constexpr const char* installed_scripts[] = {"preinst", "postinst", "prerm", "postrm"};

heap_text copy_text(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  heap_text copy = heap_alloc_text(size);
  if (copy) {
    std::memcpy(copy.get(), text, size);
  }
  return copy;
}

// path_format with package in place of its one "%s"; empty when memory is exhausted.
heap_text format_script_path(const char* path_format, const char* package) {
  const std::size_t size = std::strlen(path_format) + std::strlen(package) + 1;
  heap_text path = heap_alloc_text(size);
  if (!path) {
    return path;
  }
  const char* const placeholder = std::strstr(path_format, "%s");
  if (placeholder == nullptr) {
    std::snprintf(path.get(), size, "%s", path_format);
    return path;
  }
  // Only the one "%s" is replaced; any other "%" in the format stays as it is.
  std::snprintf(path.get(), size, "%.*s%s%s", static_cast<int>(placeholder - path_format),
                path_format, package, placeholder + 2);
  return path;
}

// Appends behind tail and returns the new tail; a node that cannot be had leaves the file out
// and the tail where it was.
file_entry* append_or_keep(file_entry* tail, const char* path, const char* digest) {
  file_entry* const node = file_entry_append(tail, path, digest);
  return node != nullptr ? node : tail;
}

// The diversion table, read at most once per report and only when a file needs it.
struct lazy_diversions {
  const char* admin_dir;
  diversion_table_ptr table;
  bool loaded = false;

  const diversion_table* get() {
    if (!loaded) {
      table.reset(diversion_table_load_from(admin_dir));
      loaded = true;
    }
    return table.get();
  }
};

// Loads ADMIN_DIR/info/PACKAGE.WHAT; a negative result when it cannot be read (no memory for
// its path included).
std::int32_t read_info_file(const char* admin_dir, const char* package, const char* what,
                            heap_text& text) {
  const heap_text path = info_file_path(admin_dir, package, what);
  if (!path) {
    text.reset();
    return read_no_memory;
  }
  return read_whole_file_at(path.get(), text);
}

bool append_manifest_file(void* context, const char* path, const char* current_digest) {
  auto& tail = *static_cast<file_entry**>(context);
  // An "R" entry before any accepted "H" entry has no declared digest: it is left out.
  if (!digest_is_set(current_digest)) {
    return false;
  }
  const std::size_t length = std::strlen(path);
  const heap_text absolute = heap_alloc_text(length + 2);
  if (!absolute) {
    return false;
  }
  absolute.get()[0] = '/';
  std::memcpy(absolute.get() + 1, path, length + 1);
  tail = append_or_keep(tail, absolute.get(), current_digest);
  return false;
}

file_entry_list list_from_manifest(const dpkg_location& where, const char* package, char* digest) {
  heap_text text;
  if (read_info_file(where.admin_dir, package, "digsigsums", text) < 0) {
    write_fixed_message("No digsigsums file\n");
    return nullptr;
  }
  file_entry_list list(file_entry_new());
  if (!list) {
    text.reset();
    write_fixed_message("Cannot create list\n");
    return nullptr;
  }
  file_entry* tail = list.get();
  mark_no_digest_yet(digest);
  scan_manifest(text.get(), digest, true, append_manifest_file, &tail);
  return list;
}

// The md5sums list or the file list: each listed file that has a digest, then the installed
// maintainer scripts.
struct listed_files {
  const dpkg_location& where;
  const char* package;
  lazy_diversions& diversions;
  char* digest;
  file_entry* tail;
};

void append_listed_file(void* context, const char* path) {
  auto& files = *static_cast<listed_files*>(context);
  // A file that another package diverts lies at the diverted path; hashing the listed path
  // would digest the diverting package's file, or nothing.
  const char* const lies_at = diversion_table_lookup(files.diversions.get(), files.package, path);
  const heap_text read_at = path_under_root(files.where, lies_at);
  if (read_at && hash_file(read_at.get(), files.digest, hex_digest_size) == 0) {
    files.tail = append_or_keep(files.tail, path, files.digest);
  }
}

file_entry_list list_from_listed_files(const dpkg_location& where, const char* package,
                                       listed_layout layout, lazy_diversions& diversions,
                                       char* digest) {
  heap_text text;
  const char* const what = layout == listed_layout::md5sums ? "md5sums" : "list";
  if (read_info_file(where.admin_dir, package, what, text) < 0) {
    return nullptr;
  }
  file_entry_list list(file_entry_new());
  if (!list) {
    return nullptr;
  }
  listed_files files{where, package, diversions, digest, list.get()};
  scan_listed_paths(text.get(), layout, append_listed_file, &files);
  text.reset();
  add_maintainer_scripts_at(files.tail, where, package);
  return list;
}

void send_requests(const char* package, const file_entry* head, lazy_diversions& diversions,
                   const hash_fds& fds) {
  if (head->next == nullptr) {
    return;
  }
  const diversion_table* const table = diversions.get();
  for (const file_entry* entry = head->next; entry != nullptr; entry = entry->next) {
    // A failed request has had its message; the remaining files are still reported.
    send_hash_request(package, diversion_table_lookup(table, package, entry->path), entry->digest,
                      false, fds.read_fd, fds.write_fd);
  }
}

}  // namespace

file_entry* file_entry_new() {
  auto* const head = static_cast<file_entry*>(allocate_block(sizeof(file_entry)));
  if (head != nullptr) {
    *head = file_entry{nullptr, nullptr, nullptr};
  }
  return head;
}

file_entry* file_entry_append(file_entry* tail, const char* path, const char* digest) {
  heap_ptr<file_entry> node(static_cast<file_entry*>(allocate_block(sizeof(file_entry))));
  heap_text path_copy = copy_text(path);
  heap_text digest_copy = copy_text(digest);
  if (!node || !path_copy || !digest_copy) {
    return nullptr;
  }
  *node = file_entry{path_copy.release(), digest_copy.release(), nullptr};
  tail->next = node.get();
  return node.release();
}

void file_entry_free_list(file_entry* head) {
  while (head != nullptr) {
    file_entry* const next = head->next;
    release_block(head->path);
    release_block(head->digest);
    release_block(head);
    head = next;
  }
}

file_entry* add_script_entry(file_entry* tail, const char* package, const char* path_format) {
  const heap_text path = format_script_path(path_format, package);
  if (!path) {
    return tail;
  }
  char digest[hex_digest_size];
  if (hash_file(path.get(), digest, hex_digest_size) != 0) {
    return tail;
  }
  return append_or_keep(tail, path.get(), digest);
}

file_entry* add_maintainer_scripts_at(file_entry* tail, const dpkg_location& where,
                                      const char* package) {
  for (const char* script : installed_scripts) {
    const heap_text path = info_file_path(where.admin_dir, package, script);
    if (!path) {
      continue;
    }
    char digest[hex_digest_size];
    if (hash_file(path.get(), digest, hex_digest_size) == 0) {
      tail = append_or_keep(tail, path_seen_in_root(where, path.get()), digest);
    }
  }
  return tail;
}

file_entry* add_maintainer_scripts(file_entry* tail, const char* package) {
  return add_maintainer_scripts_at(tail, dpkg_location_from_environment(), package);
}

int report_package_files(const char* package) {
  return report_package_files_at(dpkg_location_from_environment(), package);
}

int report_package_files_at(const dpkg_location& where, const char* package) {
  hash_fds fds{};
  if (get_hash_fds(fds.read_fd, fds.write_fd) != 0) {
    return -1;
  }
  // Serves as the manifest scan's current digest and as hash_file's output.
  char digest[hex_digest_size];
  lazy_diversions diversions{where.admin_dir, {}, false};
  file_entry_list list = list_from_manifest(where, package, digest);
  if (!list) {
    list = list_from_listed_files(where, package, listed_layout::md5sums, diversions, digest);
  }
  if (!list) {
    list = list_from_listed_files(where, package, listed_layout::file_list, diversions, digest);
  }
  if (!list) {
    return -2;
  }
  send_requests(package, list.get(), diversions, fds);
  return 0;
}

}  // namespace kelvo
