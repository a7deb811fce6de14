// SPDX-License-Identifier: GPL-2.0-or-later
#include "pkgdb/status.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/ownership.h"
#include "pkgdb/admin_dir.h"
#include "pkgdb/control_file.h"
#include "pkgdb/whole_file.h"

namespace kelvo {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The field that a line holding NAME: begins, if it is one the reader keeps.
std::string_view* field_slot(status_paragraph& paragraph, std::string_view name) {
  if (equal_ignoring_case(name, "Package")) {
    return &paragraph.package;
  }
  if (equal_ignoring_case(name, "Architecture")) {
    return &paragraph.architecture;
  }
  if (equal_ignoring_case(name, "Multi-Arch")) {
    return &paragraph.multi_arch;
  }
  if (equal_ignoring_case(name, "Status")) {
    return &paragraph.status;
  }
  return nullptr;
}

// The words of a value, split at white space; the index-th of them, or empty.
std::string_view word_of(std::string_view value, int index) {
  std::size_t at = 0;
  for (int word = 0;; ++word) {
    while (at < value.size() && is_white(value[at])) {
      ++at;
    }
    std::size_t end = at;
    while (end < value.size() && !is_white(value[end])) {
      ++end;
    }
    if (at == end || word == index) {
      return value.substr(at, end - at);
    }
    at = end;
  }
}

struct collected_paragraph {
  std::string name;
  std::string architecture;
  bool multi_arch_same;
  bool has_files;
};

void collect_paragraph(void* context, const status_paragraph& paragraph) {
  auto& seen =
      *static_cast<std::map<std::pair<std::string, std::string>, collected_paragraph>*>(context);
  std::string name(paragraph.package);
  std::transform(name.begin(), name.end(), name.begin(), lower);
  std::string architecture(paragraph.architecture);
  collected_paragraph& entry = seen[{name, architecture}];
  entry = collected_paragraph{std::move(name), std::move(architecture),
                              equal_ignoring_case(paragraph.multi_arch, "same"),
                              status_has_files(paragraph.status)};
}

// dpkg-query's order: by name; for one name, the package shown without an architecture first,
// then the others by architecture.
bool listed_before(const installed_package& a, const installed_package& b) {
  const int by_name = a.name.compare(b.name);
  if (by_name != 0) {
    return by_name < 0;
  }
  const bool a_qualified = a.shown.size() > a.name.size();
  const bool b_qualified = b.shown.size() > b.name.size();
  if (a_qualified != b_qualified) {
    return !a_qualified;
  }
  return a.architecture < b.architecture;
}

}  // namespace

void scan_status(std::string_view text, status_action on_paragraph, void* context) {
  struct scan {
    status_paragraph paragraph{};
    status_action on_paragraph;
    void* context;
  } s{{}, on_paragraph, context};
  const paragraph_visitor visitor{[](void* state, std::string_view name, std::string_view value) {
                                    std::string_view* const slot =
                                        field_slot(static_cast<scan*>(state)->paragraph, name);
                                    // A view into the text, never a null one, even when empty: it
                                    // marks the field as seen, and the first of two fields of one
                                    // name counts.
                                    if (slot != nullptr && slot->data() == nullptr) {
                                      *slot = value;
                                    }
                                  },
                                  [](void* state) {
                                    auto& current = *static_cast<scan*>(state);
                                    if (!current.paragraph.package.empty()) {
                                      current.on_paragraph(current.context, current.paragraph);
                                    }
                                    current.paragraph = status_paragraph{};
                                  },
                                  &s};
  scan_control_text(text.substr(0, text.find('\0')), visitor);
}

bool status_has_files(std::string_view status) {
  const std::string_view state = word_of(status, 2);
  for (const char* with_files :
       {"unpacked", "half-configured", "triggers-awaited", "triggers-pending", "installed"}) {
    if (equal_ignoring_case(state, with_files)) {
      return true;
    }
  }
  return false;
}

std::vector<installed_package> installed_packages_from_text(std::string_view text,
                                                            std::string_view native_arch) {
  std::map<std::pair<std::string, std::string>, collected_paragraph> seen;
  scan_status(text, collect_paragraph, &seen);
  std::vector<installed_package> packages;
  for (auto& [key, entry] : seen) {
    if (!entry.has_files) {
      continue;
    }
    const bool has_arch = !entry.architecture.empty() && entry.architecture != "all";
    const bool shown_with_arch =
        has_arch && (entry.multi_arch_same || entry.architecture != native_arch);
    const bool filed_with_arch = has_arch && entry.multi_arch_same;
    installed_package package;
    package.shown = shown_with_arch ? entry.name + ":" + entry.architecture : entry.name;
    package.info_name = filed_with_arch ? entry.name + ":" + entry.architecture : entry.name;
    package.name = std::move(entry.name);
    package.architecture = std::move(entry.architecture);
    packages.push_back(std::move(package));
  }
  std::sort(packages.begin(), packages.end(), listed_before);
  return packages;
}

int read_installed_packages(const char* admin_dir, std::vector<installed_package>& packages) {
  packages.clear();
  const heap_text path = admin_file_path(admin_dir, "status");
  if (!path) {
    return read_no_memory;
  }
  heap_text text;
  const std::int32_t loaded = read_whole_file_at(path.get(), text);
  if (loaded < 0) {
    return loaded;
  }
  packages = installed_packages_from_text(
      std::string_view(text.get(), static_cast<std::size_t>(loaded - 1)), native_architecture);
  return 0;
}

}  // namespace kelvo
