// SPDX-License-Identifier: GPL-2.0-or-later
// Loads one of dpkg's files whole, as a NUL-terminated text that the caller splits in place.
#pragma once

#include <cstdint>

#include "base/ownership.h"
#include "pkgdb/admin_dir.h"

namespace kelvo {

// The failures of a load, the negated Linux error numbers: a load gives a text's size (its
// terminator included, so at least 1) or one of these. read_complete is the success of a reader
// that hands over records rather than the text (pkgdb/status.h's read_installed_packages).
enum read_status : std::int32_t {
  read_complete = 0,
  read_no_memory = -12,
  read_cannot_open = -2,
  read_short = -5,
};
static_assert(read_complete == 0 && read_no_memory == -12 && read_cannot_open == -2 &&
              read_short == -5);

// Loads the file at path whole. Returns the text's size with its terminator (file size + 1) and
// hands the text to contents, or -12 (no memory), -2 (cannot be opened, or not a regular file: a
// FIFO, a device or a directory, also through a symbolic link, is never read; errno then says
// why, 0 for a file that is not regular) or -5 (short read, or 2 GiB or more), leaving contents
// empty. Writes no message. (The format-string reader of the original interface is
// pkgdb/original_interface.h's read_whole_file.)
//
// Every reader here gives a size or a read_status in one number, as that reader does: the callers
// split the text by its size, and a failure is any negative result.
std::int32_t read_whole_file_at(const char* path, heap_text& contents);

// The same for a path built for this load (none: -12), released once the file is open, before
// anything is read.
std::int32_t read_whole_file_releasing(heap_text path, heap_text& contents);

// The same for path resolved inside the root root_fd as base/open_file.h resolves it (root_fd -1:
// path as it is).
std::int32_t read_whole_file_in(int root_fd, const char* path, heap_text& contents);

// ADMIN_DIR/NAME, a file of dpkg's own ("status", "diversions"), read where place_of_admin_file
// puts it: inside the root root_fd when the admin directory lies in it, as every file of the
// database is, so that a link in the image's database leads to a file of the image, never the
// host's; -2 when that root could not be opened.
std::int32_t read_admin_file(const dpkg_location& where, int root_fd, const char* name,
                             heap_text& contents);

// The same for a file already open on fd (the caller opened it as it must: without following a
// link, or inside a root); -2 when fd is -1.
std::int32_t read_whole_file_from(int fd, heap_text& contents);

}  // namespace kelvo
