// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/package_report.h"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/descriptor_io.h"
#include "base/open_file.h"
#include "base/ownership.h"
#include "pkgdb/diversions.h"
#include "pkgdb/listed_paths.h"
#include "pkgdb/manifest.h"
#include "pkgdb/whole_file.h"

namespace kelvo {
namespace {

// ---- Nodes: one block each, the node first, then (for an entry that is digested) room for its
// hex digest, then its strings.

file_entry* new_node(std::size_t extra) {
  void* const block = allocate_block(sizeof(file_entry) + extra);
  if (block == nullptr) {
    return nullptr;
  }
  auto* const node = static_cast<file_entry*>(block);
  *node = file_entry{nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     0,
                     entry_origin::declared,
                     false,
                     digest_verdict::has_digest};
  return node;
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
// no "H" entry was accepted before it).
file_entry* append_declared(file_entry* tail, const char* relative, const char* digest) {
  const std::size_t length = std::strlen(relative);
  const std::size_t digest_length = digest != nullptr ? std::strlen(digest) : 0;
  file_entry* const node = new_node(1 + length + 1 + (digest != nullptr ? digest_length + 1 : 0));
  if (node == nullptr) {
    return nullptr;
  }
  char* at = after_node(node);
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

// A file to digest: path as its source names it, read at lies_at (none: at path itself).
file_entry* append_listed(file_entry* tail, const char* path, const char* lies_at, bool in_root) {
  const std::size_t length = std::strlen(path);
  file_entry* const node = new_node(hex_digest_size + length + 1);
  if (node == nullptr) {
    return nullptr;
  }
  char* at = after_node(node) + hex_digest_size;
  node->path = put(at, path, length);
  node->read_path = lies_at != nullptr ? lies_at : node->path;
  node->request_path = node->read_path;
  node->origin = entry_origin::listed;
  node->in_root = in_root;
  link_behind(tail, node);
  return node;
}

// An installed script, read at ADMIN_DIR/info/PACKAGE.SCRIPT and named as the installed system
// sees that path.
file_entry* append_installed_script(file_entry* tail, const dpkg_location& where,
                                    const char* package, const char* script) {
  const std::size_t size = info_file_path_size(where.admin_dir, package, script);
  file_entry* const node = new_node(hex_digest_size + size);
  if (node == nullptr) {
    return nullptr;
  }
  char* const read_path = after_node(node) + hex_digest_size;
  write_info_file_path(read_path, where.admin_dir, package, script);
  node->read_path = read_path;
  node->path = const_cast<char*>(path_seen_in_root(where, read_path));
  node->origin = entry_origin::installed_script;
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
  run_diversions(const char* admin_dir, const message_sink& fallback)
      : admin_dir_(admin_dir), fallback_(fallback) {}

  // The table (none without diversions), loaded by the first caller from any thread.
  const diversion_table* table() {
    const std::lock_guard lock(mutex_);
    if (!loaded_) {
      const message_sink keep{keep_message, this};
      table_.reset(diversion_table_load_from(admin_dir_, keep));
      loaded_ = true;
    }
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

  const char* admin_dir_;
  const message_sink& fallback_;
  std::mutex mutex_;
  bool loaded_ = false;
  bool said_ = false;
  diversion_table_ptr table_;
  byte_buffer messages_;
};

// ---- One package on its way.

constexpr std::size_t no_need = SIZE_MAX;

struct package_work {
  std::size_t index = 0;
  const char* name = nullptr;  // none: refused
  file_entry_list files;
  file_entry* tail = nullptr;
  byte_buffer log;                      // the gathering's messages, kept for the sending
  std::size_t diversions_at = no_need;  // where in log the diversions were first needed
  package_report_status status = package_reported;
  std::size_t left_out = 0;   // sources and entries the gathering dropped
  std::size_t to_digest = 0;  // entries to digest
  std::size_t pending = 0;    // of those, not digested yet (under the scheduler's lock)
  const message_sink* fallback = nullptr;
};

void keep_in_log(void* context, const char* text, std::size_t length) noexcept {
  auto& work = *static_cast<package_work*>(context);
  if (!work.log.append(text, length)) {
    say(*work.fallback, text, length);  // at once rather than never
  }
}

struct gathering {
  const dpkg_location& where;
  package_work& work;
  run_diversions& diversions;
  const message_sink& messages;  // into the package's log
};

const char* read_failure_reason(std::int32_t result) {
  return result == read_no_memory ? "out of memory" : "cannot be read";
}

void left_out_info_file(gathering& g, const char* what, const char* why) {
  say_formatted(g.messages, "Left out %s/info/%s.%s: %s\n", g.where.admin_dir, g.work.name, what,
                why);
  ++g.work.left_out;
}

// Loads ADMIN_DIR/info/PACKAGE.WHAT. A file that is there but cannot be loaded is said to be left
// out; one that cannot be opened is simply missing.
bool load_info_file(gathering& g, const char* what, heap_text& text) {
  const heap_text path = info_file_path(g.where.admin_dir, g.work.name, what);
  const std::int32_t result = path ? read_whole_file_at(path.get(), text) : read_no_memory;
  if (result >= 0) {
    return true;
  }
  if (result != read_cannot_open) {
    left_out_info_file(g, what, read_failure_reason(result));
  }
  return false;
}

bool begin_list(package_work& work) {
  work.files.reset(file_entry_new());
  work.tail = work.files.get();
  return work.files != nullptr;
}

void appended(package_work& work, file_entry* node) {
  node->log_end = work.log.size();
  work.tail = node;
}

bool take_manifest_file(void* context, const char* path, const char* current_digest) {
  auto& g = *static_cast<gathering*>(context);
  // An "R" entry before any accepted "H" entry has no declared digest: it is never reported.
  const char* const digest = digest_is_set(current_digest) ? current_digest : nullptr;
  file_entry* const node = append_declared(g.work.tail, path, digest);
  if (node == nullptr) {
    if (digest != nullptr) {
      say_formatted(g.messages, "Left out /%s: out of memory\n", path);
      ++g.work.left_out;
    }
    return false;
  }
  appended(g.work, node);
  return false;
}

// The manifest: true when it decides the report (it was loaded and a list could be begun).
bool gather_manifest(gathering& g, bool quiet) {
  heap_text text;
  if (!load_info_file(g, "digsigsums", text)) {
    if (!quiet) {
      say(g.messages, "No digsigsums file\n");
    }
    return false;
  }
  if (!begin_list(g.work)) {
    text.reset();
    say(g.messages, "Cannot create list\n");
    left_out_info_file(g, "digsigsums", "out of memory");
    return false;
  }
  char digest[current_digest_size];
  mark_no_digest_yet(digest);
  scan_manifest(text.get(), digest, true, take_manifest_file, &g, g.messages);
  return true;
}

void take_listed_file(void* context, const char* path) {
  auto& g = *static_cast<gathering*>(context);
  // A file that another package diverts lies at the diverted path; digesting the listed path
  // would digest the diverting package's file, or nothing. The name is resolved here, once.
  if (g.work.diversions_at == no_need) {
    g.work.diversions_at = g.work.log.size();
  }
  const char* const lies_at = diversion_table_lookup(g.diversions.table(), g.work.name, path);
  file_entry* const node = append_listed(g.work.tail, path, lies_at != path ? lies_at : nullptr,
                                         g.where.root[0] != '\0');
  if (node == nullptr) {
    say_left_out(g.messages, path, "out of memory");
    ++g.work.left_out;
    return;
  }
  appended(g.work, node);
  ++g.work.to_digest;
}

void gather_maintainer_scripts(gathering& g) {
  for (const maintainer_script script : installed_script_order) {
    const char* const name = script_name(script);
    file_entry* const node = append_installed_script(g.work.tail, g.where, g.work.name, name);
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
  if (!load_info_file(g, what, text)) {
    return false;
  }
  if (!begin_list(g.work)) {
    left_out_info_file(g, what, "out of memory");
    return false;
  }
  scan_listed_paths(text.get(), layout, take_listed_file, &g);
  text.reset();
  gather_maintainer_scripts(g);
  return true;
}

// Gathers one package's files and messages (nothing is read for a refused name).
void gather_package(package_work& work, const package_run& run, run_diversions& diversions) {
  if (work.name == nullptr) {
    return;
  }
  const message_sink log{keep_in_log, &work};
  gathering g{run.where, work, diversions, log};
  const bool listed = gather_manifest(g, run.quiet) ||
                      gather_listed_files(g, listed_layout::md5sums) ||
                      gather_listed_files(g, listed_layout::file_list);
  work.status = listed ? package_reported : package_no_source;
  work.pending = work.to_digest;
}

void digest_entry(file_entry& entry, int root_fd) {
  std::uint8_t raw[raw_digest_size];
  // A root that could not be opened holds no file that can be read.
  entry.verdict = entry.in_root && root_fd < 0
                      ? digest_verdict::cannot_open
                      : digest_file_quiet(entry.in_root ? root_fd : -1, entry.read_path, raw);
  if (entry.verdict == digest_verdict::has_digest) {
    entry.digest = after_node(&entry);
    digest_to_hex(raw, entry.digest);
  }
}

void digest_all(package_work& work, int root_fd) {
  for (file_entry* entry = work.files ? work.files->next : nullptr; entry != nullptr;
       entry = entry->next) {
    if (entry->origin != entry_origin::declared) {
      digest_entry(*entry, root_fd);
    }
  }
}

// ---- Sending, on the calling thread, package after package.

class sender {
 public:
  sender(const request_target& target, const package_listener& listener,
         const message_sink& messages, run_diversions& diversions)
      : target_(target), listener_(listener), messages_(messages), diversions_(diversions) {}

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
  void no_digest(const package_work& work, const file_entry& entry, digest_verdict why,
                 package_outcome& outcome) {
    // An installed script that is not there is no file of the package's.
    if (entry.origin == entry_origin::installed_script && why == digest_verdict::cannot_open) {
      return;
    }
    ++outcome.without_digest[static_cast<std::size_t>(why)];
    if (listener_.no_digest != nullptr) {
      listener_.no_digest(listener_.context, work.index, entry.path, why);
    }
  }
  // Says what each entry met; true when any gets a request.
  bool go_through(package_work& work, package_outcome& outcome);
  void send_requests(package_work& work, package_outcome& outcome);

  const request_target& target_;
  const package_listener& listener_;
  const message_sink& messages_;
  run_diversions& diversions_;
};

bool sender::go_through(package_work& work, package_outcome& outcome) {
  bool any = false;
  std::size_t at = 0;
  for (file_entry* entry = work.files ? work.files->next : nullptr; entry != nullptr;
       entry = entry->next) {
    say_kept(work, at, entry->log_end);
    if (entry->origin != entry_origin::installed_script) {
      ++outcome.listed_paths;
    }
    if (entry->origin != entry_origin::declared) {
      say_digest_messages(messages_, entry->verdict);
    }
    if (is_loss(entry->verdict)) {
      say_left_out(messages_, entry->path, digest_verdict_text(entry->verdict));
      ++outcome.left_out;
    } else if (entry->verdict == digest_verdict::has_digest) {
      any = true;
    } else {
      no_digest(work, *entry, entry->verdict, outcome);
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
  outcome.left_out = work.left_out;
  if (!outcome.refused && go_through(work, outcome)) {
    send_requests(work, outcome);
  }
  if (listener_.package_done != nullptr) {
    listener_.package_done(listener_.context, work.index, outcome);
  }
}

// ---- Many packages on worker threads: the packages are gathered ahead, in order, on a thread of
// their own; workers digest their files; the calling thread takes each package when all of its
// files are digested, and sends it.

class scheduler {
 public:
  scheduler(const char* const* packages, std::size_t count, const package_run& run,
            run_diversions& diversions, const message_sink& messages, int root_fd)
      : packages_(packages),
        count_(count),
        run_(run),
        diversions_(diversions),
        messages_(messages),
        root_fd_(root_fd) {}

  void run(sender& out);

 private:
  struct job {
    package_work* work;
    file_entry* entry;
  };
  void gather_all();
  void digest_jobs();

  const char* const* packages_;
  std::size_t count_;
  const package_run& run_;
  run_diversions& diversions_;
  const message_sink& messages_;
  int root_fd_;
  std::mutex mutex_;
  std::condition_variable gathered_;  // a package or a job was added, or gathering ended
  std::condition_variable digested_;  // the first package may be complete
  std::condition_variable room_;      // a package was taken off
  std::deque<std::unique_ptr<package_work>> ahead_;
  std::deque<job> jobs_;
  std::size_t files_ahead_ = 0;
  bool gathering_done_ = false;
};

void scheduler::gather_all() {
  const std::size_t packages_ahead =
      run_.packages_ahead != 0 ? run_.packages_ahead : 4 * std::size_t{run_.jobs};
  for (std::size_t index = 0; index < count_; ++index) {
    auto work = std::make_unique<package_work>();
    work->index = index;
    work->name = packages_[index];
    work->fallback = &messages_;
    gather_package(*work, run_, diversions_);
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] {
      return ahead_.empty() || (ahead_.size() < packages_ahead &&
                                files_ahead_ + work->to_digest <= run_.files_in_flight);
    });
    for (file_entry* entry = work->files ? work->files->next : nullptr; entry != nullptr;
         entry = entry->next) {
      if (entry->origin != entry_origin::declared) {
        jobs_.push_back({work.get(), entry});
      }
    }
    files_ahead_ += work->to_digest;
    ahead_.push_back(std::move(work));
    lock.unlock();
    gathered_.notify_all();
    digested_.notify_one();
  }
  {
    const std::lock_guard lock(mutex_);
    gathering_done_ = true;
  }
  gathered_.notify_all();
}

void scheduler::digest_jobs() {
  for (;;) {
    job next{};
    {
      std::unique_lock lock(mutex_);
      gathered_.wait(lock, [&] { return !jobs_.empty() || gathering_done_; });
      if (jobs_.empty()) {
        return;
      }
      next = jobs_.front();
      jobs_.pop_front();
    }
    digest_entry(*next.entry, root_fd_);
    bool complete = false;
    {
      const std::lock_guard lock(mutex_);
      complete = --next.work->pending == 0;
    }
    if (complete) {
      digested_.notify_one();
    }
  }
}

void scheduler::run(sender& out) {
  std::thread gatherer(&scheduler::gather_all, this);
  std::vector<std::thread> workers;
  workers.reserve(run_.jobs);
  for (unsigned i = 0; i < run_.jobs; ++i) {
    workers.emplace_back(&scheduler::digest_jobs, this);
  }
  for (std::size_t taken = 0; taken < count_; ++taken) {
    std::unique_ptr<package_work> work;
    {
      std::unique_lock lock(mutex_);
      digested_.wait(lock, [&] { return !ahead_.empty() && ahead_.front()->pending == 0; });
      work = std::move(ahead_.front());
      ahead_.pop_front();
      files_ahead_ -= work->to_digest;
    }
    room_.notify_one();
    out.send(*work);
  }
  gatherer.join();
  for (std::thread& worker : workers) {
    worker.join();
  }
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

file_entry* file_entry_new() {
  file_entry* const head = new_node(0);
  if (head != nullptr) {
    head->verdict = digest_verdict::not_in_manifest;
  }
  return head;
}

file_entry* file_entry_append(file_entry* tail, const char* path, const char* digest) {
  const std::size_t path_length = std::strlen(path);
  const std::size_t digest_length = std::strlen(digest);
  file_entry* const node = new_node(path_length + 1 + digest_length + 1);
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
  const package_listener listener{nullptr, say_request_failed, keep_status, &report};
  package_run run;
  run.where = where;
  report_packages(&package, 1, run, channel_target(fds), listener, standard_error());
  return report.status;
}

void report_packages(const char* const* packages, std::size_t count, const package_run& run,
                     const request_target& target, const package_listener& listener,
                     const message_sink& messages) {
  const file_descriptor root(run.where.root[0] != '\0' ? open_root(run.where.root) : -1);
  run_diversions diversions(run.where.admin_dir, messages);
  sender out(target, listener, messages, diversions);
  if (run.jobs > 1 && count > 0) {
    scheduler(packages, count, run, diversions, messages, root.get()).run(out);
    return;
  }
  for (std::size_t index = 0; index < count; ++index) {
    package_work work;
    work.index = index;
    work.name = packages[index];
    work.fallback = &messages;
    gather_package(work, run, diversions);
    digest_all(work, root.get());
    out.send(work);
  }
}

void say_left_out(const message_sink& messages, const char* what, const char* why) {
  say_formatted(messages, "Left out %s: %s\n", what, why);
}

}  // namespace kelvo
