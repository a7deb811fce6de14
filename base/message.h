// SPDX-License-Identifier: GPL-2.0-or-later
// Messages go to standard error at once: fixed ones as blocks of their exact length.
#pragma once

#include <cstddef>
#include <cstdio>

namespace kelvo {

template <std::size_t N>
void write_fixed_message(const char (&text)[N]) noexcept {
  std::fwrite(text, 1, N - 1, stderr);
}

}  // namespace kelvo
