// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/package_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/descriptor_io.h"
#include "base/open_file.h"
#include "base/ownership.h"
#include "base/thread.h"
#include "pkgdb/diversions.h"
#include "pkgdb/info_listing.h"
#include "pkgdb/listed_paths.h"
#include "pkgdb/manifest.h"
#include "pkgdb/original_interface.h"
#include "pkgdb/status.h"
#include "pkgdb/whole_file.h"

namespace kelvo {
namespace {

// ---- Nodes: the node first, then (for an entry that is digested) room for its hex digest, then
// its strings; each a block of its own, or carved from a package's pool.

// Blocks that one package's nodes are carved from, all released together once the package is
// sent: a few allocations for a package's many nodes, and a few releases, on the one thread
// that sends (and so cannot share its work) included.
class node_pool {
 public:
  node_pool() noexcept = default;
  node_pool(const node_pool&) = delete;
  node_pool& operator=(const node_pool&) = delete;
  ~node_pool() {
    while (last_ != nullptr) {
      block* const previous = last_->previous;
      release_block(last_);
      last_ = previous;
    }
  }

  // size bytes aligned for any node, or none when memory is exhausted (the next call tries
  // again).
  void* take(std::size_t size) noexcept {
    size = (size + alignment - 1) / alignment * alignment;
    if (static_cast<std::size_t>(end_ - at_) < size) {
      const std::size_t wanted = std::max(next_size_, size + header);
      auto* const fresh = static_cast<block*>(allocate_block(wanted));
      if (fresh == nullptr) {
        return nullptr;
      }
      fresh->previous = last_;
      last_ = fresh;
      at_ = reinterpret_cast<char*>(fresh) + header;
      end_ = reinterpret_cast<char*>(fresh) + wanted;
      next_size_ = std::min(2 * next_size_, largest_block);
    }
    void* const taken = at_;
    at_ += size;
    return taken;
  }

 private:
  struct block {
    block* previous;
  };
  static constexpr std::size_t alignment = alignof(std::max_align_t);
  static constexpr std::size_t header = (sizeof(block) + alignment - 1) / alignment * alignment;
  static constexpr std::size_t largest_block = std::size_t{64} * 1024;
  block* last_ = nullptr;
  char* at_ = nullptr;
  char* end_ = nullptr;
  std::size_t next_size_ = 4096;
};

file_entry* new_node(node_pool* pool, std::size_t extra) {
  const std::size_t size = sizeof(file_entry) + extra;
  void* const block = pool != nullptr ? pool->take(size) : allocate_block(size);
  if (block == nullptr) {
    return nullptr;
  }
  auto* const node = static_cast<file_entry*>(block);
  *node = file_entry{};
  node->verdict = digest_verdict::has_digest;
  return node;
}

// A list's head: every field none.
file_entry* new_head(node_pool* pool) {
  file_entry* const head = new_node(pool, 0);
  if (head != nullptr) {
    head->verdict = digest_verdict::not_in_manifest;
  }
  return head;
}

char* after_node(file_entry* node) { return reinterpret_cast<char*>(node + 1); }

// Copies length bytes of text to at and a terminator; returns the copy and moves at past it.
char* put(char*& at, const char* text, std::size_t length) {
  char* const copy = at;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  at += length + 1;
  return copy;
}

void link_behind(file_entry* tail, file_entry* node) { tail->next = node; }

// A manifest's entry: "/" and the path of its "R" entry, with the digest declared for it (none:
// no "H" entry was accepted before it). With room, a check's digest of the file goes there.
file_entry* append_declared(node_pool& pool, file_entry* tail, const char* relative,
                            const char* digest, bool room) {
  const std::size_t length = std::strlen(relative);
  const std::size_t digest_length = digest != nullptr ? std::strlen(digest) : 0;
  const std::size_t computed = room ? hex_digest_size : 0;
  file_entry* const node =
      new_node(&pool, computed + 1 + length + 1 + (digest != nullptr ? digest_length + 1 : 0));
  if (node == nullptr) {
    return nullptr;
  }
  char* at = after_node(node);
  if (room) {
    node->computed = at;
    at += computed;
  }
  node->path = at;
  *at++ = '/';
  put(at, relative, length);
  if (digest != nullptr) {
    node->digest = put(at, digest, digest_length);
  } else {
    node->verdict = digest_verdict::not_in_manifest;
  }
  link_behind(tail, node);
  return node;
}

// A file to digest, as dpkg files the path its source names: "/" and the path without its leading
// "/" and "./" (so that " etc/rel" is /etc/rel, never a file of the current directory);
// read_path and request_path are for the caller to set.
file_entry* append_listed(node_pool& pool, file_entry* tail, std::string_view path, bool in_root) {
  const std::string_view tail_of_path = dpkg_path_tail(path);
  // Already so spelt: taken as it stands.
  const bool as_given = tail_of_path.size() + 1 == path.size();
  file_entry* const node = new_node(&pool, hex_digest_size + 1 + tail_of_path.size() + 1);
  if (node == nullptr) {
    return nullptr;
  }
  node->computed = after_node(node);
  char* at = node->computed + hex_digest_size;
  if (as_given) {
    node->path = put(at, path.data(), path.size());
  } else {
    node->path = at;
    *at++ = '/';
    put(at, tail_of_path.data(), tail_of_path.size());
  }
  node->origin = entry_origin::listed;
  node->in_root = in_root;
  link_behind(tail, node);
  return node;
}

// An installed script, read at ADMIN_DIR/info/PACKAGE.SCRIPT and named as the installed system
// sees that path.
file_entry* append_installed_script(node_pool& pool, file_entry* tail, const dpkg_location& where,
                                    const char* package, const char* script) {
  const std::size_t size = info_file_path_size(where.admin_dir, package, script);
  file_entry* const node = new_node(&pool, hex_digest_size + size);
  if (node == nullptr) {
    return nullptr;
  }
  node->computed = after_node(node);
  char* const read_path = node->computed + hex_digest_size;
  write_info_file_path(read_path, where.admin_dir, package, script);
  node->path = const_cast<char*>(path_seen_in_root(where, read_path));
  // In the root's database it is read inside the root, as the installed system would run it.
  node->in_root = node->path != read_path;
  node->read_path = node->in_root ? node->path : read_path;
  node->origin = entry_origin::installed_script;
  link_behind(tail, node);
  return node;
}

// The maintainer script that a manifest's path names as one of the package's own,
// var/lib/dpkg/info/NAME.SCRIPT: NAME its info name, or that name without its architecture (the
// name the package was built under, which a Multi-Arch: same package's manifest carries); none
// for any other path.
const maintainer_script* own_script_named(std::string_view path, std::string_view info_name) {
  constexpr std::string_view scripts_dir = "var/lib/dpkg/info/";
  if (!path.starts_with(scripts_dir)) {
    return nullptr;
  }
  path.remove_prefix(scripts_dir.size());
  for (const std::string_view name : {info_name, info_name.substr(0, info_name.find(':'))}) {
    if (path.size() <= name.size() || !path.starts_with(name) || path[name.size()] != '.') {
      continue;
    }
    const std::string_view script = path.substr(name.size() + 1);
    for (const maintainer_script& which : installed_script_order) {
      if (script == script_name(which)) {
        return &which;
      }
    }
  }
  return nullptr;
}

// A manifest's entry for one of the package's own maintainer scripts, which it names as dpkg
// installs it on the running system (var/lib/dpkg/info/PACKAGE.SCRIPT, see own_script_named): the
// script of the admin directory in use, ADMIN_DIR/info/PACKAGE.SCRIPT, named and read as an
// installed script is (digest: the declared one; room: for a check's digest). None when relative
// names no script of package's, and when memory runs out (then *no_memory is set).
file_entry* append_declared_script(node_pool& pool, file_entry* tail, const dpkg_location& where,
                                   const char* package, const char* relative, const char* digest,
                                   bool room, bool* no_memory) {
  const maintainer_script* const found = own_script_named(relative, package);
  if (found == nullptr) {
    return nullptr;
  }
  const char* const what = script_name(*found);
  const std::size_t size = info_file_path_size(where.admin_dir, package, what);
  const std::size_t digest_size = digest != nullptr ? std::strlen(digest) + 1 : 0;
  file_entry* const node = new_node(&pool, (room ? hex_digest_size : 0) + size + digest_size);
  if (node == nullptr) {
    *no_memory = true;
    return nullptr;
  }
  char* at = after_node(node);
  if (room) {
    node->computed = at;
    at += hex_digest_size;
  }
  char* const read_path = at;
  write_info_file_path(read_path, where.admin_dir, package, what);
  at += size;
  node->path = const_cast<char*>(path_seen_in_root(where, read_path));
  node->in_root = node->path != read_path;
  node->read_path = node->in_root ? node->path : read_path;
  node->request_path = node->path;  // a script of the database: no diversion applies
  if (digest != nullptr) {
    node->digest = put(at, digest, digest_size - 1);
  } else {
    node->verdict = digest_verdict::not_in_manifest;
  }
  link_behind(tail, node);
  return node;
}

bool is_loss(digest_verdict verdict) {
  return verdict == digest_verdict::no_memory || verdict == digest_verdict::read_error;
}

// ---- The run's diversion table: read once, when a file first needs it, its messages kept to be
// written where that first need stands in the order of the run.

class run_diversions {
 public:
  run_diversions(const dpkg_location& where, int root_fd, const message_sink& fallback)
      : where_(where), root_fd_(root_fd), fallback_(fallback) {}

  // The table (none without diversions), loaded by the first caller from any thread; once it
  // is, no lock is taken (every listed file asks for it).
  const diversion_table* table() {
    std::call_once(loaded_, [this] {
      const message_sink keep{keep_message, this};
      table_.reset(diversion_table_load_in(where_, root_fd_, keep));
    });
    return table_.get();
  }

  // The load's messages, the first time they are asked for (on the sending thread).
  void say_once(const message_sink& messages) {
    if (said_) {
      return;
    }
    said_ = true;
    say(messages, messages_.data(), messages_.size());
  }

 private:
  static void keep_message(void* context, const char* text, std::size_t length) noexcept {
    auto& self = *static_cast<run_diversions*>(context);
    if (!self.messages_.append(text, length)) {
      say(self.fallback_, text, length);  // at once rather than never
    }
  }

  const dpkg_location& where_;
  int root_fd_;
  const message_sink& fallback_;
  std::once_flag loaded_;
  bool said_ = false;
  diversion_table_ptr table_;
  byte_buffer messages_;
};

// ---- The run's status database, for the conffiles of the packages that the caller did not give
// them for: read once, when a package first needs it.

class run_status {
 public:
  run_status(const dpkg_location& where, int root_fd) : where_(where), root_fd_(root_fd) {}

  // The Conffiles field of the package filed as info_name ("" when it has none or is not in
  // the database, or the database is not there); none when the database cannot be read.
  const char* conffiles_of(const char* info_name) {
    std::call_once(loaded_, [this] { load(); });
    if (!readable_) {
      return nullptr;
    }
    const auto found = conffiles_.find(info_name);
    return found != conffiles_.end() ? found->second.c_str() : "";
  }

 private:
  void load() {
    std::vector<installed_package> packages;
    const int result = read_installed_packages_in(where_, root_fd_, packages);
    readable_ = result == 0 || result == read_cannot_open;
    for (installed_package& package : packages) {
      if (!package.conffiles.empty()) {
        conffiles_.emplace(std::move(package.info_name), std::move(package.conffiles));
      }
    }
  }

  const dpkg_location& where_;
  int root_fd_;
  std::once_flag loaded_;  // read without a lock once loaded
  bool readable_ = true;
  std::map<std::string, std::string, std::less<>> conffiles_;
};

// ---- One package on its way.

constexpr std::size_t no_need = SIZE_MAX;

struct package_work {
  std::size_t index = 0;
  const char* name = nullptr;       // none: refused
  const char* conffiles = nullptr;  // as the caller gave them
  node_pool pool;                   // holds the files' nodes, which go with it
  file_entry* files = nullptr;      // the head of the list
  file_entry* tail = nullptr;
  byte_buffer log;                      // the gathering's messages, kept for the sending
  std::size_t diversions_at = no_need;  // where in log the diversions were first needed
  package_report_status status = package_reported;
  bool from_manifest = false;
  std::size_t left_out = 0;   // sources and entries the gathering dropped
  std::size_t to_digest = 0;  // entries to digest
  const message_sink* fallback = nullptr;
};

void keep_in_log(void* context, const char* text, std::size_t length) noexcept {
  auto& work = *static_cast<package_work*>(context);
  if (!work.log.append(text, length)) {
    say(*work.fallback, text, length);  // at once rather than never
  }
}

// What the whole run shares: the diversions, the status database and the root.
struct run_shared {
  run_diversions diversions;
  run_status status;
  const message_sink& messages;
  int root_fd;
  int root_error;  // why the root could not be opened, when it could not
  // The info directory as listed at the start of a run of many packages: a file that it does
  // not hold is not tried. None: every file is tried.
  std::atomic<const info_listing*> listing{nullptr};
};

// Whether the listing, where there is one, shows ADMIN_DIR/info/PACKAGE.WHAT absent.
bool listed_absent(const run_shared& shared, const char* package, const char* what) {
  const info_listing* const listing = shared.listing.load(std::memory_order_acquire);
  return listing != nullptr && !info_listing_has(*listing, package, what);
}

// The paths that a package's file list gives it, as dpkg files them (without their "/"), sorted
// once so that each of its manifest's entries is looked up, not searched for.
struct owned_paths {
  heap_text text;  // the file list, split in place
  std::vector<std::string_view> paths;
  // Where the next entry is tried first: a manifest lists its files in byte order, so that each
  // is found just past the one before it, with one comparison.
  std::size_t next = 0;

  bool holds(std::string_view path) {
    if (next < paths.size() && paths[next] == path) {
      ++next;
      return true;
    }
    const auto found = std::lower_bound(paths.begin(), paths.end(), path);
    if (found == paths.end() || *found != path) {
      return false;
    }
    next = static_cast<std::size_t>(found - paths.begin()) + 1;
    return true;
  }
};

struct gathering {
  const package_run& run;
  const dpkg_location& where;
  package_work& work;
  run_shared& shared;
  const message_sink& messages;  // into the package's log
  owned_paths* owned = nullptr;  // while the manifest is read
};

// A file of the admin directory, read inside the root when it lies there, like every file of
// the installed system: a link in the image's database leads to a file of the image.
std::int32_t read_info_file(const dpkg_location& where, const run_shared& shared, const char* path,
                            heap_text& text) {
  file_place place{};
  return place_of_admin_file(where, shared.root_fd, path, place)
             ? read_whole_file_in(place.root_fd, place.path, text)
             : read_cannot_open;
}

const char* read_failure_reason(std::int32_t result) {
  return result == read_no_memory ? "out of memory" : "cannot be read";
}

// What loading a source gave.
enum class source_load : std::uint8_t {
  loaded,
  absent,  // not there, or (as its readers take it) cannot be opened: the next source is tried
  lost,    // there, but a failure dropped it (said): no other source stands in for a manifest
};

// An open that failed for want of a resource of the system's, not because of the file: what it
// says about the file is nothing.
bool is_resource_failure(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO;
}

void left_out_info_file(gathering& g, const char* what, const char* why) {
  say_formatted(g.messages, "Left out %s/info/%s.%s: %s\n", g.where.admin_dir, g.work.name, what,
                why);
  ++g.work.left_out;
}

// Loads ADMIN_DIR/info/PACKAGE.WHAT. A file that is there but cannot be loaded is said to be left
// out, and so is one that cannot be opened for want of a resource (descriptors, memory) or for a
// failure of the device; one that cannot be opened otherwise is taken as missing, except by a
// check (strict), for which a manifest that is there and cannot be opened checks nothing.
source_load load_info_file(gathering& g, const char* what, heap_text& text, bool strict) {
  if (listed_absent(g.shared, g.work.name, what)) {
    return source_load::absent;
  }
  const heap_text path = info_file_path(g.where.admin_dir, g.work.name, what);
  const std::int32_t result =
      path ? read_info_file(g.where, g.shared, path.get(), text) : read_no_memory;
  const int error = errno;
  if (result >= 0) {
    return source_load::loaded;
  }
  if (result != read_cannot_open) {
    left_out_info_file(g, what, read_failure_reason(result));
    return source_load::lost;
  }
  if (error == ENOENT || error == ENOTDIR || (!strict && !is_resource_failure(error))) {
    return source_load::absent;
  }
  char why[160];
  std::snprintf(why, sizeof why, "cannot be opened (%s)",
                error == 0 ? "not a regular file" : std::strerror(error));
  left_out_info_file(g, what, why);
  return source_load::lost;
}

// Whether ADMIN_DIR/info/PACKAGE.WHAT is there, whatever it is.
bool has_info_file(const gathering& g, const char* what) {
  if (listed_absent(g.shared, g.work.name, what)) {
    return false;
  }
  const heap_text path = info_file_path(g.where.admin_dir, g.work.name, what);
  file_place place{};
  struct stat status {};
  return !path || !place_of_admin_file(g.where, g.shared.root_fd, path.get(), place) ||
         stat_in_root(place.root_fd, place.path, status) || (errno != ENOENT && errno != ENOTDIR);
}

bool begin_list(package_work& work) {
  work.files = new_head(&work.pool);
  work.tail = work.files;
  return work.files != nullptr;
}

void appended(package_work& work, file_entry* node) {
  node->log_end = work.log.size();
  work.tail = node;
}

// Where a listed file lies: where the diversions put it (a file that another package diverts
// lies at the diverted path; digesting the listed path would digest the diverting package's
// file, or nothing). Resolved once, for its digest and its request alike.
void resolve_where_it_lies(gathering& g, file_entry& node) {
  if (g.work.diversions_at == no_need) {
    g.work.diversions_at = g.work.log.size();
  }
  node.read_path = diversion_table_lookup(g.shared.diversions.table(), g.work.name, node.path);
  node.request_path = node.read_path;
}

// The manifest being scanned: its gathering and, for a check, where its first empty line begins
// (none: it has none), which ends what a report reads of it.
struct manifest_scan {
  gathering& g;
  const char* empty_line;
};

void keep_owned_path(void* context, const char* path) {
  std::string_view owned = dpkg_path_tail(path);
  if (owned.ends_with('/')) {
    owned.remove_suffix(1);  // as dpkg reads a directory's line
  }
  static_cast<owned_paths*>(context)->paths.push_back(owned);
}

// Whether a manifest's path (relative to the root) is spelt as dpkg files a path: no empty
// component (a leading, doubled or trailing "/"), no "." and no "..".
bool is_plain_path(std::string_view path) {
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    path.remove_prefix(slash + 1);
  }
}

// Whether a manifest's entry names a file of the package's own: a plain path that its file list
// holds, or one of its maintainer scripts. A hash service must not take one package's word for
// another's file.
bool is_owned(const gathering& g, std::string_view path) {
  return is_plain_path(path) && (g.owned->holds(path) || own_script_named(path, g.work.name) != nullptr);
}

bool take_manifest_file(void* context, const char* path, const char* current_digest) {
  auto& scan = *static_cast<manifest_scan*>(context);
  gathering& g = scan.g;
  // An "R" entry before any accepted "H" entry has no declared digest: it is never reported.
  const char* const digest = digest_is_set(current_digest) ? current_digest : nullptr;
  // Past the empty line, what has a declared digest is named as not checked.
  const bool unchecked = scan.empty_line != nullptr && path > scan.empty_line && digest != nullptr;
  const bool owned = unchecked || is_owned(g, path);
  const bool checked = g.run.check && digest != nullptr && !unchecked && owned;
  bool no_memory = false;
  file_entry* node = owned ? append_declared_script(g.work.pool, g.work.tail, g.where, g.work.name,
                                                    path, digest, checked, &no_memory)
                           : nullptr;
  const bool script = node != nullptr;
  if (!script && !no_memory) {
    node = append_declared(g.work.pool, g.work.tail, path, owned ? digest : nullptr, checked);
  }
  if (node == nullptr) {
    if (digest != nullptr) {
      say_formatted(g.messages, "Left out /%s: out of memory\n", path);
      ++g.work.left_out;
    }
    return false;
  }
  if (unchecked) {
    node->origin = entry_origin::passed_over;
  } else if (!owned) {
    node->origin = entry_origin::passed_over;
    node->verdict = digest_verdict::not_owned;
  } else if (checked && !script) {
    // The file as it lies now, as a listed file is read.
    resolve_where_it_lies(g, *node);
    node->in_root = g.where.root[0] != '\0';
  }
  g.work.to_digest += checked ? 1 : 0;
  appended(g.work, node);
  return false;
}

// Where the first empty line of text begins, as the manifest scanner finds it; none without one
// before the text's end.
const char* first_empty_line(const char* text) {
  if (text[0] == '\n') {
    return text;
  }
  const char* const found = std::strstr(text, "\n\n");
  return found != nullptr ? found + 1 : nullptr;
}

// The manifest: loaded when it decides the report (it was loaded and a list could be begun);
// lost when it is there and a failure dropped it, which nothing else stands in for (the files'
// own digests are not the ones it declares).
source_load gather_manifest(gathering& g, bool quiet) {
  heap_text text;
  const source_load load = load_info_file(g, "digsigsums", text, g.run.check);
  if (load != source_load::loaded) {
    if (!quiet && load == source_load::absent) {
      say(g.messages, "No digsigsums file\n");
    }
    return load;
  }
  if (!begin_list(g.work)) {
    text.reset();
    say(g.messages, "Cannot create list\n");
    left_out_info_file(g, "digsigsums", "out of memory");
    return source_load::lost;
  }
  owned_paths owned;
  if (load_info_file(g, "list", owned.text, false) == source_load::loaded) {
    scan_listed_paths(owned.text.get(), listed_layout::file_list, keep_owned_path, &owned);
    // dpkg-deb writes an archive's members nearly in order: often there is nothing to sort.
    if (!std::is_sorted(owned.paths.begin(), owned.paths.end())) {
      std::sort(owned.paths.begin(), owned.paths.end());
    }
  }
  g.owned = &owned;
  char digest[current_digest_size];
  mark_no_digest_yet(digest);
  // A report reads up to the first empty line; a check reads on, to name what lies past it.
  manifest_scan scan{g, g.run.check ? first_empty_line(text.get()) : nullptr};
  scan_manifest(text.get(), digest, !g.run.check, take_manifest_file, &scan, g.messages);
  g.owned = nullptr;
  g.work.from_manifest = true;
  return source_load::loaded;
}

// A listed file or a conffile, digested where it lies; none after its message when memory runs
// out.
file_entry* take_path(gathering& g, std::string_view path) {
  file_entry* const node = append_listed(g.work.pool, g.work.tail, path, g.where.root[0] != '\0');
  if (node == nullptr) {
    say_formatted(g.messages, "Left out %.*s: out of memory\n", static_cast<int>(path.size()),
                  path.data());
    ++g.work.left_out;
    return nullptr;
  }
  resolve_where_it_lies(g, *node);
  appended(g.work, node);
  return node;
}

void take_listed_file(void* context, const char* path) {
  auto& g = *static_cast<gathering*>(context);
  if (take_path(g, path) != nullptr) {
    ++g.work.to_digest;
  }
}

void take_conffile(void* context, const conffile& entry) {
  auto& g = *static_cast<gathering*>(context);
  if (entry.hash.empty()) {
    // dpkg refuses the whole status file for it; the line alone is lost here, and said.
    say_formatted(g.messages, "Left out %.*s: a Conffiles line of %s without a hash\n",
                  static_cast<int>(entry.path.size()), entry.path.data(), g.work.name);
    ++g.work.left_out;
    return;
  }
  file_entry* const node = take_path(g, entry.path);
  if (node == nullptr) {
    return;
  }
  // What the package no longer ships, or what dpkg removes at the next upgrade, is not reported.
  if (entry.obsolete || entry.remove_on_upgrade) {
    node->origin = entry_origin::passed_over;
    node->verdict = entry.obsolete ? digest_verdict::obsolete_conffile
                                   : digest_verdict::conffile_removed_on_upgrade;
    return;
  }
  ++g.work.to_digest;
}

// The conffiles that dpkg leaves out of a package's md5sums list, from the status database.
void gather_conffiles(gathering& g) {
  const char* const conffiles =
      g.work.conffiles != nullptr ? g.work.conffiles : g.shared.status.conffiles_of(g.work.name);
  if (conffiles == nullptr) {
    say_formatted(g.messages, "Left out the conffiles of %s: %s/status cannot be read\n",
                  g.work.name, g.where.admin_dir);
    ++g.work.left_out;
    return;
  }
  scan_conffiles(conffiles, take_conffile, &g);
}

void gather_maintainer_scripts(gathering& g) {
  for (const maintainer_script script : installed_script_order) {
    const char* const name = script_name(script);
    if (listed_absent(g.shared, g.work.name, name)) {
      continue;  // as a script that is not there is passed over, unsaid
    }
    file_entry* const node =
        append_installed_script(g.work.pool, g.work.tail, g.where, g.work.name, name);
    if (node == nullptr) {
      left_out_info_file(g, name, "out of memory");
      continue;
    }
    appended(g.work, node);
    ++g.work.to_digest;
  }
}

// The md5sums list or the file list: each listed file, then the installed maintainer scripts.
bool gather_listed_files(gathering& g, listed_layout layout) {
  heap_text text;
  const char* const what = layout == listed_layout::md5sums ? "md5sums" : "list";
  if (load_info_file(g, what, text, false) != source_load::loaded) {
    return false;
  }
  if (!begin_list(g.work)) {
    left_out_info_file(g, what, "out of memory");
    return false;
  }
  scan_listed_paths(text.get(), layout, take_listed_file, &g);
  text.reset();
  if (layout == listed_layout::md5sums) {
    gather_conffiles(g);
  }
  gather_maintainer_scripts(g);
  return true;
}

// Gathers one package's files and messages (nothing is read for a refused name). A check looks
// at the manifest alone.
void gather_package(package_work& work, const package_run& run, run_shared& shared) {
  if (work.name == nullptr) {
    return;
  }
  const message_sink log{keep_in_log, &work};
  gathering g{run, run.where, work, shared, log};
  const source_load manifest = gather_manifest(g, run.quiet || run.check);
  const bool listed = manifest == source_load::loaded ||
                      (manifest == source_load::absent &&
                       (run.check ? has_info_file(g, "md5sums") || has_info_file(g, "list")
                                  : gather_listed_files(g, listed_layout::md5sums) ||
                                        gather_listed_files(g, listed_layout::file_list)));
  work.status = listed ? package_reported : package_no_source;
}

// Whether the pipeline digests an entry.
bool is_digested(const file_entry& entry) {
  return entry.computed != nullptr && entry.origin != entry_origin::passed_over;
}

// Digests an entry into its room; a listed file's digest is its request's. root_error is why
// the root could not be opened, when it could not.
void digest_entry(file_entry& entry, int root_fd, int root_error,
                  const thread_starter* read_ahead) {
  std::uint8_t raw[raw_digest_size];
  // A root that could not be opened holds no file that can be read.
  if (entry.in_root && root_fd < 0) {
    entry.verdict = digest_verdict::cannot_open;
    entry.error = root_error;
    return;
  }
  // A check's file (declared entries are digested only by a check) is looked at again after.
  bool* const changed =
      entry.origin == entry_origin::declared ? &entry.changed_while_read : nullptr;
  entry.verdict =
      digest_file_quiet(entry.in_root ? root_fd : -1, entry.read_path, raw, read_ahead, changed);
  if (entry.verdict == digest_verdict::cannot_open) {
    entry.error = errno;
  } else if (entry.verdict == digest_verdict::has_digest) {
    digest_to_hex(raw, entry.computed);
    if (entry.origin != entry_origin::declared) {
      entry.digest = entry.computed;
    }
  }
}

void digest_all(package_work& work, int root_fd, int root_error, const thread_starter* read_ahead) {
  for (file_entry* entry = work.files ? work.files->next : nullptr; entry != nullptr;
       entry = entry->next) {
    if (is_digested(*entry)) {
      digest_entry(*entry, root_fd, root_error, read_ahead);
    }
  }
}

// A file that is not there, as opening it tells.
bool is_missing(const file_entry& entry) {
  return entry.verdict == digest_verdict::cannot_open &&
         (entry.error == ENOENT || entry.error == ENOTDIR);
}

// ---- Sending, on the calling thread, package after package.

class sender {
 public:
  sender(const package_run& run, const request_target& target, const package_listener& listener,
         const message_sink& messages, run_diversions& diversions)
      : run_(run),
        target_(target),
        listener_(listener),
        messages_(messages),
        diversions_(diversions) {}

  void send(package_work& work);

 private:
  // The kept messages from at up to end, with the diversions' own where they were first needed.
  void say_kept(const package_work& work, std::size_t& at, std::size_t end) {
    if (work.diversions_at != no_need && work.diversions_at >= at && work.diversions_at <= end) {
      say(messages_, work.log.data() + at, work.diversions_at - at);
      diversions_.say_once(messages_);
      at = work.diversions_at;
    }
    say(messages_, work.log.data() + at, end - at);
    at = end;
  }
  void no_request(const package_work& work, const file_entry& entry, digest_verdict why,
                  package_outcome& outcome) {
    ++outcome.without_digest[static_cast<std::size_t>(why)];
    if (listener_.no_digest != nullptr) {
      listener_.no_digest(listener_.context, work.index, entry.path, why);
    }
  }
  // What a digested entry met: true when it has a digest.
  bool take_digested(const package_work& work, file_entry& entry, package_outcome& outcome);
  void check(const package_work& work, const file_entry& entry, package_outcome& outcome);
  void unchecked(const package_work& work, const file_entry& entry, package_outcome& outcome) {
    ++outcome.unchecked;
    if (listener_.checked != nullptr) {
      listener_.checked(listener_.context, work.index, entry.path, check_result::unchecked,
                        entry.verdict, 0);
    }
  }
  // Says what each entry met; true when any gets a request.
  bool go_through(package_work& work, package_outcome& outcome);
  void send_requests(package_work& work, package_outcome& outcome);

  const package_run& run_;
  const request_target& target_;
  const package_listener& listener_;
  const message_sink& messages_;
  run_diversions& diversions_;
};

bool sender::take_digested(const package_work& work, file_entry& entry, package_outcome& outcome) {
  say_digest_messages(messages_, entry.verdict);
  if (entry.verdict == digest_verdict::has_digest) {
    return true;
  }
  if (is_missing(entry)) {
    // An installed script that is not there is no file of the package's.
    if (entry.origin != entry_origin::installed_script) {
      entry.verdict = digest_verdict::missing;
      no_request(work, entry, entry.verdict, outcome);
    }
  } else if (entry.verdict == digest_verdict::cannot_open) {
    // It is there, and might have a digest: the run cannot tell.
    char why[160];
    std::snprintf(why, sizeof why, "cannot be opened (%s)", std::strerror(entry.error));
    say_left_out(messages_, entry.path, why);
    ++outcome.left_out;
  } else if (is_loss(entry.verdict)) {
    say_left_out(messages_, entry.path, digest_verdict_text(entry.verdict));
    ++outcome.left_out;
  } else {
    no_request(work, entry, entry.verdict, outcome);
  }
  return false;
}

void sender::check(const package_work& work, const file_entry& entry, package_outcome& outcome) {
  say_digest_messages(messages_, entry.verdict);
  check_result result = check_result::no_digest;
  if (entry.changed_while_read) {
    result = check_result::changed_while_read;
    ++outcome.changed;
  } else if (entry.verdict == digest_verdict::has_digest) {
    result = std::strcmp(entry.computed, entry.digest) == 0 ? check_result::matches
                                                            : check_result::changed;
    outcome.changed += result == check_result::changed ? 1 : 0;
  } else if (is_missing(entry)) {
    result = check_result::missing;
    ++outcome.missing;
  } else {
    ++outcome.no_digest;
  }
  ++outcome.checked;
  if (listener_.checked != nullptr) {
    listener_.checked(listener_.context, work.index, entry.request_path, result, entry.verdict,
                      entry.error);
  }
}

bool sender::go_through(package_work& work, package_outcome& outcome) {
  bool any = false;
  std::size_t at = 0;
  for (file_entry* entry = work.files ? work.files->next : nullptr; entry != nullptr;
       entry = entry->next) {
    say_kept(work, at, entry->log_end);
    if (entry->origin != entry_origin::installed_script) {
      ++outcome.listed_paths;
    }
    if (run_.check) {
      if (is_digested(*entry)) {
        check(work, *entry, outcome);
      } else if (entry->verdict == digest_verdict::not_owned) {
        no_request(work, *entry, entry->verdict, outcome);
      } else if (entry->origin == entry_origin::passed_over) {
        unchecked(work, *entry, outcome);
      }
    } else if (is_digested(*entry)) {
      any = take_digested(work, *entry, outcome) || any;
    } else if (entry->verdict == digest_verdict::has_digest) {
      any = true;
    } else {
      no_request(work, *entry, entry->verdict, outcome);
    }
  }
  say_kept(work, at, work.log.size());
  return any;
}

void sender::send_requests(package_work& work, package_outcome& outcome) {
  // As for one package alone: the diversions file is read when the first request needs it.
  const diversion_table* const table = diversions_.table();
  diversions_.say_once(messages_);
  for (file_entry* entry = work.files->next; entry != nullptr; entry = entry->next) {
    if (entry->verdict != digest_verdict::has_digest) {
      continue;
    }
    const char* const name = entry->request_path != nullptr
                                 ? entry->request_path
                                 : diversion_table_lookup(table, work.name, entry->path);
    if (target_.send(target_.context, work.name, name, entry->digest, false, messages_) ==
        request_acknowledged) {
      ++outcome.requests_sent;
      continue;
    }
    ++outcome.requests_failed;
    if (listener_.request_failed != nullptr) {
      listener_.request_failed(listener_.context, work.index, name);
    }
  }
}

void sender::send(package_work& work) {
  package_outcome outcome;
  outcome.refused = work.name == nullptr;
  outcome.status = work.status;
  outcome.from_manifest = work.from_manifest;
  outcome.left_out = work.left_out;
  if (!outcome.refused && go_through(work, outcome)) {
    send_requests(work, outcome);
  }
  if (listener_.package_done != nullptr) {
    listener_.package_done(listener_.context, work.index, outcome);
  }
}

// From this many packages on, one listing of the info directory costs less than the opens of
// the files that are not there (most packages have no manifest and some of the four scripts).
constexpr std::size_t listing_from = 64;

// Lists ADMIN_DIR/info, inside the root when it lies there: false (and every file is tried)
// when it cannot be listed.
bool list_info_files(const dpkg_location& where, const run_shared& shared, info_listing& listing) {
  const heap_text path = admin_file_path(where.admin_dir, "info");
  file_place place{};
  if (!path || !place_of_admin_file(where, shared.root_fd, path.get(), place)) {
    return false;
  }
  const file_descriptor dir(open_directory(place.root_fd, place.path));
  return dir && list_info_directory(dir.get(), listing) == listing_done;
}

// ---- Many packages on worker threads. Each worker takes the next package, gathers it and
// digests its files itself; a package with many files is cut into batches that the other
// workers help with. The calling thread takes each package, in order, once all of its files are
// digested, and sends it. Locks are taken per package and per batch, never per file, and each
// worker opens and closes its files in a descriptor table of its own.

void begin_work(package_work& work, const package_to_report& package, std::size_t index,
                const run_shared& shared) {
  work.index = index;
  work.name = package.info_name;
  work.conffiles = package.conffiles;
  work.fallback = &shared.messages;
}

// Files that one worker digests between two looks at the queue: enough that its lock is taken
// seldom, few enough that a package of a few hundred files is shared out.
constexpr std::size_t batch_files = 32;

class scheduler {
 public:
  scheduler(const package_to_report* packages, std::size_t count, const package_run& run,
            run_shared& shared)
      : packages_(packages), count_(count), run_(run), shared_(shared) {}

  // False, having sent nothing, when not one worker could be started. With to_list, the info
  // directory is listed into it on this thread once the first worker runs (nothing is ready
  // to send yet), and the workers use it from then on.
  bool run(sender& out, info_listing* to_list);

 private:
  // A package taken by a worker, from its taking until it is sent.
  struct ahead_package {
    std::unique_ptr<package_work> work;
    bool gathered = false;
    std::size_t batches_left = 0;  // once gathered: batches not digested yet
  };
  // Up to batch_files entries to digest, from first on (entries that are not digested are
  // passed over and not counted).
  struct batch {
    ahead_package* slot;
    file_entry* first;
  };

  void work_on();
  // Gathers the package, then digests it alone or cuts it into batches. Called without the lock.
  void take_package(ahead_package& slot, std::vector<batch>& batches);
  // With the lock held: the package gathered, its batches queued for every worker.
  void package_taken(ahead_package& slot, const std::vector<batch>& batches);
  void digest_batch(const batch& next);
  // With the lock held: whether the front package may be sent.
  bool front_complete() const {
    return !ahead_.empty() && ahead_.front().gathered && ahead_.front().batches_left == 0;
  }
  bool may_gather_more() const {
    return next_package_ < count_ && ahead_.size() < packages_ahead_ &&
           files_ahead_ < run_.files_in_flight;
  }
  bool nothing_left() const { return next_package_ == count_ && gathering_ == 0 && queue_.empty(); }
  // With the lock held: whether the sender, waiting, may go on. It waits for a run of complete
  // packages at the front, not for each one, so that it is woken once for several; a run of
  // every package ahead will do, since no more may be coming.
  bool sender_may_go() const;
  void wake_sender_if_ready() {
    if (sender_wants_ > 0 && sender_may_go()) {
      front_done_.notify_one();
    }
  }
  // With the lock held, after the sender took packages: the waiting workers woken once a quarter
  // of the window is free again, all at once, rather than one for each package sent.
  void room_made();
  bool work_left() const { return !queue_.empty() || may_gather_more(); }
  // With the lock held, where work is left: a waiting worker woken, else one more started (up
  // to run_.jobs); each that takes work does the same, so that as many run as there is work.
  void wake_or_start();
  void one_batch_done(ahead_package& slot);

  const package_to_report* packages_;
  std::size_t count_;
  const package_run& run_;
  run_shared& shared_;
  std::size_t packages_ahead_ = 0;
  std::mutex mutex_;
  std::condition_variable work_ready_;  // a batch was queued, room was made, or the work ended
  std::condition_variable front_done_;  // the front package may be complete
  std::deque<ahead_package> ahead_;     // in the packages' order, from the next to send on
  std::deque<batch> queue_;
  std::size_t next_package_ = 0;  // the next package for a worker to take
  std::size_t gathering_ = 0;     // packages taken and not gathered yet
  std::size_t files_ahead_ = 0;   // files to digest of the packages ahead
  small_thread* workers_ = nullptr;
  unsigned started_ = 0;
  unsigned waiting_ = 0;          // workers waiting for work
  bool cannot_start_ = false;     // a thread could not be had: the run goes on with those it has
  std::size_t sender_wants_ = 0;  // complete packages in a row the waiting sender waits for
};

bool scheduler::sender_may_go() const {
  std::size_t run = 0;
  for (const ahead_package& slot : ahead_) {
    if (!slot.gathered || slot.batches_left != 0) {
      break;
    }
    if (++run >= sender_wants_) {
      return true;
    }
  }
  return run > 0 && run == ahead_.size();
}

void scheduler::room_made() {
  if (waiting_ > 0 && may_gather_more() &&
      (ahead_.size() + packages_ahead_ / 4 <= packages_ahead_ || files_ahead_ == 0)) {
    work_ready_.notify_one();  // which wakes another as it takes work, and so on
  }
}

void scheduler::wake_or_start() {
  if (!work_left()) {
    return;
  }
  if (waiting_ > 0) {
    work_ready_.notify_one();
    return;
  }
  if (cannot_start_ || started_ >= run_.jobs) {
    return;
  }
  if (!workers_[started_].start([](void* self) { static_cast<scheduler*>(self)->work_on(); },
                                this)) {
    cannot_start_ = true;
    return;
  }
  ++started_;
}

void scheduler::work_on() {
  take_private_file_state();
  // The next package's record is made before the lock is taken, and a package's end is
  // recorded in the same hold of the lock as the next piece of work is taken: the lock is held
  // briefly, once a package or a batch.
  auto spare = std::make_unique<package_work>();
  std::vector<batch> batches;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      const batch next = queue_.front();
      queue_.pop_front();
      wake_or_start();
      lock.unlock();
      digest_batch(next);
      lock.lock();
      one_batch_done(*next.slot);
      continue;
    }
    if (may_gather_more()) {
      ahead_.emplace_back();
      ahead_package& slot = ahead_.back();  // a deque keeps its elements where they are
      slot.work = std::move(spare);
      begin_work(*slot.work, packages_[next_package_], next_package_, shared_);
      ++next_package_;
      ++gathering_;
      wake_or_start();
      lock.unlock();
      take_package(slot, batches);
      spare = std::make_unique<package_work>();
      lock.lock();
      package_taken(slot, batches);
      continue;
    }
    if (nothing_left()) {
      work_ready_.notify_all();  // the others end too
      return;
    }
    ++waiting_;
    work_ready_.wait(lock);
    --waiting_;
  }
}

void scheduler::take_package(ahead_package& slot, std::vector<batch>& batches) {
  package_work& work = *slot.work;
  batches.clear();
  gather_package(work, run_, shared_);
  if (work.to_digest <= 2 * batch_files) {
    digest_all(work, shared_.root_fd, shared_.root_error, run_.read_ahead);
    return;
  }
  // Cut into batches; this worker takes the first ones from the queue like any other.
  std::size_t in_batch = batch_files;
  for (file_entry* entry = work.files->next; entry != nullptr; entry = entry->next) {
    if (!is_digested(*entry)) {
      continue;
    }
    if (in_batch == batch_files) {
      batches.push_back({&slot, entry});
      in_batch = 0;
    }
    ++in_batch;
  }
}

void scheduler::package_taken(ahead_package& slot, const std::vector<batch>& batches) {
  --gathering_;
  slot.gathered = true;
  slot.batches_left = batches.size();
  files_ahead_ += slot.work->to_digest;
  if (!batches.empty()) {
    queue_.insert(queue_.end(), batches.begin(), batches.end());
    wake_or_start();
    return;
  }
  wake_sender_if_ready();
  if (nothing_left() && waiting_ > 0) {
    work_ready_.notify_all();
  }
}

void scheduler::digest_batch(const batch& next) {
  std::size_t done = 0;
  for (file_entry* entry = next.first; entry != nullptr && done < batch_files;
       entry = entry->next) {
    if (is_digested(*entry)) {
      digest_entry(*entry, shared_.root_fd, shared_.root_error, run_.read_ahead);
      ++done;
    }
  }
}

void scheduler::one_batch_done(ahead_package& slot) {
  if (--slot.batches_left == 0) {
    wake_sender_if_ready();
  }
  if (nothing_left() && waiting_ > 0) {
    work_ready_.notify_all();
  }
}

bool scheduler::run(sender& out, info_listing* to_list) {
  packages_ahead_ = run_.packages_ahead != 0 ? run_.packages_ahead : 8 * std::size_t{run_.jobs};
  // Workers start as the work needs them, up to run_.jobs: a small run starts few. The first is
  // started here, so that a run that cannot have a single thread is done alone by the caller; a
  // later thread that cannot start (no memory for its stack, a limit on processes) leaves the
  // run with those it has.
  const std::unique_ptr<small_thread[]> workers(new (std::nothrow) small_thread[run_.jobs]);
  if (!workers) {
    return false;
  }
  {
    const std::lock_guard lock(mutex_);
    workers_ = workers.get();
    wake_or_start();
    if (started_ == 0) {
      return false;
    }
  }
  if (to_list != nullptr && list_info_files(run_.where, shared_, *to_list)) {
    shared_.listing.store(to_list, std::memory_order_release);
  }
  // Several packages are taken at each look, and sent (and released) outside the lock.
  const std::size_t run_wanted =
      std::max<std::size_t>(1, std::min<std::size_t>(16, packages_ahead_ / 2));
  std::vector<std::unique_ptr<package_work>> ready;
  ready.reserve(run_wanted);
  for (std::size_t taken = 0; taken < count_;) {
    {
      std::unique_lock lock(mutex_);
      if (!front_complete()) {
        sender_wants_ = std::min(run_wanted, count_ - taken);
        front_done_.wait(lock, [&] { return sender_may_go(); });
        sender_wants_ = 0;
      }
      while (front_complete() && ready.size() < run_wanted) {
        files_ahead_ -= ahead_.front().work->to_digest;
        ready.push_back(std::move(ahead_.front().work));
        ahead_.pop_front();
      }
      room_made();
    }
    for (const std::unique_ptr<package_work>& work : ready) {
      out.send(*work);
    }
    taken += ready.size();
    ready.clear();
  }
  // Every package was taken, so no worker starts another: the array's owner joins them all.
  const std::lock_guard lock(mutex_);
  cannot_start_ = true;
  return true;
}

// ---- One package alone.

struct single_report {
  const message_sink* messages;
  package_report_status status = package_reported;
};

void say_request_failed(void* context, std::size_t /*package*/, const char* path) {
  // The channel's message does not say whose request it was.
  say_left_out(*static_cast<single_report*>(context)->messages, path, "the request failed");
}

void keep_status(void* context, std::size_t /*package*/, const package_outcome& outcome) {
  static_cast<single_report*>(context)->status = outcome.status;
}

}  // namespace

file_entry* file_entry_new() { return new_head(nullptr); }

file_entry* file_entry_append(file_entry* tail, const char* path, const char* digest) {
  const std::size_t path_length = std::strlen(path);
  const std::size_t digest_length = std::strlen(digest);
  file_entry* const node = new_node(nullptr, path_length + 1 + digest_length + 1);
  if (node == nullptr) {
    return nullptr;
  }
  char* at = after_node(node);
  node->path = put(at, path, path_length);
  node->digest = put(at, digest, digest_length);
  link_behind(tail, node);
  return node;
}

void file_entry_free_list(file_entry* head) {
  while (head != nullptr) {
    file_entry* const next = head->next;
    release_block(head);
    head = next;
  }
}

package_report_status report_package_files(const char* package) {
  chosen_location chosen;
  if (choose_dpkg_location(nullptr, nullptr, chosen) != location_status::chosen) {
    say(standard_error(), "Malloc failed\n");
    return package_no_source;
  }
  return report_package_files_at(chosen.where, package);
}

package_report_status report_package_files_at(const dpkg_location& where, const char* package) {
  hash_fds fds{};
  if (get_hash_fds(fds.read_fd, fds.write_fd) != hash_fds_read) {
    return package_no_channel;
  }
  single_report report{&standard_error()};
  const package_listener listener{nullptr, say_request_failed, nullptr, keep_status, &report};
  package_run run;
  run.where = where;
  const package_to_report one{package, nullptr};
  report_packages(&one, 1, run, channel_target(fds), listener, standard_error());
  return report.status;
}

void report_packages(const package_to_report* packages, std::size_t count, const package_run& run,
                     const request_target& target, const package_listener& listener,
                     const message_sink& messages) {
  const file_descriptor root(run.where.root[0] != '\0' ? open_root(run.where.root) : -1);
  const int root_error = root ? 0 : errno;
  run_shared shared{run_diversions(run.where, root.get(), messages),
                    run_status(run.where, root.get()), messages, root.get(), root_error};
  info_listing listing;
  const bool many = count >= listing_from;
  sender out(run, target, listener, messages, shared.diversions);
  if (run.jobs > 1 && count > 0 &&
      scheduler(packages, count, run, shared).run(out, many ? &listing : nullptr)) {
    return;
  }
  if (many && list_info_files(run.where, shared, listing)) {
    shared.listing.store(&listing, std::memory_order_release);
  }
  for (std::size_t index = 0; index < count; ++index) {
    package_work work;
    begin_work(work, packages[index], index, shared);
    gather_package(work, run, shared);
    digest_all(work, shared.root_fd, shared.root_error, run.read_ahead);
    out.send(work);
  }
}

void say_left_out(const message_sink& messages, const char* what, const char* why) {
  say_formatted(messages, "Left out %s: %s\n", what, why);
}

}  // namespace kelvo
