// SPDX-License-Identifier: GPL-2.0-or-later
// Building paths from their parts.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "base/ownership.h"

namespace kelvo {

// The parts one after another, in one block; empty when memory is exhausted. The caller puts
// the "/" between them where one belongs.
heap_text concat_path(std::initializer_list<const char*> parts) noexcept;

// The same into a buffer of the caller's, for paths built often: concat_path_length(parts) + 1
// bytes, written with the parts and a terminator.
std::size_t concat_path_length(std::initializer_list<const char*> parts) noexcept;
void write_concat_path(char* out, std::initializer_list<const char*> parts) noexcept;

// The path that format names with argument in place of its one "%s" (a format of the system's
// own: no other conversion), in a block of strlen(format) + strlen(argument) + 1 bytes; empty
// when memory is exhausted.
heap_text path_from_format(const char* format, const char* argument) noexcept;

// Whether path is absolute, with no "." component and no doubled or trailing slash ("/" alone
// is): one spelling for every way of naming the same place.
bool is_normal_path(const char* path) noexcept;

// path made so: absolute from the working directory, "." components and doubled and trailing
// slashes dropped. ".." is kept (a symbolic link before it gives it its meaning). Empty when
// memory is exhausted or the working directory cannot be had (errno says which).
heap_text normal_path(const char* path) noexcept;

}  // namespace kelvo
