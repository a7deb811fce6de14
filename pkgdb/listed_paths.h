// SPDX-License-Identifier: GPL-2.0-or-later
// dpkg's two per-package lists of files, read line by line in place: the md5sums list
// ("<32 hex digits>  path/without/leading/slash") and the file list of absolute paths.
#pragma once

#include <string_view>

namespace kelvo {

enum class listed_layout { md5sums, file_list };
using listed_path_action = void (*)(void* context, const char* path);

// In dpkg's md5sums layout this is the second space, which becomes the path's leading "/".
inline constexpr unsigned md5sums_path_index = 33;

// Splits text in place at its newlines, up to its first NUL (the piece after the last newline is
// a line too), and calls on_path with the path of every line that names one: in the md5sums
// layout, a line longer than 33 characters, whose character at index 33 becomes "/" and starts
// the path; in the file list, a line of 2 or more characters, used unchanged.
void scan_listed_paths(char* text, listed_layout layout, listed_path_action on_path, void* context);

// A path of the file list or of a Conffiles line as dpkg files it, without the one "/" that dpkg
// puts in front: path with its leading "/" and "./" passed over ("etc/rel", "/etc/rel" and
// "//./etc/rel" are all dpkg's /etc/rel).
std::string_view dpkg_path_tail(std::string_view path);

}  // namespace kelvo
