// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/batch_report.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "report/channel.h"
#include "report/package_report.h"

namespace kelvo {
namespace {

// Reports many packages in one run: each is gathered into a plan that holds its files and captured
// messages, its files are hashed, and the plan is then written out and its requests sent. With
// more than one job, a planner thread gathers, workers hash and the calling thread emits;
// otherwise the same steps run in turn on the calling thread. Packages come out in input order
// either way, and only the calling thread updates the summary. The scheduler's mutex guards its
// queues and the pending counts, while two limits keep the planner from running far ahead.
constexpr const char program[] = "kelvo-report";

// One file of a package's report, as the gathering gave it, and once hashed, its verdict.
struct planned_file {
  std::string name;       // the path its request names, before diversions
  std::string read_path;  // the file to hash; empty for a manifest entry
  std::string digest;     // a manifest entry's declared digest
  std::size_t log_end;    // the package's messages up to here come before this file's
  bool declared;          // a manifest entry (no digest read; none declared when digest is empty)
  bool in_root;
  bool is_script;
  digest_verdict verdict = digest_verdict::cannot_open;
  std::uint8_t raw[raw_digest_size] = {};
};

// Lives on the heap and is handed over by pointer, because jobs point at it and at elements of
// files. Nothing may be added to files once jobs exist: a reallocation would leave them dangling.
// The batch_package is borrowed and must outlive the plan.
struct package_plan {
  const batch_package* package = nullptr;
  std::string log;  // the gathering's messages, in order
  std::vector<planned_file> files;
  report_diversions diversions;
  gathered_package gathered{0, 0};
  std::size_t to_hash = 0;  // files that need a digest
  std::size_t pending = 0;  // of those, not hashed yet (under the scheduler's lock)
};

void append_to_log(void* context, const char* text, std::size_t length) {
  static_cast<package_plan*>(context)->log.append(text, length);
}

bool plan_begin(void*) { return true; }

// A null digest is stored as an empty one, which emit later counts as not_in_manifest. The current
// log size is recorded so that emit can put the messages back in front of this file.
bool plan_declared(void* context, const char* path, const char* digest) {
  auto& plan = *static_cast<package_plan*>(context);
  planned_file file;
  file.name = path;
  file.digest = digest != nullptr ? digest : "";
  file.log_end = plan.log.size();
  file.declared = true;
  file.in_root = false;
  file.is_script = false;
  plan.files.push_back(std::move(file));
  return true;
}

bool plan_to_hash(void* context, const char* name, const char* read_path, bool in_root,
                  bool is_script) {
  auto& plan = *static_cast<package_plan*>(context);
  planned_file file;
  file.name = name;
  file.read_path = read_path;
  file.log_end = plan.log.size();
  file.declared = false;
  file.in_root = in_root;
  file.is_script = is_script;
  plan.files.push_back(std::move(file));
  // Must equal the number of entries that are not declared: pending starts from it, and each such
  // entry becomes one job that lowers pending by one.
  ++plan.to_hash;
  return true;
}

// Gathers one package's files and messages, reading nothing when its name was refused.
std::unique_ptr<package_plan> plan_package(const batch_package& package,
                                           const batch_options& options) {
  auto plan = std::make_unique<package_plan>();
  plan->package = &package;
  // A refused name leaves both counts at 0, so the plan is complete at once and emit writes the
  // refusal in its turn.
  if (!package.valid_name) {
    return plan;
  }
  const message_sink log{append_to_log, plan.get()};
  const package_file_visitor visitor{plan_begin, plan_declared, plan_to_hash, plan.get()};
  plan->gathered = gather_package_files(options.where, package.info_name.c_str(), visitor,
                                        plan->diversions, &log, options.quiet);
  // Set while no other thread knows the plan, hence without the lock.
  plan->pending = plan->to_hash;
  return plan;
}

// Writes only to this file's verdict and raw bytes, so workers can hash different files of one
// plan at the same time.
void hash_planned(planned_file& file, int root_fd) {
  // A root that could not be opened holds no file that can be read.
  file.verdict = file.in_root && root_fd < 0 ? digest_verdict::cannot_open
                                             : digest_file_quiet(file.in_root ? root_fd : -1,
                                                                 file.read_path.c_str(), file.raw);
}

// These verdicts count as left out and raise the exit status; the other verdicts without a digest
// are only tallied by reason.
bool is_loss(digest_verdict verdict) {
  return verdict == digest_verdict::no_memory || verdict == digest_verdict::read_error;
}

// Everything written on the main thread, in package order. Standard output (dry-run lines) is
// flushed before each write to standard error, so that a capture of both in one file shows them
// in the order they were made.
class emitter {
 public:
  emitter(const batch_options& options, std::int32_t read_fd, std::int32_t write_fd,
          std::size_t total)
      : options_(options), read_fd_(read_fd), write_fd_(write_fd), total_(total) {}

  void emit(package_plan& plan, batch_summary& summary);
  void finish();

 private:
  void err(const char* text, std::size_t length);
  void err(const std::string& text) { err(text.data(), text.size()); }
  // Statuses are compared as numbers and the highest is kept, so a later package that went well
  // cannot hide an earlier failure.
  void worse(batch_summary& summary, int status) {
    package_status_ = status > package_status_ ? status : package_status_;
    summary.status = status > summary.status ? status : summary.status;
  }
  void no_digest(const package_plan& plan, const planned_file& file, digest_verdict verdict,
                 batch_summary& summary);
  void send(const package_plan& plan, const planned_file& file, const char* hex,
            batch_summary& summary);
  void show_progress(const batch_summary& summary);
  void clear_progress();

  const batch_options& options_;
  std::int32_t read_fd_;
  std::int32_t write_fd_;
  std::size_t total_;
  std::size_t done_ = 0;
  int package_status_ = 0;
  bool progress_shown_ = false;
  bool output_failed_ = false;
  std::chrono::steady_clock::time_point last_progress_{};
};

void emitter::err(const char* text, std::size_t length) {
  if (length == 0) {
    return;
  }
  // The progress line has no newline of its own; without this the message would be appended to it.
  clear_progress();
  std::fflush(stdout);
  std::fwrite(text, 1, length, stderr);
}

void emitter::no_digest(const package_plan& plan, const planned_file& file, digest_verdict verdict,
                        batch_summary& summary) {
  // An installed script that is not there is no file of the package's.
  if (file.is_script && verdict == digest_verdict::cannot_open) {
    return;
  }
  // The verdict's numeric value is the index here, and write_batch_summary turns the index back
  // into a verdict.
  ++summary.without_digest[static_cast<std::size_t>(verdict)];
  if (options_.verbose) {
    err(std::string(program) + ": " + plan.package->given + ": " + file.name +
        ": no digest: " + digest_verdict_text(verdict) + "\n");
  }
}

void emitter::send(const package_plan& plan, const planned_file& file, const char* hex,
                   batch_summary& summary) {
  const char* const package = plan.package->info_name.c_str();
  // Relies on emit having called report_diversions_get for this plan before the first send.
  const char* const name =
      diversion_table_lookup(plan.diversions.table.get(), package, file.name.c_str());
  if (options_.dry_run) {
    clear_progress();  // standard output may be the same terminal
    const std::string line = request_line_text(package, name, hex, false);
    // A full fwrite may only have filled the buffer. The stream's error flag stays set after a
    // failed flush, so the check also catches a loss that an earlier line caused.
    if (std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
        std::ferror(stdout) == 0) {
      ++summary.requests_sent;
      return;
    }
    // Standard output is gone (a closed pipe): every line from here on is lost, and said once.
    ++summary.requests_failed;
    worse(summary, package_request_failed);
    if (!output_failed_) {
      output_failed_ = true;
      err(std::string(program) + ": cannot write the request lines to standard output\n");
    }
    return;
  }
  clear_progress();
  std::fflush(stdout);
  // A failed request is counted and the run goes on with the next file.
  if (send_hash_request(package, name, hex, false, read_fd_, write_fd_) == 0) {
    ++summary.requests_sent;
    return;
  }
  ++summary.requests_failed;
  err(std::string("Left out ") + name + ": the request failed\n");
  worse(summary, package_request_failed);
}

// Works in two passes: the first writes the messages and collects the requests, the second sends
// them. All messages from gathering and hashing a package therefore come before its first request.
void emitter::emit(package_plan& plan, batch_summary& summary) {
  package_status_ = package_reported;
  ++summary.packages;
  const batch_package& package = *plan.package;
  if (!package.valid_name) {
    err(std::string(program) + ": " + package.given + ": not a valid package name\n");
    ++summary.not_found;
    worse(summary, package_not_found);
    ++done_;
    show_progress(summary);
    return;
  }
  // The files that get a request, with their digests, in order.
  std::vector<std::pair<const planned_file*, std::string>> requests;
  std::size_t log_at = 0;
  for (const planned_file& file : plan.files) {
    // Writes the part of the log gathered since the previous file. With log_end values 10, 10 and
    // 40 in a log of 55 bytes, the files are preceded by 10, 0 and 30 bytes, and the last 15
    // follow the loop.
    err(plan.log.data() + log_at, file.log_end - log_at);
    log_at = file.log_end;
    if (!file.is_script) {
      ++summary.listed_paths;
    }
    if (file.declared) {
      if (file.digest.empty()) {
        no_digest(plan, file, digest_verdict::not_in_manifest, summary);
      } else {
        requests.emplace_back(&file, file.digest);
      }
      continue;
    }
    if (file.verdict != digest_verdict::has_digest) {
      std::fflush(stdout);
      clear_progress();
      write_digest_messages(stderr, file.verdict, file.read_path.c_str());
    }
    if (is_loss(file.verdict)) {
      err(std::string("Left out ") + file.name + ": " + digest_verdict_text(file.verdict) + "\n");
      ++summary.left_out;
      worse(summary, package_left_out);
    } else if (file.verdict == digest_verdict::has_digest) {
      char hex[hex_digest_size];
      digest_to_hex(file.raw, hex);
      // The string copies hex, which ends with this iteration; the pointer to file stays valid
      // because plan.files no longer changes.
      requests.emplace_back(&file, hex);
    } else {
      no_digest(plan, file, file.verdict, summary);
    }
  }
  err(plan.log.data() + log_at, plan.log.size() - log_at);
  // Files left out take precedence: such a package is not also counted as not found, even when the
  // result is nonzero.
  if (plan.gathered.left_out > 0) {
    summary.left_out += static_cast<std::size_t>(plan.gathered.left_out);
    worse(summary, package_left_out);
  } else if (plan.gathered.result != 0) {
    err(std::string(program) + ": " + package.given +
        ": not installed: no digsigsums, md5sums or list file in " + options_.where.admin_dir +
        "/info\n");
    ++summary.not_found;
    worse(summary, package_not_found);
  }
  // A package without requests does not load the diversions at all.
  if (!requests.empty()) {
    // As the report alone does: the diversions file is read when the first file needs it.
    if (!plan.diversions.loaded) {
      clear_progress();
      std::fflush(stdout);
    }
    report_diversions_get(plan.diversions, options_.where.admin_dir, nullptr);
  }
  for (const auto& [file, hex] : requests) {
    send(plan, *file, hex.c_str(), summary);
  }
  ++done_;
  show_progress(summary);
}

void emitter::show_progress(const batch_summary& summary) {
  if (!options_.progress) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Redraws at most every 100 ms while the line stands. Once a message has cleared it, the next
  // call draws it again without waiting.
  if (progress_shown_ && now - last_progress_ < std::chrono::milliseconds(100)) {
    return;
  }
  last_progress_ = now;
  std::fflush(stdout);
  // The carriage return overwrites the old line in place, and the escape sequence erases what a
  // longer one left at its end.
  std::fprintf(stderr, "\r%s: %zu of %zu packages, %zu requests sent\033[K", program, done_, total_,
               summary.requests_sent);
  progress_shown_ = true;
}

void emitter::clear_progress() {
  if (progress_shown_) {
    std::fputs("\r\033[K", stderr);
    progress_shown_ = false;
  }
}

void emitter::finish() {
  clear_progress();
  std::fflush(stdout);
}

// Workers hash the files of the packages gathered ahead, in order; the calling thread takes
// each package when all of its files are hashed, and writes and sends it.
class scheduler {
 public:
  scheduler(const std::vector<batch_package>& packages, const batch_options& options, int root_fd)
      : packages_(packages), options_(options), root_fd_(root_fd) {}

  void run(emitter& out, batch_summary& summary);

 private:
  // Both pointers are borrowed from a plan in ahead_. The plan stays there until its pending count
  // is 0, so a queued job cannot outlive it.
  struct job {
    package_plan* plan;
    planned_file* file;
  };
  void plan_all();
  void hash_jobs();

  const std::vector<batch_package>& packages_;
  const batch_options& options_;
  int root_fd_;
  std::mutex mutex_;
  std::condition_variable planned_;  // a package or a job was added, or planning ended
  std::condition_variable hashed_;   // the first package may be complete
  std::condition_variable room_;     // a package was taken off
  std::deque<std::unique_ptr<package_plan>> ahead_;
  std::deque<job> jobs_;
  // The sum of to_hash over the plans in ahead_, which plan_all raises and run lowers.
  std::size_t files_ahead_ = 0;
  bool planning_done_ = false;
};

void scheduler::plan_all() {
  // Without a setting, 8 jobs allow 32 packages ahead.
  const std::size_t packages_ahead =
      options_.packages_ahead != 0 ? options_.packages_ahead : 4 * std::size_t{options_.jobs};
  for (const batch_package& package : packages_) {
    // Gathered outside the lock, so workers and the emitting thread go on meanwhile. One finished
    // plan may thus wait here beyond the limits.
    std::unique_ptr<package_plan> plan = plan_package(package, options_);
    std::unique_lock lock(mutex_);
    // An empty queue admits a package of any size; otherwise one with more files than
    // files_in_flight would wait forever. With a limit of 1000 and 600 files ahead, a package of
    // 500 waits until at most 500 remain, and one of 5000 until the queue is empty.
    room_.wait(lock, [&] {
      return ahead_.empty() || (ahead_.size() < packages_ahead &&
                                files_ahead_ + plan->to_hash <= options_.files_in_flight);
    });
    for (planned_file& file : plan->files) {
      if (!file.declared) {
        // The addresses survive the move below, which hands over the owner and leaves the plan and
        // its vector in place.
        jobs_.push_back({plan.get(), &file});
      }
    }
    // Must come before the move, which leaves plan null.
    files_ahead_ += plan->to_hash;
    ahead_.push_back(std::move(plan));
    lock.unlock();
    planned_.notify_all();
    // A plan with nothing to hash gets no job, so no worker would announce it; without this the
    // emitting thread could sleep on a complete package.
    hashed_.notify_one();
  }
  {
    const std::lock_guard lock(mutex_);
    // Changed under the lock so that a worker cannot test the old value and then sleep through the
    // notification.
    planning_done_ = true;
  }
  planned_.notify_all();
}

void scheduler::hash_jobs() {
  for (;;) {
    job next{};
    {
      std::unique_lock lock(mutex_);
      // The end of planning does not stop a worker by itself: jobs still queued are taken first,
      // and it returns only when none is left.
      planned_.wait(lock, [&] { return !jobs_.empty() || planning_done_; });
      if (jobs_.empty()) {
        return;
      }
      next = jobs_.front();
      jobs_.pop_front();
    }
    hash_planned(*next.file, root_fd_);
    bool complete = false;
    {
      const std::lock_guard lock(mutex_);
      // The decrement under the lock also makes the verdict and digest visible to the emitting
      // thread. Once pending is 0 and the lock is released, that thread may take and destroy the
      // plan, so the outcome is kept in a local and next is not used again.
      complete = --next.plan->pending == 0;
    }
    if (complete) {
      hashed_.notify_one();
    }
  }
}

void scheduler::run(emitter& out, batch_summary& summary) {
  std::thread planner(&scheduler::plan_all, this);
  std::vector<std::thread> workers;
  workers.reserve(options_.jobs);
  for (unsigned i = 0; i < options_.jobs; ++i) {
    workers.emplace_back(&scheduler::hash_jobs, this);
  }
  // The planner queues exactly one plan for each package, refused names included, so this count
  // ends the loop without a closing signal.
  for (std::size_t taken = 0; taken < packages_.size(); ++taken) {
    std::unique_ptr<package_plan> plan;
    {
      std::unique_lock lock(mutex_);
      // Only the front is looked at, which keeps the input order: a later package that is complete
      // waits behind a slower one.
      hashed_.wait(lock, [&] { return !ahead_.empty() && ahead_.front()->pending == 0; });
      plan = std::move(ahead_.front());
      ahead_.pop_front();
      files_ahead_ -= plan->to_hash;
    }
    room_.notify_one();
    // Runs without the lock, so slow output or requests do not hold up the workers.
    out.emit(*plan, summary);
  }
  planner.join();
  for (std::thread& worker : workers) {
    worker.join();
  }
}

}  // namespace

batch_summary report_packages(const std::vector<batch_package>& packages,
                              const batch_options& options, std::int32_t read_fd,
                              std::int32_t write_fd) {
  batch_summary summary;
  const int root_fd = open_root(options.where);
  emitter out(options, read_fd, write_fd, packages.size());
  // A value of 0 also means no extra threads; each package is then gathered, hashed and emitted
  // before the next is begun.
  if (options.jobs <= 1) {
    for (const batch_package& package : packages) {
      const std::unique_ptr<package_plan> plan = plan_package(package, options);
      for (planned_file& file : plan->files) {
        if (!file.declared) {
          hash_planned(file, root_fd);
        }
      }
      out.emit(*plan, summary);
    }
  } else {
    scheduler(packages, options, root_fd).run(out, summary);
  }
  out.finish();
  // The workers use this descriptor, so it is closed only after run has joined them.
  if (root_fd >= 0) {
    ::close(root_fd);
  }
  return summary;
}

void write_batch_summary(const batch_summary& summary) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %zu packages, %zu listed paths, %zu requests sent\n", program,
               summary.packages, summary.listed_paths, summary.requests_sent);
  std::string reasons;
  // Builds a list such as "3 REASON, 1 REASON" in verdict order, leaving out reasons that did not
  // occur.
  for (std::size_t verdict = 0; verdict < verdict_count; ++verdict) {
    if (summary.without_digest[verdict] == 0) {
      continue;
    }
    reasons += reasons.empty() ? "" : ", ";
    reasons += std::to_string(summary.without_digest[verdict]) + " " +
               digest_verdict_text(static_cast<digest_verdict>(verdict));
  }
  std::fprintf(stderr, "%s: without a digest: %s\n", program,
               reasons.empty() ? "none" : reasons.c_str());
  std::fprintf(stderr,
               "%s: failures: %zu packages not found, %zu files left out, %zu requests failed\n",
               program, summary.not_found, summary.left_out, summary.requests_failed);
}

std::string request_line_text(const char* package, const char* path, const char* digest,
                              bool flag) {
  // Counts package, "::" and path, without the newline: "foo" and "/usr/bin/foo" give 3 + 2 + 12 =
  // 17.
  const std::size_t name_length = std::strlen(package) + 2 + std::strlen(path);
  std::string line = "hash: H 40 ";
  line += digest;
  line += flag ? " T " : " F ";
  line += std::to_string(name_length);
  line += ' ';
  line += package;
  line += "::";
  line += path;
  line += '\n';
  return line;
}

}  // namespace kelvo
