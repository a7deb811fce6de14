// SPDX-License-Identifier: GPL-2.0-or-later
// Feeds arbitrary texts to the status reader: every field it hands on lies inside the text and
// holds no NUL byte, the Package values come out as a second reading of the paragraph layout over
// lines (written here, a NUL ending a value) finds them, and the installed packages are named and
// ordered as the documented rules say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkgdb/status.h"

namespace {

struct seen_paragraphs {
  std::string_view text;
  std::vector<std::string_view> packages;
};

bool inside(std::string_view text, std::string_view field) {
  return field.data() >= text.data() && field.data() + field.size() <= text.data() + text.size();
}

void check_paragraph(void* context, const kelvo::status_paragraph& paragraph) {
  auto& seen = *static_cast<seen_paragraphs*>(context);
  for (std::string_view field :
       {paragraph.package, paragraph.architecture, paragraph.multi_arch, paragraph.status}) {
    if (field.data() != nullptr &&
        (!inside(seen.text, field) || field.find('\0') != std::string_view::npos)) {
      std::abort();
    }
  }
  if (paragraph.package.empty()) {
    std::abort();  // only paragraphs with a package are handed on
  }
  seen.packages.push_back(paragraph.package);
}

bool blank(char c) { return c == ' ' || c == '\t'; }
bool white(char c) { return blank(c) || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The first Package field of each paragraph, its first line's value alone (enough to compare
// single-line values, which are all a second line cannot change unless it is a continuation).
std::vector<std::string> model_packages(std::string_view text, std::vector<bool>& continued) {
  std::vector<std::string> packages;
  std::string current;
  bool have = false;
  bool last_was_package = false;
  bool current_continued = false;
  std::size_t at = 0;
  const auto flush = [&] {
    if (have && !current.empty()) {
      packages.push_back(current);
      continued.push_back(current_continued);
    }
    current.clear();
    have = false;
    current_continued = false;
    last_was_package = false;
  };
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.empty()) {
      flush();
      continue;
    }
    if (blank(line.front())) {
      if (last_was_package) {
        current_continued = true;
      }
      continue;
    }
    last_was_package = false;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && blank(name.back())) {
      name.remove_suffix(1);
    }
    if (lowered(name) != "package" || have) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    value = value.substr(0, value.find('\0'));  // a NUL ends a value
    while (!value.empty() && white(value.front())) {
      value.remove_prefix(1);
    }
    while (!value.empty() && white(value.back())) {
      value.remove_suffix(1);
    }
    current = std::string(value);
    have = true;
    last_was_package = true;
  }
  flush();
  return packages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string_view text = input;

  seen_paragraphs seen{text, {}};
  kelvo::scan_status(input, check_paragraph, &seen);
  std::vector<bool> continued;
  const std::vector<std::string> expected = model_packages(text, continued);
  // A Package value continued onto further lines reads differently in the model, which takes
  // its first line alone; without continuation lines both readings must agree exactly.
  const bool has_continuations = text.starts_with(' ') || text.starts_with('\t') ||
                                 text.find("\n ") != std::string_view::npos ||
                                 text.find("\n\t") != std::string_view::npos;
  if (!has_continuations) {
    if (expected.size() != seen.packages.size()) {
      std::abort();
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (std::string(seen.packages[i]) != expected[i]) {
        std::abort();
      }
    }
  }

  const std::vector<kelvo::installed_package> packages =
      kelvo::installed_packages_from_text(input, "amd64");
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const kelvo::installed_package& p = packages[i];
    if (p.name != lowered(p.name)) {
      std::abort();
    }
    const bool qualified = p.shown != p.name;
    if (qualified && p.shown != p.name + ":" + p.architecture) {
      std::abort();
    }
    if (p.info_name != p.name && p.info_name != p.name + ":" + p.architecture) {
      std::abort();
    }
    if ((p.architecture.empty() || p.architecture == "all") &&
        (qualified || p.info_name != p.name)) {
      std::abort();
    }
    if (i > 0) {
      const kelvo::installed_package& before = packages[i - 1];
      const bool before_qualified = before.shown != before.name;
      if (before.name > p.name ||
          (before.name == p.name &&
           (before_qualified && (!qualified || before.architecture >= p.architecture)))) {
        std::abort();
      }
    }
  }
  return 0;
}
