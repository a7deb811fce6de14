// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace kelvo {

// Builds path strings in one heap block sized before anything is copied, so an allocation failure
// yields an empty result and no partial text. The check and the rewrite share one rule and work on
// text alone, never looking up a symbolic link.
heap_text concat_path(std::initializer_list<const char*> parts) noexcept {
  std::size_t size = 1;
  for (const char* part : parts) {
    size += std::strlen(part);
  }
  heap_text path = heap_alloc_text(size);
  if (!path) {
    return path;
  }
  char* at = path.get();
  for (const char* part : parts) {
    const std::size_t length = std::strlen(part);
    std::memcpy(at, part, length);
    at += length;
  }
  *at = '\0';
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
