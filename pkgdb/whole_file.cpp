// SPDX-License-Identifier: GPL-2.0-or-later
#include "pkgdb/whole_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/descriptor_io.h"
#include "base/open_file.h"

namespace kelvo {
namespace {

// The text of the file open on fd. Only a regular file is read: anything else (a FIFO, a
// device, a directory, also reached through a symbolic link) counts as missing, so a package
// that ships one in place of its manifest cannot make the reader wait or read a device.
std::int32_t load_text(int fd, heap_text& contents) {
  if (fd < 0) {
    return read_cannot_open;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    // EOVERFLOW: a size beyond this build's file offsets, too long a text in any case.
    return errno == EOVERFLOW ? read_short : read_cannot_open;
  }
  if (!S_ISREG(status.st_mode)) {
    return read_cannot_open;
  }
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

}  // namespace

std::int32_t read_whole_file(const char* argument, const char* path_format, heap_text& contents) {
  contents.reset();

  const std::size_t path_size = std::strlen(path_format) + std::strlen(argument) + 1;
  heap_text path = heap_alloc_text(path_size);
  if (!path) {
    return read_no_memory;
  }
  // The format is one of the system's own, holding exactly one "%s".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(path.get(), path_size, path_format, argument);
#pragma GCC diagnostic pop
  // The path is released before anything is read.
  const file_descriptor fd(open_for_reading(-1, path.get()));
  path.reset();
  return load_text(fd.get(), contents);
}

std::int32_t read_whole_file_at(const char* path, heap_text& contents) {
  contents.reset();
  const file_descriptor fd(open_for_reading(-1, path));
  return load_text(fd.get(), contents);
}

std::int32_t read_whole_file_from(int fd, heap_text& contents) {
  contents.reset();
  return load_text(fd, contents);
}

}  // namespace kelvo
