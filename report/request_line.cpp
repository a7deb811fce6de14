// SPDX-License-Identifier: GPL-2.0-or-later
// The writing half of the request line. The reading half is in request_line_reader.cpp, an
// object of its own, so that the hook links only what it uses.
#include "report/request_line.h"

#include <cstdio>
#include <cstring>

namespace kelvo {

std::size_t request_buffer_size(const char* package, const char* path) noexcept {
  return std::strlen(package) + std::strlen(path) + 76;
}

int format_request_line(char* buffer, std::size_t size, const char* package, const char* path,
                        const char* digest, bool flag) noexcept {
  const std::size_t name_length = std::strlen(package) + 2 + std::strlen(path);
  // The path follows "::" directly: the empty string stands between them.
  const int length = std::snprintf(
      buffer, size, flag ? "hash: H 40 %s T %zu %s::%s%s\n" : "hash: H 40 %s F %zu %s::%s%s\n",
      digest, name_length, package, "", path);
  if (length < 0 || static_cast<std::size_t>(length) >= size) {
    return -1;  // a cut line would be a wrong report
  }
  return length;
}

}  // namespace kelvo
