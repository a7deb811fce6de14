// SPDX-License-Identifier: GPL-2.0-or-later
// Descriptors and the one read loop and one write loop over them. A signal (EINTR) is never an
// end, and a non-blocking descriptor that is not ready (EAGAIN) is waited for with poll, with no
// time limit: the channel's descriptors, standard error and the files read all go through here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace kelvo {

// A descriptor that its owner closes exactly once.
class file_descriptor {
 public:
  explicit file_descriptor(int fd = -1) noexcept : fd_(fd) {}
  ~file_descriptor();
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;

  int get() const noexcept { return fd_; }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd) noexcept;
  // Gives the descriptor up to the caller, who closes it.
  int release() noexcept;
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

// One read of at most count bytes: the count read (at least 1), 0 at the end, -1 on an error.
ssize_t read_some(int fd, void* into, std::size_t count) noexcept;

// Reads until count bytes have come or the end is met, from the descriptor's position (or from
// offset with pread, when it is not -1): fewer than count only at the end; -1 on an error.
ssize_t read_up_to(int fd, void* into, std::size_t count, off_t offset = -1) noexcept;

// Writes all size bytes, the rest after a short write: 0 when all are written, -1 with errno set
// when a write fails (a write that takes nothing counts as EIO).
ssize_t write_whole(int fd, const void* data, std::size_t size) noexcept;

// A point in time on the monotonic clock, in milliseconds, after which a wait gives up.
struct io_deadline {
  std::int64_t at_ms;
};

// The deadline timeout_ms (at least 0) from now.
io_deadline deadline_after(std::int32_t timeout_ms) noexcept;

// read_up_to (from the position) and write_whole that wait, before each read or write, only
// until the deadline: when it passes first, -1 with errno ETIMEDOUT. Each costs a poll per call
// more than the calls without a deadline, which stay as they are for the callers without one.
ssize_t read_up_to_until(int fd, void* into, std::size_t count, io_deadline deadline) noexcept;
ssize_t write_whole_until(int fd, const void* data, std::size_t size,
                          io_deadline deadline) noexcept;

}  // namespace kelvo
