// SPDX-License-Identifier: GPL-2.0-or-later
#include "pkgdb/listed_paths.h"

#include <cstddef>
#include <cstring>

namespace kelvo {

// Cuts a loaded list into lines by overwriting its newlines and hands out paths as pointers into
// that same buffer, which must outlive their use; a second helper trims the front of a path.
void scan_listed_paths(char* text, listed_layout layout, listed_path_action on_path,
                       void* context) {
  char* line = text;
  for (;;) {
    char* const newline = std::strchr(line, '\n');
    const std::size_t length =
        newline != nullptr ? static_cast<std::size_t>(newline - line) : std::strlen(line);
    if (newline != nullptr) {
      *newline = '\0';
    }
    if (layout == listed_layout::md5sums && length > md5sums_path_index) {
      line[md5sums_path_index] = '/';
      on_path(context, line + md5sums_path_index);
    } else if (layout == listed_layout::file_list && length >= 2) {
      on_path(context, line);
    }
    if (newline == nullptr) {
      return;
    }
    line = newline + 1;
  }
}

std::string_view dpkg_path_tail(std::string_view path) {
  // A "./" goes in two rounds, the dot and then its slash: "./etc/rel" becomes "/etc/rel", then
  // "etc/rel". "../x" stays whole.
  while (path.starts_with('/') || path.starts_with("./")) {
    path.remove_prefix(1);
  }
  return path;
}

}  // namespace kelvo
