// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/descriptor_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>

namespace kelvo {
namespace {

inline constexpr std::size_t write_chunk = PIPE_BUF;

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Waits until fd is ready for events (or shows an error, which the next call on it reports).
// False when poll itself fails.
bool wait_until_ready(int fd, short events) {
  pollfd watch{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&watch, 1, -1);
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
}

// Whether a failed call is to be made again: after a signal, or once a descriptor that was not
// ready is.
bool again_after(short events, int fd) {
  return errno == EINTR || (would_block() && wait_until_ready(fd, events));
}

std::int64_t now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until fd is ready for events or the deadline passes: true when ready (or showing an
// error, which the next call on it reports), false with errno set otherwise (ETIMEDOUT).
bool ready_before(int fd, short events, io_deadline deadline) {
  pollfd watch{fd, events, 0};
  for (;;) {
    const std::int64_t left = deadline.at_ms - now_ms();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    const int ready = ::poll(&watch, 1, left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left));
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

file_descriptor::~file_descriptor() { reset(-1); }

void file_descriptor::reset(int fd) noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

int file_descriptor::release() noexcept { return std::exchange(fd_, -1); }

ssize_t read_some(int fd, void* into, std::size_t count) noexcept {
  for (;;) {
    const ssize_t got = ::read(fd, into, count);
    if (got >= 0 || !again_after(POLLIN, fd)) {
      return got;
    }
  }
}

ssize_t read_up_to(int fd, void* into, std::size_t count, off_t offset) noexcept {
  auto* const bytes = static_cast<unsigned char*>(into);
  std::size_t done = 0;
  while (done < count) {
    ssize_t got = 0;
    if (offset < 0) {
      got = read_some(fd, bytes + done, count - done);
    } else {
      do {
        got = ::pread(fd, bytes + done, count - done, offset + static_cast<off_t>(done));
      } while (got < 0 && errno == EINTR);
    }
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

ssize_t write_whole(int fd, const void* data, std::size_t size) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t sent = ::write(fd, bytes, size);
    if (sent > 0) {
      bytes += sent;
      size -= static_cast<std::size_t>(sent);
    } else if (sent == 0) {
      errno = EIO;
      return -1;
    } else if (!again_after(POLLOUT, fd)) {
      return -1;
    }
  }
  return 0;
}

io_deadline deadline_after(std::int32_t timeout_ms) noexcept { return {now_ms() + timeout_ms}; }

ssize_t read_up_to_until(int fd, void* into, std::size_t count, io_deadline deadline) noexcept {
  auto* const bytes = static_cast<unsigned char*>(into);
  std::size_t done = 0;
  while (done < count) {
    if (!ready_before(fd, POLLIN, deadline)) {
      return -1;
    }
    const ssize_t got = ::read(fd, bytes + done, count - done);
    if (got == 0) {
      break;
    }
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (errno != EINTR && !would_block()) {
      return -1;
    }
  }
  return static_cast<ssize_t>(done);
}

ssize_t write_whole_until(int fd, const void* data, std::size_t size,
                          io_deadline deadline) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    if (!ready_before(fd, POLLOUT, deadline)) {
      return -1;
    }
    // A ready pipe takes PIPE_BUF bytes without blocking (a ready socket as much at least), so
    // a blocking descriptor never holds the write past the deadline.
    const ssize_t sent = ::write(fd, bytes, size < write_chunk ? size : write_chunk);
    if (sent > 0) {
      bytes += sent;
      size -= static_cast<std::size_t>(sent);
    } else if (sent == 0) {
      errno = EIO;
      return -1;
    } else if (errno != EINTR && !would_block()) {
      return -1;
    }
  }
  return 0;
}

}  // namespace kelvo
