// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace kelvo {

std::size_t concat_path_length(std::initializer_list<const char*> parts) noexcept {
  std::size_t length = 0;
  for (const char* part : parts) {
    length += std::strlen(part);
  }
  return length;
}

void write_concat_path(char* out, std::initializer_list<const char*> parts) noexcept {
  for (const char* part : parts) {
    const std::size_t length = std::strlen(part);
    std::memcpy(out, part, length);
    out += length;
  }
  *out = '\0';
}

heap_text concat_path(std::initializer_list<const char*> parts) noexcept {
  heap_text path = heap_alloc_text(concat_path_length(parts) + 1);
  if (path) {
    write_concat_path(path.get(), parts);
  }
  return path;
}

heap_text path_from_format(const char* format, const char* argument) noexcept {
  const std::size_t size = std::strlen(format) + std::strlen(argument) + 1;
  heap_text path = heap_alloc_text(size);
  if (!path) {
    return path;
  }
  // The format is one of the system's own, holding exactly one "%s".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(path.get(), size, format, argument);
#pragma GCC diagnostic pop
  return path;
}

bool is_normal_path(const char* path) noexcept {
  if (path[0] != '/') {
    return false;
  }
  // Accepted here because the loop would reject this slash as a trailing one.
  if (path[1] == '\0') {
    return true;
  }
  for (const char* at = path; *at != '\0'; ++at) {
    if (*at != '/') {
      continue;
    }
    // After each slash: a component, neither empty nor "." (a trailing slash leaves it empty).
    if (at[1] == '/' || at[1] == '\0' || (at[1] == '.' && (at[2] == '/' || at[2] == '\0'))) {
      return false;
    }
  }
  return true;
}

heap_text normal_path(const char* path) noexcept {
  char working[PATH_MAX];
  const char* base = "";
  if (path[0] != '/') {
    if (::getcwd(working, sizeof working) == nullptr) {
      return {};
    }
    base = working;
  }
  const std::size_t base_length = std::strlen(base);
  // Each component is written with one slash before it, which only a relative path's first may
  // lack in the input. For "/a" and "b" this gives 6 bytes, and "/a/b" uses 5.
  heap_text normal = heap_alloc_text(base_length + 1 + std::strlen(path) + 2);
  if (!normal) {
    errno = ENOMEM;
    return normal;
  }
  char* out = normal.get();
  for (const char* part : {base, path}) {
    for (const char* at = part; *at != '\0';) {
      at += std::strspn(at, "/");
      const std::size_t length = std::strcspn(at, "/");
      // Zero length means only trailing slashes were left, so the loop ends next.
      if (length == 0 || (length == 1 && at[0] == '.')) {
        at += length;
        continue;
      }
      *out++ = '/';
      std::memcpy(out, at, length);
      out += length;
      at += length;
    }
  }
  // No component survived, as with "/" or "//.", so the root is written.
  if (out == normal.get()) {
    *out++ = '/';
  }
  *out = '\0';
  return normal;
}

}  // namespace kelvo
