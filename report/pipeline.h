// SPDX-License-Identifier: GPL-2.0-or-later
// The package pipeline's own records, for its files alone (callers see report/package_report.h):
// a package's list of file nodes with what each stage keeps in them, the run-wide loads, the
// package on its way, the sender and the stages' entry points.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/descriptor_io.h"
#include "base/message.h"
#include "base/ownership.h"
#include "base/thread.h"
#include "pkgdb/admin_dir.h"
#include "pkgdb/diversions.h"
#include "pkgdb/info_listing.h"
#include "report/channel.h"
#include "report/file_reason.h"
#include "report/package_report.h"

namespace kelvo::pipeline {

// Where an entry's digest comes from.
enum class entry_origin : std::uint8_t {
  declared,          // a manifest's entry: digest as given
  listed,            // a file of the md5sums or file list, or a conffile: digested where it lies
  installed_script,  // an installed maintainer script: digested in the info database
  declared_md5,      // a verify's file with an MD5 that its md5sums list or Conffiles declare
  looked_for,        // a verify's listed path with no declared MD5: only looked for (lstat)
  passed_over,       // listed, but not reported on purpose (an obsolete conffile, a manifest's
                     // entry for a file that is not the package's); never read
};

// One node of a package's list, carved from the package's pool: the node first, then (for an
// entry that is digested) room for its hex digest, then its strings. The head carries no file.
struct file_node {
  char* path;       // absolute path before any diversion; none in the head
  char* digest;     // the declared digest, or the hex digest once computed; none in the head, for
                    // a manifest's "R" entry before any accepted "H" entry, and until computed
  file_node* next;  // none in the last node
  const char* read_path;     // the file to digest; none for a declared entry that a report
                             // takes as it stands
  const char* request_path;  // the name its request carries, when gathering resolved it (a
                             // listed file, read where the diversions put it); else none
  char* computed;            // room for the hex digest of an entry that is digested, which
                             // holds it once computed; none for the others
  std::size_t log_end;       // the package's kept messages that come before this entry
  int error;                 // errno of a file that cannot be opened
  entry_origin origin;
  bool in_root;             // read_path is resolved inside the root
  file_reason reason;       // for a digested entry, its verdict once digested; why an entry is
                            // passed over or has no declared digest
  bool changed_while_read;  // a verify's file was written to while it was digested
  bool conffile;            // one of the package's conffiles
};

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

// ---- The node builders (each none when memory is exhausted).

// A list's head: every field none.
file_node* new_head(node_pool& pool);
// A manifest's entry: "/" and the path of its "R" entry, with the digest declared for it (none:
// no "H" entry was accepted before it). With room, a verify's digest of the file goes there.
file_node* append_declared(node_pool& pool, file_node* tail, const char* relative,
                           const char* digest, bool room);
// A file to digest, as dpkg files the path its source names: "/" and the path without its leading
// "/" and "./" (so that " etc/rel" is /etc/rel, never a file of the current directory);
// read_path and request_path are for the caller to set.
file_node* append_listed(node_pool& pool, file_node* tail, std::string_view path, bool in_root);
// An installed script, read at ADMIN_DIR/info/PACKAGE.SCRIPT and named as the installed system
// sees that path.
file_node* append_installed_script(node_pool& pool, file_node* tail, const dpkg_location& where,
                                   const char* package, const char* script);
// A manifest's entry for one of the package's own maintainer scripts, which it names as dpkg
// installs it on the running system (var/lib/dpkg/info/PACKAGE.SCRIPT, see own_script_named): the
// script of the admin directory in use, ADMIN_DIR/info/PACKAGE.SCRIPT, named and read as an
// installed script is (digest: the declared one; room: for a verify's digest). None when relative
// names no script of package's, and when memory runs out (then *no_memory is set).
file_node* append_declared_script(node_pool& pool, file_node* tail, const dpkg_location& where,
                                  const char* package, const char* relative, const char* digest,
                                  bool room, bool* no_memory);

// ---- The run-wide loads.

// The run's diversion table: read once, when a file first needs it, its messages kept to be
// written where that first need stands in the order of the run.
class run_diversions {
 public:
  run_diversions(const dpkg_location& where, int root_fd, const message_sink& fallback)
      : where_(where), root_fd_(root_fd), fallback_(fallback) {}

  // The table (none without diversions), loaded by the first caller from any thread; once it
  // is, no lock is taken (every listed file asks for it).
  const diversion_table* table() {
    std::call_once(loaded_, [this] { load(); });
    return table_.get();
  }

  // The load's messages, the first time they are asked for (on the sending thread).
  void say_once(const message_sink& messages);

 private:
  void load();
  static void keep_message(void* context, const char* text, std::size_t length) noexcept;

  const dpkg_location& where_;
  int root_fd_;
  const message_sink& fallback_;
  std::once_flag loaded_;
  bool said_ = false;
  diversion_table_ptr table_;
  byte_buffer messages_;
};

// The run's status database, for the conffiles of the packages that the caller did not give
// them for: read once, when a package first needs it.
class run_status {
 public:
  run_status(const dpkg_location& where, int root_fd) : where_(where), root_fd_(root_fd) {}

  // The Conffiles field of the package filed as info_name ("" when it has none or is not in
  // the database, or the database is not there); none when the database cannot be read.
  const char* conffiles_of(const char* info_name);

 private:
  void load();

  const dpkg_location& where_;
  int root_fd_;
  std::once_flag loaded_;  // read without a lock once loaded
  bool readable_ = true;
  std::map<std::string, std::string, std::less<>> conffiles_;
};

// ---- One package on its way, and what the whole run shares.

constexpr std::size_t no_need = SIZE_MAX;

struct package_work {
  std::size_t index = 0;
  const char* name = nullptr;       // none: refused
  const char* conffiles = nullptr;  // as the caller gave them
  node_pool pool;                   // holds the files' nodes, which go with it
  file_node* files = nullptr;       // the head of the list
  file_node* tail = nullptr;
  byte_buffer log;                      // the gathering's messages, kept for the sending
  std::size_t diversions_at = no_need;  // where in log the diversions were first needed
  package_report_status status = package_reported;
  bool from_manifest = false;
  bool no_manifest = false;
  bool from_md5sums = false;
  std::size_t left_out = 0;   // sources and entries the gathering dropped
  std::size_t to_digest = 0;  // entries to digest
  const message_sink* fallback = nullptr;
};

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

// A package's record made ready for gathering: which package, and where its messages go when
// memory to keep them runs out.
inline void begin_work(package_work& work, const package_to_report& package, std::size_t index,
                       const run_shared& shared) {
  work.index = index;
  work.name = package.info_name;
  work.conffiles = package.conffiles;
  work.fallback = &shared.messages;
}

// ---- The stages.

// Gathers one package's files and messages (nothing is read for a refused name). A verify looks
// at the manifest alone.
void gather_package(package_work& work, const package_run& run, run_shared& shared);

// From this many packages on, one listing of the info directory costs less than the opens of
// the files that are not there (most packages have no manifest and some of the four scripts).
constexpr std::size_t listing_from = 64;

// Lists ADMIN_DIR/info, inside the root when it lies there: false (and every file is tried)
// when it cannot be listed.
bool list_info_files(const dpkg_location& where, const run_shared& shared, info_listing& listing);

// Whether the pipeline digests an entry.
inline bool is_digested(const file_node& entry) {
  return entry.origin == entry_origin::looked_for ||
         (entry.computed != nullptr && entry.origin != entry_origin::passed_over);
}

// Digests an entry into its room; a listed file's digest is its request's; a declared MD5's
// file gets its MD5 (with md5), a path looked for its lstat. root_error is why the root could
// not be opened, when it could not.
void digest_entry(file_node& entry, int root_fd, int root_error, const package_run& run);
void digest_all(package_work& work, int root_fd, int root_error, const package_run& run);

// Sends, on the calling thread, package after package: the kept messages, then the requests, and
// tells the listener.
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
  void say_kept(const package_work& work, std::size_t& at, std::size_t end);
  void no_request(const package_work& work, const file_node& entry, file_reason why,
                  package_outcome& outcome);
  // What a digested entry met: true when it has a digest.
  bool take_digested(const package_work& work, file_node& entry, package_outcome& outcome);
  void verify(const package_work& work, const file_node& entry, package_outcome& outcome);
  void unverified(const package_work& work, const file_node& entry, package_outcome& outcome);
  // Says what each entry met; true when any gets a request.
  bool go_through(package_work& work, package_outcome& outcome);
  void send_requests(package_work& work, package_outcome& outcome);

  const package_run& run_;
  const request_target& target_;
  const package_listener& listener_;
  const message_sink& messages_;
  run_diversions& diversions_;
  bool closed_ = false;  // the channel closed: nothing more is sent
};

// The run on up to run.jobs worker threads, each package sent by out on the calling thread: false,
// having sent nothing, when not one worker could be started. With to_list, the info directory is
// listed into it on this thread once the first worker runs.
bool run_on_workers(const package_to_report* packages, std::size_t count, const package_run& run,
                    run_shared& shared, sender& out, info_listing* to_list);

}  // namespace kelvo::pipeline
