// SPDX-License-Identifier: GPL-2.0-or-later
#include "pkgdb/package_files.h"

namespace kelvo {

// Answers questions about a package's files from names, flags and path spelling alone, without
// touching the disk. The path helpers work on views, so a trimmed path is valid only while the
// caller's text is.
const char* info_file_name(package_source source) noexcept {
  switch (source) {
    case package_source::manifest:
      return manifest_file_name;
    case package_source::md5sums:
      return "md5sums";
    case package_source::file_list:
      return "list";
  }
  return "list";
}

listed_layout layout_of(package_source source) noexcept {
  return source == package_source::md5sums ? listed_layout::md5sums : listed_layout::file_list;
}

bool leaves_out_conffiles(package_source source) noexcept {
  return source == package_source::md5sums;
}

conffile_standing standing_of(const conffile& entry) noexcept {
  // Tested first, so an entry with both flags set counts as obsolete.
  if (entry.obsolete) {
    return conffile_standing::obsolete;
  }
  return entry.remove_on_upgrade ? conffile_standing::removed_on_upgrade
                                 : conffile_standing::current;
}

const maintainer_script* own_script_named(std::string_view path,
                                          std::string_view info_name) noexcept {
  constexpr std::string_view scripts_dir = "var/lib/dpkg/info/";
  if (!path.starts_with(scripts_dir)) {
    return nullptr;
  }
  path.remove_prefix(scripts_dir.size());
  // For "foo:amd64" this tries "foo:amd64", then "foo". Without a colon, find gives npos and the
  // second try merely repeats the first.
  for (const std::string_view name : {info_name, info_name.substr(0, info_name.find(':'))}) {
    // The size test keeps path[name.size()] in range, and the "." keeps "foo" from matching
    // "foobar.postinst".
    if (path.size() <= name.size() || !path.starts_with(name) || path[name.size()] != '.') {
      continue;
    }
    const std::string_view script = path.substr(name.size() + 1);
    for (const maintainer_script& which : installed_script_order) {
      if (script == script_name(which)) {
        return &which;
      }
    }
  }
  return nullptr;
}

std::string_view filed_path(std::string_view listed) noexcept {
  std::string_view filed = dpkg_path_tail(listed);
  if (filed.ends_with('/')) {
    filed.remove_suffix(1);  // as dpkg reads a directory's line
  }
  return filed;
}

bool is_plain_path(std::string_view path) noexcept {
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    // A trailing "/" leaves an empty last component: "usr/" passes "usr", then fails on "". An
    // empty path fails at once.
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    path.remove_prefix(slash + 1);
  }
}

}  // namespace kelvo
