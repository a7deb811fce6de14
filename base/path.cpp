// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/path.h"

#include <cstring>

namespace kelvo {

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

}  // namespace kelvo
