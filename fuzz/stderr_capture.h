// SPDX-License-Identifier: GPL-2.0-or-later
// What the code under test writes to standard error during one fuzz input, caught in a memory
// file so that the targets can check messages byte for byte without flooding the fuzzer's log.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelvo::fuzz {

class stderr_capture {
 public:
  stderr_capture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    if (saved_ < 0 || ::ftruncate(memory_file(), 0) != 0 ||
        ::lseek(memory_file(), 0, SEEK_SET) != 0 || ::dup2(memory_file(), 2) < 0) {
      std::abort();
    }
  }
  ~stderr_capture() { restore(); }
  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;

  // Ends the capture and returns what was written.
  std::string text() {
    restore();
    std::string written;
    char chunk[4096];
    off_t at = 0;
    for (;;) {
      const ssize_t got = ::pread(memory_file(), chunk, sizeof chunk, at);
      if (got <= 0) {
        break;
      }
      written.append(chunk, static_cast<std::size_t>(got));
      at += got;
    }
    return written;
  }

 private:
  static int memory_file() {
    static const int fd = ::memfd_create("kelvo-fuzz-stderr", MFD_CLOEXEC);
    if (fd < 0) {
      std::abort();
    }
    return fd;
  }

  void restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }

  int saved_ = -1;
};

}  // namespace kelvo::fuzz
