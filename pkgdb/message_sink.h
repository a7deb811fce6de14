// SPDX-License-Identifier: GPL-2.0-or-later
// Where the readers' and reports' messages go: standard error at once (no sink), or a sink that
// a caller provides to keep them in its own order (the multi-package report gathers one package
// while it writes another's messages). No global state: each call is given its sink.
#pragma once

#include <cstddef>

namespace kelvo {

struct message_sink {
  void (*write)(void* context, const char* text, std::size_t length);
  void* context;
};

// Writes length bytes of text to sink, or to standard error as one block when sink is none.
void write_message(const message_sink* sink, const char* text, std::size_t length) noexcept;

template <std::size_t N>
void write_fixed_message_to(const message_sink* sink, const char (&text)[N]) noexcept {
  write_message(sink, text, N - 1);
}

// A formatted message, as fprintf would write it to standard error.
void format_message(const message_sink* sink, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

}  // namespace kelvo
