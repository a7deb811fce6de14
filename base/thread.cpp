// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/thread.h"

#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace kelvo {

unsigned usable_cpu_count() noexcept {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  long count = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  if (count < 1) {
    count = ::sysconf(_SC_NPROCESSORS_ONLN);  // a mask beyond cpu_set_t's 1,024 CPUs
  }
  return count < 1 ? 1U : static_cast<unsigned>(count);
}

void take_private_file_state() noexcept {
  (void)::unshare(CLONE_FILES);
  // Setting the capabilities the thread has makes the kernel give it credentials of its own,
  // the same in every field. A raw system call: glibc's would not be asked for, and a wrapper
  // that applied it to every thread would defeat it.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, capabilities) == 0) {
    (void)::syscall(SYS_capset, &header, capabilities);
  }
}

namespace {

bool start_in(void* storage, void (*run)(void*), void* context) noexcept {
  auto* const thread = new (storage) small_thread;
  if (thread->start(run, context)) {
    return true;
  }
  thread->~small_thread();
  return false;
}

void join_in(void* storage) noexcept {
  auto* const thread = static_cast<small_thread*>(storage);
  thread->~small_thread();  // which joins it
}

constexpr thread_starter small_threads{start_in, join_in, sizeof(small_thread)};

}  // namespace

const thread_starter& small_thread_starter() noexcept { return small_threads; }

void* small_thread::entry(void* self) noexcept {
  auto& thread = *static_cast<small_thread*>(self);
  thread.run_(thread.context_);
  return nullptr;
}

bool small_thread::start(void (*run)(void*), void* context, std::size_t stack_size) noexcept {
  join();
  run_ = run;
  context_ = context;
  pthread_attr_t attributes;
  int error = ::pthread_attr_init(&attributes);
  if (error == 0) {
    error = ::pthread_attr_setstacksize(&attributes, stack_size);
    if (error == 0) {
      error = ::pthread_create(&thread_, &attributes, entry, this);
    }
    ::pthread_attr_destroy(&attributes);
  }
  started_ = error == 0;
  if (error != 0) {
    errno = error;
  }
  return started_;
}

void small_thread::join() noexcept {
  if (started_) {
    ::pthread_join(thread_, nullptr);
    started_ = false;
  }
}

}  // namespace kelvo
