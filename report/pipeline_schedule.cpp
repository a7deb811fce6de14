// SPDX-License-Identifier: GPL-2.0-or-later
// Many packages on worker threads. Each worker takes the next package, gathers it and digests its
// files itself; a package with many files is cut into batches that the other workers help with.
// The calling thread takes each package, in order, once all of its files are digested, and sends
// it. Locks are taken per package and per batch, never per file, and each worker opens and closes
// its files in a descriptor table of its own.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "base/thread.h"
#include "report/pipeline.h"

namespace kelvo::pipeline {
namespace {

// Files that one worker digests between two looks at the queue: enough that its lock is taken
// seldom, few enough that a package of a few hundred files is shared out. A verify of dpkg's
// MD5s reads every byte of every file, and a few packages hold most of the bytes in files of
// tens of megabytes: smaller batches share those out, and the lock is still taken seldom next
// to the reads.
constexpr std::size_t batch_files = 32;
constexpr std::size_t md5_batch_files = 2;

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
    file_node* first;
  };

  void work_on();
  // Gathers the package, then digests it alone or cuts it into batches. Called without the lock.
  void take_package(ahead_package& slot, std::vector<batch>& batches);
  // With the lock held: the package gathered, its batches queued for every worker.
  void package_taken(ahead_package& slot, const std::vector<batch>& batches);
  void digest_batch(const batch& next);
  std::size_t batch_size() const {
    return run_.verify && run_.md5 != nullptr ? md5_batch_files : batch_files;
  }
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
  const std::size_t per_batch = batch_size();
  if (work.to_digest <= 2 * per_batch) {
    digest_all(work, shared_.root_fd, shared_.root_error, run_);
    return;
  }
  // Cut into batches; this worker takes the first ones from the queue like any other.
  std::size_t in_batch = per_batch;
  for (file_node* entry = work.files->next; entry != nullptr; entry = entry->next) {
    if (!is_digested(*entry)) {
      continue;
    }
    if (in_batch == per_batch) {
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
  const std::size_t per_batch = batch_size();
  for (file_node* entry = next.first; entry != nullptr && done < per_batch; entry = entry->next) {
    if (is_digested(*entry)) {
      digest_entry(*entry, shared_.root_fd, shared_.root_error, run_);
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

}  // namespace

bool run_on_workers(const package_to_report* packages, std::size_t count, const package_run& run,
                    run_shared& shared, sender& out, info_listing* to_list) {
  return scheduler(packages, count, run, shared).run(out, to_list);
}

}  // namespace kelvo::pipeline
