// SPDX-License-Identifier: GPL-2.0-or-later
// Threads that start without throwing and take little memory: a small stack of their own, so
// that many fit under an address-space limit, and a start that can fail as a result.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace kelvo {

// Enough for every function the workers run (their largest frames are a few KiB: a first read of
// 4 KiB, a path of PATH_MAX bytes), with room to spare.
inline constexpr std::size_t small_stack_size = std::size_t{256} * 1024;

// The CPUs this process may run on: its affinity mask (taskset, a cgroup's cpuset), not every
// CPU online, since more threads than these only take turns. At least 1.
unsigned usable_cpu_count() noexcept;

// Gives the calling thread kernel state of its own that threads of a process otherwise share,
// for a thread that opens and closes many files beside others doing the same: a descriptor
// table (opening and closing then take no lock the others wait on, and a descriptor is used
// without counting references) and a copy of the credentials (every open file holds a
// reference to them, and a shared count is a cache line that every CPU fights over). Nothing
// that the thread can see changes; descriptors opened by other threads from here on are not in
// its table. Where the kernel refuses either, the thread goes on sharing it.
void take_private_file_state() noexcept;

class small_thread {
 public:
  small_thread() noexcept = default;
  ~small_thread() { join(); }
  small_thread(const small_thread&) = delete;
  small_thread& operator=(const small_thread&) = delete;

  // Starts run(context) on a new thread, which the object must outlive; false, with errno set,
  // when it cannot be started (no memory for its stack, a limit on threads): the caller goes on
  // with fewer.
  bool start(void (*run)(void*), void* context, std::size_t stack_size = small_stack_size) noexcept;
  // Waits for the thread to end, when one was started.
  void join() noexcept;

 private:
  static void* entry(void* self) noexcept;

  pthread_t thread_{};
  bool started_ = false;
  void (*run_)(void*) = nullptr;
  void* context_ = nullptr;
};

// Starting and joining a thread through plain functions, for code that must be able to use a
// thread without linking the thread functions itself: the file digest, which the hook (one
// thread, statically linked) links as well, is given one by the tools only.
struct thread_starter {
  // Starts run(context) on a thread held in storage (storage_size bytes, aligned for any
  // object); false when it cannot be had.
  bool (*start)(void* storage, void (*run)(void*), void* context) noexcept;
  void (*join)(void* storage) noexcept;  // waits for it, and ends its hold on storage
  std::size_t storage_size;
};

// small_thread's, with its small stack.
const thread_starter& small_thread_starter() noexcept;

}  // namespace kelvo
