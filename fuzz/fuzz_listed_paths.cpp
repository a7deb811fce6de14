// SPDX-License-Identifier: GPL-2.0-or-later
// Feeds arbitrary md5sums lists and file lists to the line handling of the package file report
// and checks every path it hands on against an independent reading of the two layouts: lines at
// newlines up to the first NUL; an md5sums line longer than 33 characters names "/" and the rest
// of the line after index 33; a file-list line of 2 or more characters names itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pkgdb/listed_paths.h"

namespace {

struct seen_paths {
  const char* text_begin;
  const char* text_end;
  std::vector<std::string> paths;
};

void record_path(void* context, const char* path) {
  auto& seen = *static_cast<seen_paths*>(context);
  if (path < seen.text_begin || path >= seen.text_end) {
    std::abort();
  }
  seen.paths.emplace_back(path);
}

std::vector<std::string> expected_paths(std::string_view text, kelvo::listed_layout layout) {
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> paths;
  for (;;) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    if (layout == kelvo::listed_layout::md5sums && line.size() > 33) {
      paths.push_back("/" + std::string(line.substr(34)));
    } else if (layout == kelvo::listed_layout::file_list && line.size() >= 2) {
      paths.emplace_back(line);
    }
    if (newline == std::string_view::npos) {
      return paths;
    }
    text.remove_prefix(newline + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto layout : {kelvo::listed_layout::md5sums, kelvo::listed_layout::file_list}) {
    // Exactly the loaded text's size, so that any read past its terminator is caught.
    char* text = static_cast<char*>(std::malloc(size + 1));
    std::memcpy(text, data, size);
    text[size] = '\0';
    seen_paths seen{text, text + size + 1, {}};
    kelvo::scan_listed_paths(text, layout, record_path, &seen);
    if (seen.paths != expected_paths(input, layout)) {
      std::abort();
    }
    std::free(text);
  }
  return 0;
}
