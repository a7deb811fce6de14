// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/package_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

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

constexpr const char request_failed[] = "the request failed";

const char* read_failure_reason(std::int32_t result) {
  return result == read_no_memory ? "out of memory" : "cannot be read";
}

// Loads ADMIN_DIR/info/PACKAGE.WHAT. A file that is there but cannot be loaded is said to be left
// out; one that cannot be opened is simply missing.
bool load_info_file(const char* admin_dir, const char* package, const char* what,
                    const message_sink* messages, heap_text& text, int& left_out) {
  const heap_text path = info_file_path(admin_dir, package, what);
  const std::int32_t result = path ? read_whole_file_at(path.get(), text) : read_no_memory;
  if (result >= 0) {
    return true;
  }
  if (result != read_cannot_open) {
    write_left_out_info_file(messages, admin_dir, package, what, read_failure_reason(result));
    ++left_out;
  }
  return false;
}

struct gathering {
  const dpkg_location& where;
  const char* package;
  const package_file_visitor& visitor;
  report_diversions& diversions;
  const message_sink* messages;
  int left_out;
};

void left_out_for_memory(gathering& g, const char* what) {
  write_left_out(g.messages, what, "out of memory");
  ++g.left_out;
}

bool take_manifest_file(void* context, const char* path, const char* current_digest) {
  auto& g = *static_cast<gathering*>(context);
  // An "R" entry before any accepted "H" entry has no declared digest: it is never reported.
  const char* const digest = digest_is_set(current_digest) ? current_digest : nullptr;
  const std::size_t length = std::strlen(path);
  const heap_text absolute = heap_alloc_text(length + 2);
  if (!absolute) {
    format_message(g.messages, "Left out /%s: out of memory\n", path);
    ++g.left_out;
    return false;
  }
  absolute.get()[0] = '/';
  std::memcpy(absolute.get() + 1, path, length + 1);
  if (!g.visitor.declared(g.visitor.context, absolute.get(), digest) && digest != nullptr) {
    left_out_for_memory(g, absolute.get());
  }
  return false;
}

// The manifest: true when it decides the report (it was loaded and a list could be begun).
bool gather_manifest(gathering& g, bool quiet) {
  heap_text text;
  if (!load_info_file(g.where.admin_dir, g.package, "digsigsums", g.messages, text, g.left_out)) {
    if (!quiet) {
      write_fixed_message_to(g.messages, "No digsigsums file\n");
    }
    return false;
  }
  if (!g.visitor.begin(g.visitor.context)) {
    text.reset();
    write_fixed_message_to(g.messages, "Cannot create list\n");
    write_left_out_info_file(g.messages, g.where.admin_dir, g.package, "digsigsums",
                             "out of memory");
    ++g.left_out;
    return false;
  }
  char digest[current_digest_size];
  mark_no_digest_yet(digest);
  scan_manifest(text.get(), digest, true, take_manifest_file, &g, g.messages);
  return true;
}

void take_listed_file(void* context, const char* path) {
  auto& g = *static_cast<gathering*>(context);
  // A file that another package diverts lies at the diverted path; hashing the listed path
  // would digest the diverting package's file, or nothing.
  const diversion_table* const table =
      report_diversions_get(g.diversions, g.where.admin_dir, g.messages);
  const char* const lies_at = diversion_table_lookup(table, g.package, path);
  if (!g.visitor.to_hash(g.visitor.context, path, lies_at, g.where.root[0] != '\0', false)) {
    left_out_for_memory(g, path);
  }
}

void gather_maintainer_scripts(gathering& g) {
  for (const char* script : installed_scripts) {
    const heap_text path = info_file_path(g.where.admin_dir, g.package, script);
    if (!path) {
      write_left_out_info_file(g.messages, g.where.admin_dir, g.package, script, "out of memory");
      ++g.left_out;
      continue;
    }
    if (!g.visitor.to_hash(g.visitor.context, path_seen_in_root(g.where, path.get()), path.get(),
                           false, true)) {
      left_out_for_memory(g, path.get());
    }
  }
}

// The md5sums list or the file list: each listed file, then the installed maintainer scripts.
bool gather_listed_files(gathering& g, listed_layout layout) {
  heap_text text;
  const char* const what = layout == listed_layout::md5sums ? "md5sums" : "list";
  if (!load_info_file(g.where.admin_dir, g.package, what, g.messages, text, g.left_out)) {
    return false;
  }
  if (!g.visitor.begin(g.visitor.context)) {
    write_left_out_info_file(g.messages, g.where.admin_dir, g.package, what, "out of memory");
    ++g.left_out;
    return false;
  }
  scan_listed_paths(text.get(), layout, take_listed_file, &g);
  text.reset();
  gather_maintainer_scripts(g);
  return true;
}

// The single-package report's side of the gathering: files hashed at once, in order, into the
// list of file entries.
struct immediate_list {
  file_entry_list list;
  file_entry* tail = nullptr;
  int root_fd;
};

bool begin_list(void* context) {
  auto& l = *static_cast<immediate_list*>(context);
  l.list.reset(file_entry_new());
  l.tail = l.list.get();
  return l.list != nullptr;
}

bool append_declared(void* context, const char* path, const char* digest) {
  auto& l = *static_cast<immediate_list*>(context);
  if (digest == nullptr) {
    return true;
  }
  file_entry* const node = file_entry_append(l.tail, path, digest);
  if (node == nullptr) {
    return false;
  }
  l.tail = node;
  return true;
}

bool append_hashed(void* context, const char* name, const char* read_path, bool in_root, bool) {
  auto& l = *static_cast<immediate_list*>(context);
  std::uint8_t raw[raw_digest_size];
  // A root that could not be opened holds no file that can be read.
  const digest_verdict verdict = in_root && l.root_fd < 0
                                     ? digest_verdict::cannot_open
                                     : digest_file_quiet(in_root ? l.root_fd : -1, read_path, raw);
  write_digest_messages(stderr, verdict, read_path);
  if (verdict == digest_verdict::no_memory || verdict == digest_verdict::read_error) {
    write_left_out(nullptr, name, digest_verdict_text(verdict));
    return true;
  }
  if (verdict != digest_verdict::has_digest) {
    return true;
  }
  char digest[hex_digest_size];
  digest_to_hex(raw, digest);
  file_entry* const node = file_entry_append(l.tail, name, digest);
  if (node == nullptr) {
    return false;
  }
  l.tail = node;
  return true;
}

void send_requests(const char* admin_dir, const char* package, const file_entry* head,
                   report_diversions& diversions, const hash_fds& fds) {
  if (head->next == nullptr) {
    return;
  }
  const diversion_table* const table = report_diversions_get(diversions, admin_dir, nullptr);
  for (const file_entry* entry = head->next; entry != nullptr; entry = entry->next) {
    // A failed request has had the channel's message, which does not say whose it was; the
    // remaining files are still reported.
    const char* const name = diversion_table_lookup(table, package, entry->path);
    if (send_hash_request(package, name, entry->digest, false, fds.read_fd, fds.write_fd) != 0) {
      write_left_out(nullptr, name, request_failed);
    }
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
  const int root_fd = open_root(where);
  immediate_list list{nullptr, nullptr, root_fd};
  report_diversions diversions;
  const package_file_visitor visitor{begin_list, append_declared, append_hashed, &list};
  const gathered_package gathered =
      gather_package_files(where, package, visitor, diversions, nullptr, false);
  if (root_fd >= 0) {
    ::close(root_fd);
  }
  if (gathered.result != 0) {
    return gathered.result;
  }
  send_requests(where.admin_dir, package, list.list.get(), diversions, fds);
  return 0;
}

const diversion_table* report_diversions_get(report_diversions& diversions, const char* admin_dir,
                                             const message_sink* messages) {
  if (!diversions.loaded) {
    diversions.table.reset(diversion_table_load_from(admin_dir, messages));
    diversions.loaded = true;
  }
  return diversions.table.get();
}

gathered_package gather_package_files(const dpkg_location& where, const char* package,
                                      const package_file_visitor& visitor,
                                      report_diversions& diversions, const message_sink* messages,
                                      bool quiet) {
  gathering g{where, package, visitor, diversions, messages, 0};
  const bool listed = gather_manifest(g, quiet) || gather_listed_files(g, listed_layout::md5sums) ||
                      gather_listed_files(g, listed_layout::file_list);
  return {listed ? 0 : -2, g.left_out};
}

void write_left_out(const message_sink* messages, const char* what, const char* why) {
  format_message(messages, "Left out %s: %s\n", what, why);
}

void write_left_out_info_file(const message_sink* messages, const char* admin_dir,
                              const char* package, const char* what, const char* why) {
  format_message(messages, "Left out %s/info/%s.%s: %s\n", admin_dir, package, what, why);
}

int open_root(const dpkg_location& where) {
  if (where.root[0] == '\0') {
    return -1;
  }
  return ::open(where.root, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace kelvo
