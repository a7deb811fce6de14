// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/descriptor_io.h"
#include "base/ownership.h"

namespace kelvo {
namespace {

// Blocks the signals that end a process for the life of the object.
class ending_signals_held {
 public:
  ending_signals_held() noexcept {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
      sigaddset(&ending, signal_number);
    }
    ::sigprocmask(SIG_BLOCK, &ending, &previous_);
  }
  ~ending_signals_held() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  ending_signals_held(const ending_signals_held&) = delete;
  ending_signals_held& operator=(const ending_signals_held&) = delete;

 private:
  sigset_t previous_{};
};

// A new file ".NAME.PID.N" in the directory, for the bytes to go into. Its descriptor (temporary
// holds its name), or -1 with errno set.
int create_beside(int dir_fd, const char* name, heap_text& temporary) {
  constexpr int attempts = 100;  // an earlier process with the same number may have left one
  const std::size_t size = std::strlen(name) + 32;
  temporary = heap_alloc_text(size);
  if (!temporary) {
    errno = ENOMEM;
    return -1;
  }
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::snprintf(temporary.get(), size, ".%s.%ld.%d", name, static_cast<long>(::getpid()),
                  attempt);
    const int fd = ::openat(dir_fd, temporary.get(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

// Fills the new file and closes it: 0, or the errno of the first step that failed.
int fill(file_descriptor& fd, const void* data, std::size_t size, mode_t mode) {
  int error = 0;
  if (::fchmod(fd.get(), mode) != 0 || write_whole(fd.get(), data, size) != 0 ||
      ::fsync(fd.get()) != 0) {
    error = errno;
  }
  // A write error that only the disk reports shows at the close.
  if (::close(fd.release()) != 0 && error == 0) {
    error = errno;
  }
  return error;
}

}  // namespace

int write_file_atomically(int dir_fd, const char* name, const void* data, std::size_t size,
                          mode_t mode) noexcept {
  const ending_signals_held held;
  heap_text temporary;
  file_descriptor fd(create_beside(dir_fd, name, temporary));
  if (!fd) {
    return errno;
  }
  int error = fill(fd, data, size, mode);
  if (error == 0 && ::renameat(dir_fd, temporary.get(), dir_fd, name) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlinkat(dir_fd, temporary.get(), 0);
  }
  return error;
}

}  // namespace kelvo
