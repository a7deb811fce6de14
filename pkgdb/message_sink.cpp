// SPDX-License-Identifier: GPL-2.0-or-later
#include "pkgdb/message_sink.h"

#include <cstdarg>
#include <cstdio>

#include "base/ownership.h"

namespace kelvo {

// Passes message text to standard error when the sink pointer is null, and otherwise to the sink's
// callback together with its context. A formatted message is first tried in a stack buffer, whose
// result also gives the full length for a heap block.
void write_message(const message_sink* sink, const char* text, std::size_t length) noexcept {
  if (sink == nullptr) {
    std::fwrite(text, 1, length, stderr);
    return;
  }
  sink->write(sink->context, text, length);
}

void format_message(const message_sink* sink, const char* format, ...) noexcept {
  std::va_list arguments;
  va_start(arguments, format);
  if (sink == nullptr) {
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    return;
  }
  // Most messages fit here; a longer one (a long path) takes a block of its own.
  char line[512];
  // The first vsnprintf uses arguments up, so a second pass needs this copy, ended on each way
  // out.
  std::va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length < 0) {
    va_end(again);
    return;
  }
  const auto size = static_cast<std::size_t>(length);
  // 511 characters fit with their terminator; 512 were cut short.
  if (size < sizeof line) {
    va_end(again);
    sink->write(sink->context, line, size);
    return;
  }
  const heap_text whole = heap_alloc_text(size + 1);
  if (!whole) {
    va_end(again);
    sink->write(sink->context, line, sizeof line - 1);  // what fits, rather than nothing
    sink->write(sink->context, "\n", 1);
    return;
  }
  std::vsnprintf(whole.get(), size + 1, format, again);
  va_end(again);
  sink->write(sink->context, whole.get(), size);
}

}  // namespace kelvo
