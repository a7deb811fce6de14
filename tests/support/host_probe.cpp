// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/host_probe.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/process.h"

namespace kelvo::test {
namespace {

// What /proc/self/task/TID/syscall shows: the number of the system call the thread is blocked
// in and its first argument. False when the file cannot be read or the thread runs.
bool current_syscall(pid_t tid, long& number, unsigned long long& first_argument) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string argument;
  // For a running thread the file holds a word in place of the number, so the extraction fails and
  // the result is false.
  if (!(in >> number >> argument) || argument.rfind("0x", 0) != 0) {
    return false;
  }
  // Arguments are shown as unsigned words: a full 64-bit value does not fit a long.
  first_argument = std::stoull(argument, nullptr, 16);
  return true;
}

std::string probe_address_space_limit() {
  constexpr rlim_t limit = rlim_t{256} << 20;
  constexpr std::size_t mapping = std::size_t{512} << 20;
  // The limit is lowered in a child because the hard limit drops too, and an unprivileged process
  // could not raise it again.
  const int status = run_in_child([] {
    const rlimit lower{limit, limit};
    if (::setrlimit(RLIMIT_AS, &lower) != 0) {
      return 2;
    }
    // No page is touched and MAP_NORESERVE asks for no swap reservation, so a refusal points to
    // the limit, not to a shortage of memory.
    void* block = ::mmap(nullptr, mapping, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return block == MAP_FAILED ? 0 : 1;
  });
  switch (status) {
    case 0:
      return "";
    case 1:
      return "RLIMIT_AS is not enforced here: a 512 MiB mapping succeeds under a 256 MiB limit "
             "(an emulator such as qemu-user keeps the limit to itself)";
    case 2:
      return "RLIMIT_AS cannot be lowered here";
    default:
      return "the address-space probe's child ended with status " + std::to_string(status);
  }
}

std::string probe_syscall_watch() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return "no pipe for the system-call probe";
  }
  // Stays 0 until the reader has stored its thread id; the loop below skips that value.
  std::atomic<pid_t> reader_tid{0};
  // The pipe is empty, so the thread blocks in read until the byte is written after the loop.
  std::thread reader([&reader_tid, fd = pipe_fds[0]] {
    reader_tid = ::gettid();
    char byte = 0;
    (void)::read(fd, &byte, 1);
  });
  // This remains the answer if the deadline passes before the blocked read is seen.
  std::string reason = "/proc/self/task/TID/syscall never showed the probe's blocked read";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t tid = reader_tid;
    long number = -1;
    unsigned long long argument = 0;
    // Matching on the descriptor rather than the call number lets the loop find the read even
    // where the numbering differs, and then report that difference.
    if (tid != 0 && current_syscall(tid, number, argument) &&
        argument == static_cast<unsigned long long>(pipe_fds[0])) {
      // Blocked on the pipe: under an emulator the kernel shows the host's numbering.
      reason = number == SYS_read
                   ? ""
                   : "/proc/self/task/TID/syscall shows system call " + std::to_string(number) +
                         " for a read, not SYS_read " + std::to_string(SYS_read) +
                         " (the host's numbers under an emulator)";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (void)::write(pipe_fds[1], "x", 1);
  // The byte written above ends the read, so the join returns after a timeout as well. The pipe is
  // closed only afterwards, since the thread uses one end of it.
  reader.join();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  return reason;
}

std::string probe_failing_memory_read() {
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return "/proc/self/mem cannot be opened here";
  }
  std::string reason;
  // One byte is tried every 4096 bytes up to 4 MiB, 1024 reads in all. The first that does not
  // fail with EIO sets the reason and ends the loop.
  constexpr off_t end = off_t{4} << 20;
  for (off_t at = 0; at < end && reason.empty(); at += 4096) {
    char byte = 0;
    // errno is looked at only after a negative result; a return of 0 counts as not failing.
    if (::pread(fd, &byte, 1, at) >= 0 || errno != EIO) {
      reason = "reading /proc/self/mem at offset " + std::to_string(at) +
               " does not fail with EIO (an emulator keeps its guest's memory there)";
    }
  }
  ::close(fd);
  return reason;
}

}  // namespace

const std::string& address_space_limit_unavailable_reason() {
  // The static runs the probe at the first call and keeps its answer for the rest of the process,
  // so later callers do not pay for it again. The two functions below do the same.
  static const std::string reason = probe_address_space_limit();
  return reason;
}

const std::string& syscall_watch_unavailable_reason() {
  static const std::string reason = probe_syscall_watch();
  return reason;
}

const std::string& failing_memory_read_unavailable_reason() {
  static const std::string reason = probe_failing_memory_read();
  return reason;
}

bool thread_blocked_in_read(pid_t tid, int fd) {
  long number = -1;
  unsigned long long argument = 0;
  // This describes a single moment: a thread that has not reached its read yet gives false, so a
  // caller waiting for it has to ask again.
  return current_syscall(tid, number, argument) && number == SYS_read &&
         argument == static_cast<unsigned long long>(fd);
}

bool running_program_is_elf32() {
  unsigned char ident[EI_NIDENT] = {};
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  // The descriptor is tested before read uses it, and a short read counts as a failure, so the
  // class byte is consulted only when the whole identification was read.
  const bool read_whole = fd >= 0 && ::read(fd, ident, sizeof ident) == sizeof ident;
  if (fd >= 0) {
    ::close(fd);
  }
  return read_whole && ident[EI_CLASS] == ELFCLASS32;
}

}  // namespace kelvo::test
