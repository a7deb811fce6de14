// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/output_stream.h"

#include <stdio_ext.h>

#include <cerrno>

namespace kelvo {

int close_output_stream(std::FILE* stream, int earlier_error) noexcept {
  const bool pending = __fpending(stream) > 0;
  const bool failed_before = std::ferror(stream) != 0;
  errno = 0;
  const bool close_failed = std::fclose(stream) != 0;
  const int close_error = errno != 0 ? errno : EIO;
  if (failed_before) {
    // stdio keeps that a write failed, not why: the caller's reason, else the close's.
    return earlier_error != 0 ? earlier_error : close_failed ? close_error : EIO;
  }
  // A closed descriptor loses nothing when nothing was to be written to it.
  if (close_failed && (pending || close_error != EBADF)) {
    return close_error;
  }
  return 0;
}

}  // namespace kelvo
