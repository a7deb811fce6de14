// SPDX-License-Identifier: GPL-2.0-or-later
// The one path of every message the library writes: a sink, handed to each operation that may
// write one (standard error unless its caller gives another). A message is written at once, as
// one block of its exact bytes; fixed messages are never formatted. A front end gives its own
// sink to keep messages in its order (beside a progress line, or standard output's lines); the
// library itself never writes to a stream.
#pragma once

#include <cstddef>

namespace kelvo {

struct message_sink {
  void (*write)(void* context, const char* text, std::size_t length) noexcept;
  void* context;
};

// Standard error, each message in one write of all its bytes. A failed write is not reported:
// a message is never worth more than the work it describes.
const message_sink& standard_error() noexcept;

void say(const message_sink& sink, const char* text, std::size_t length) noexcept;

// A fixed message, as the block of its bytes without the terminator.
template <std::size_t N>
void say(const message_sink& sink, const char (&text)[N]) noexcept {
  say(sink, text, N - 1);
}

// A formatted message, as vsnprintf formats it. One that cannot be formatted whole (no memory
// for a long one) is written as far as it fits, with a newline.
void say_formatted(const message_sink& sink, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

}  // namespace kelvo
