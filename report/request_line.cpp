// SPDX-License-Identifier: GPL-2.0-or-later
// The writing half of the request line. The reading half is in request_line_reader.cpp, an
// object of its own, so that the hook links only what it uses.
#include "report/request_line.h"

#include <cstring>

namespace kelvo {

std::size_t request_buffer_size(const char* package, const char* path) noexcept {
  return std::strlen(package) + std::strlen(path) + 76;
}

namespace {

char* put(char* at, const char* text, std::size_t length) noexcept {
  std::memcpy(at, text, length);
  return at + length;
}

}  // namespace

int format_request_line(char* buffer, std::size_t size, const char* package, const char* path,
                        const char* digest, bool flag) noexcept {
  const std::size_t package_length = std::strlen(package);
  const std::size_t path_length = std::strlen(path);
  const std::size_t digest_length = std::strlen(digest);
  char number[24];  // the object name's length in decimal, written from its end
  char* digits = number + sizeof number;
  for (std::size_t value = package_length + 2 + path_length;
       digits == number + sizeof number || value != 0; value /= 10) {
    *--digits = static_cast<char>('0' + value % 10);
  }
  const auto digit_count = static_cast<std::size_t>(number + sizeof number - digits);
  constexpr char head[] = "hash: H 40 ";
  const std::size_t length = (sizeof head - 1) + digest_length + 3 + digit_count + 1 +
                             package_length + 2 + path_length + 1;
  if (length >= size) {
    return -1;  // a cut line would be a wrong report
  }
  // Put together by pieces rather than by a format: every request passes here.
  char* at = put(buffer, head, sizeof head - 1);
  at = put(at, digest, digest_length);
  at = put(at, flag ? " T " : " F ", 3);
  at = put(at, digits, digit_count);
  at = put(at, " ", 1);
  at = put(at, package, package_length);
  at = put(at, "::", 2);
  at = put(at, path, path_length);
  at = put(at, "\n", 1);
  *at = '\0';
  return static_cast<int>(length);
}

}  // namespace kelvo
