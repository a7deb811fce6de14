#include "pkgdb/whole_file.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/read_stream.h"

namespace kelvo {
namespace {

// Size of the open regular file by moving to its end, or -1 when it cannot be learned (a pipe
// or device cannot seek; a text whose length the result cannot express is refused too).
long learn_size(std::FILE* stream) {
  if (std::fseek(stream, 0, SEEK_END) != 0) {
    return -1;
  }
  const long size = std::ftell(stream);
  if (size < 0 || size >= INT32_MAX || std::fseek(stream, 0, SEEK_SET) != 0) {
    return -1;
  }
  return size;
}

// Pseudo files (/proc) claim a size of 0 whatever they hold: a byte after the learned end of an
// "empty" file means the size was never known, and the text would be wrong.
bool more_than_nothing(std::FILE* stream) { return std::fgetc(stream) != EOF; }

// The text of an opened file (none: it could not be opened). Files are opened without waiting:
// a FIFO without a writer (a package can ship a link to one in place of its manifest) opens at
// once, and its size cannot be learned.
std::int32_t load_text(const file_stream& stream, heap_text& contents) {
  if (!stream) {
    return read_cannot_open;
  }
  const long size = learn_size(stream.get());
  if (size < 0) {
    return read_short;
  }
  const auto length = static_cast<std::size_t>(size);
  heap_text text = heap_alloc_text(length + 1);
  if (!text) {
    return read_no_memory;
  }
  if (std::fread(text.get(), 1, length, stream.get()) != length) {
    return read_short;
  }
  if (length == 0 && more_than_nothing(stream.get())) {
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
  const file_stream stream = open_read_stream(path.get());
  path.reset();
  return load_text(stream, contents);
}

std::int32_t read_whole_file_at(const char* path, heap_text& contents) {
  contents.reset();
  return load_text(open_read_stream(path), contents);
}

}  // namespace kelvo
