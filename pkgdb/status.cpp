// SPDX-License-Identifier: GPL-2.0-or-later
#include "pkgdb/status.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/ownership.h"
#include "pkgdb/admin_dir.h"
#include "pkgdb/control_file.h"
#include "pkgdb/whole_file.h"

namespace kelvo {
namespace {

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
  if (equal_ignoring_case(name, "Conffiles")) {
    return &paragraph.conffiles;
  }
  return nullptr;
}

// The words of a value, split at white space; the index-th of them, or empty.
std::string_view word_of(std::string_view value, int index) {
  std::size_t at = 0;
  for (int word = 0;; ++word) {
    while (at < value.size() && is_control_white(value[at])) {
      ++at;
    }
    std::size_t end = at;
    while (end < value.size() && !is_control_white(value[end])) {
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
  std::string conffiles;
};

void collect_paragraph(void* context, const status_paragraph& paragraph) {
  auto& seen = *static_cast<std::vector<collected_paragraph>*>(context);
  std::string name(paragraph.package);
  std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
  seen.push_back(collected_paragraph{std::move(name), std::string(paragraph.architecture),
                                     equal_ignoring_case(paragraph.multi_arch, "same"),
                                     status_has_files(paragraph.status),
                                     std::string(paragraph.conffiles)});
}

// The paragraphs by name and architecture, the last of those that share both alone kept (a
// later paragraph for the same package replaces an earlier one, as in dpkg's database). Sorted
// once and thinned in place: no tree of copied keys.
void keep_last_of_each(std::vector<collected_paragraph>& seen) {
  std::vector<std::size_t> order(seen.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::sort(order.begin(), order.end(), [&seen](std::size_t a, std::size_t b) {
    const int by_name = seen[a].name.compare(seen[b].name);
    if (by_name != 0) {
      return by_name < 0;
    }
    const int by_architecture = seen[a].architecture.compare(seen[b].architecture);
    return by_architecture != 0 ? by_architecture < 0 : a < b;
  });
  std::vector<collected_paragraph> kept;
  kept.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const collected_paragraph& here = seen[order[i]];
    const bool replaced = i + 1 < order.size() && seen[order[i + 1]].name == here.name &&
                          seen[order[i + 1]].architecture == here.architecture;
    if (!replaced) {
      kept.push_back(std::move(seen[order[i]]));
    }
  }
  seen = std::move(kept);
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

// The last word of a trimmed text.
std::string_view last_word(std::string_view text) {
  std::size_t start = text.size();
  while (start > 0 && !is_control_white(text[start - 1])) {
    --start;
  }
  return text.substr(start);
}

struct status_scan {
  status_paragraph paragraph;
  status_action on_paragraph;
  void* context;
};

void keep_status_field(void* context, std::string_view name, std::string_view value) {
  std::string_view* const slot = field_slot(static_cast<status_scan*>(context)->paragraph, name);
  // As dpkg reads a value: a NUL byte ends it.
  value = trimmed_of_white(value.substr(0, value.find('\0')));
  // A view into the text, never a null one, even when empty: it marks the field as seen, and
  // the first of two fields of one name counts.
  if (slot != nullptr && slot->data() == nullptr) {
    *slot = value;
  }
}

void end_status_paragraph(void* context) {
  auto& scan = *static_cast<status_scan*>(context);
  if (!scan.paragraph.package.empty()) {
    scan.on_paragraph(scan.context, scan.paragraph);
  }
  scan.paragraph = status_paragraph{};
}

}  // namespace

void scan_status(std::string_view text, status_action on_paragraph, void* context) {
  status_scan scan{{}, on_paragraph, context};
  scan_control_text(text, paragraph_visitor{keep_status_field, end_status_paragraph, &scan});
}

void scan_conffiles(std::string_view value, conffile_action on_conffile, void* context) {
  while (!value.empty()) {
    const std::size_t newline = value.find('\n');
    std::string_view line = value.substr(0, newline);
    value = newline == std::string_view::npos ? std::string_view() : value.substr(newline + 1);
    // From the end: the flags dpkg may add, then the hash; the path is what comes before it,
    // spaces and all.
    conffile entry{};
    line = trimmed_of_white(line);
    for (;;) {
      const std::string_view last = last_word(line);
      if (last == "obsolete") {
        entry.obsolete = true;
      } else if (last == "remove-on-upgrade") {
        entry.remove_on_upgrade = true;
      } else {
        break;
      }
      line = trimmed_of_white(line.substr(0, line.size() - last.size()));
    }
    entry.hash = last_word(line);
    entry.path = trimmed_of_white(line.substr(0, line.size() - entry.hash.size()));
    if (entry.path.empty()) {
      std::swap(entry.path, entry.hash);  // one word: a path without its hash
    }
    if (!entry.path.empty()) {
      on_conffile(context, entry);
    }
  }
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
  std::vector<collected_paragraph> seen;
  scan_status(text, collect_paragraph, &seen);
  keep_last_of_each(seen);
  std::vector<installed_package> packages;
  packages.reserve(seen.size());
  for (collected_paragraph& entry : seen) {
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
    package.conffiles = std::move(entry.conffiles);
    packages.push_back(std::move(package));
  }
  // Already in the order of their names: only the few names with several architectures need
  // their own order (a whole sort would move every record about).
  for (auto run = packages.begin(); run != packages.end();) {
    const auto end = std::find_if(
        run, packages.end(), [&run](const installed_package& p) { return p.name != run->name; });
    if (end - run > 1) {
      std::sort(run, end, listed_before);
    }
    run = end;
  }
  return packages;
}

read_status read_installed_packages(const char* admin_dir,
                                    std::vector<installed_package>& packages) {
  return read_installed_packages_in(dpkg_location{admin_dir, ""}, -1, packages);
}

read_status read_installed_packages_in(const dpkg_location& where, int root_fd,
                                       std::vector<installed_package>& packages) {
  packages.clear();
  heap_text text;
  const std::int32_t loaded = read_admin_file(where, root_fd, "status", text);
  if (loaded < 0) {
    return static_cast<read_status>(loaded);
  }
  packages = installed_packages_from_text(
      std::string_view(text.get(), static_cast<std::size_t>(loaded - 1)), native_architecture);
  return read_complete;
}

}  // namespace kelvo
