// SPDX-License-Identifier: GPL-2.0-or-later
#include "pkgdb/whole_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/descriptor_io.h"
#include "base/open_file.h"

namespace kelvo {
namespace {

// The text of the file open on fd. Only a regular file is read: anything else (a FIFO, a
// device, a directory, also reached through a symbolic link) counts as missing, so a package
// that ships one in place of its manifest cannot make the reader wait or read a device.
std::int32_t load_text(int fd, const struct stat& status, heap_text& contents) {
  // The result counts the terminator in 32 bits: a longer text cannot be described.
  if (status.st_size >= INT32_MAX) {
    return read_short;
  }
  const auto length = static_cast<std::size_t>(status.st_size);
  heap_text text = heap_alloc_text(length + 1);
  if (!text) {
    return read_no_memory;
  }
  if (read_up_to(fd, text.get(), length) != static_cast<ssize_t>(length)) {
    return read_short;
  }
  // Pseudo files (/proc) claim a size of 0 whatever they hold: a byte after the learned end of
  // an "empty" file means the size was never known, and the text would be wrong.
  if (length == 0 && read_up_to(fd, text.get(), 1) != 0) {
    return read_short;
  }
  text.get()[length] = '\0';
  contents = std::move(text);
  return static_cast<std::int32_t>(length + 1);
}

// The failure of an open of what need not be a regular file, as a reader's result.
std::int32_t open_failure() {
  // EOVERFLOW: a size beyond this build's file offsets, too long a text in any case.
  return errno == EOVERFLOW ? read_short : read_cannot_open;
}

// Loads path, resolved in root_fd, opened only when it is a regular file.
std::int32_t load_regular_file(int root_fd, const char* path, heap_text& contents) {
  struct stat status {};
  const file_descriptor fd(open_regular_file(root_fd, path, status));
  return fd ? load_text(fd.get(), status, contents) : open_failure();
}

}  // namespace

std::int32_t read_whole_file_releasing(heap_text path, heap_text& contents) {
  contents.reset();
  if (!path) {
    return read_no_memory;
  }
  // The path is released before anything is read.
  struct stat status {};
  const file_descriptor fd(open_regular_file(-1, path.get(), status));
  path.reset();
  return fd ? load_text(fd.get(), status, contents) : open_failure();
}

std::int32_t read_whole_file_at(const char* path, heap_text& contents) {
  contents.reset();
  return load_regular_file(-1, path, contents);
}

std::int32_t read_whole_file_in(int root_fd, const char* path, heap_text& contents) {
  contents.reset();
  return load_regular_file(root_fd, path, contents);
}

std::int32_t read_admin_file(const dpkg_location& where, int root_fd, const char* name,
                             heap_text& contents) {
  contents.reset();
  const heap_text path = admin_file_path(where.admin_dir, name);
  file_place place{};
  if (!path) {
    return read_no_memory;
  }
  if (!place_of_admin_file(where, root_fd, path.get(), place)) {
    return read_cannot_open;
  }
  return load_regular_file(place.root_fd, place.path, contents);
}

std::int32_t read_whole_file_from(int fd, heap_text& contents) {
  contents.reset();
  struct stat status {};
  if (fd < 0) {
    return read_cannot_open;
  }
  if (::fstat(fd, &status) != 0) {
    return open_failure();
  }
  if (!S_ISREG(status.st_mode)) {
    return read_cannot_open;
  }
  return load_text(fd, status, contents);
}

}  // namespace kelvo
