// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/message.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "base/descriptor_io.h"
#include "base/ownership.h"

namespace kelvo {
namespace {

void write_to_standard_error(void* /*context*/, const char* text, std::size_t length) noexcept {
  (void)write_whole(STDERR_FILENO, text, length);
}

constexpr message_sink standard_error_sink{write_to_standard_error, nullptr};

}  // namespace

const message_sink& standard_error() noexcept { return standard_error_sink; }

void say(const message_sink& sink, const char* text, std::size_t length) noexcept {
  // An empty message does not reach the sink, so a formatted result of length 0 makes no call.
  if (length > 0) {
    sink.write(sink.context, text, length);
  }
}

void say_formatted(const message_sink& sink, const char* format, ...) noexcept {
  std::va_list arguments;
  va_start(arguments, format);
  // Most messages fit here; a longer one (a long path) takes a block of its own.
  char line[512];
  std::va_list again;
  // The first vsnprintf uses up arguments, so formatting a long message a second time needs its
  // own copy, ended with va_end on each way out.
  va_copy(again, arguments);
  const int length = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length < 0) {
    va_end(again);
    return;
  }
  const auto size = static_cast<std::size_t>(length);
  // The length leaves out the terminator: 511 bytes still fit in line, while 512 need a block of
  // 513.
  if (size < sizeof line) {
    va_end(again);
    say(sink, line, size);
    return;
  }
  const heap_text whole = heap_alloc_text(size + 1);
  if (!whole) {
    va_end(again);
    // The cut-off text in line is 511 bytes and a terminator, which is not sent; the newline goes
    // to the sink as a second write.
    say(sink, line, sizeof line - 1);  // what fits, rather than nothing
    say(sink, "\n", 1);
    return;
  }
  std::vsnprintf(whole.get(), size + 1, format, again);
  va_end(again);
  say(sink, whole.get(), size);
}

}  // namespace kelvo
