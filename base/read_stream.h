// SPDX-License-Identifier: GPL-2.0-or-later
// Opening the files the system reads. Paths come from dpkg's database and from packages, so a
// path may name anything: a FIFO, a device, a directory, or a link to one. Files are opened
// without waiting (a FIFO with no writer would otherwise block the hook, and so dpkg, forever)
// and their readers look at the type with fstat on the descriptor before reading anything:
// only regular files are read.
#pragma once

#include <sys/types.h>

#include <cstddef>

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
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

// A descriptor open for reading on path, without waiting and close-on-exec, or -1 with errno
// set. With root_fd -1 path is opened as it is; otherwise it is resolved inside the directory
// root_fd as in a chroot: ".." and absolute symbolic links stay inside it, and the magic links of
// /proc/PID/fd are refused (with openat2; without it, where the kernel or an emulator lacks it,
// the components are resolved one by one to the same effect, a magic link read as the plain
// link that it shows).
int open_for_reading(int root_fd, const char* path) noexcept;

// The same resolution, for a descriptor (O_PATH) that only names the file: for fstat of a file
// whatever its permissions or type.
int open_for_status(int root_fd, const char* path) noexcept;

// Reads up to count bytes from the descriptor's position (or from offset, when it is not -1);
// fewer only at the end of the file, a signal being no end. -1 on a read error.
ssize_t read_up_to(int fd, void* into, std::size_t count, off_t offset = -1) noexcept;

}  // namespace kelvo
