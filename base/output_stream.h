// SPDX-License-Identifier: GPL-2.0-or-later
// The end of a tool's output stream, checked: a buffered stream loses its last block silently
// unless the final flush and the close are looked at (a full disk, /dev/full, a closed
// descriptor).
#pragma once

#include <cstdio>

namespace kelvo {

// Writes out what stream still buffers and closes it; nothing may use it afterwards. 0 when
// every byte written to it reached its descriptor, a closed descriptor to which nothing was
// written included (as for "tool --quiet >&-"); else the errno of the failure: the flush's or
// the close's, or earlier_error (EIO when that is 0) when a write had already failed.
int close_output_stream(std::FILE* stream, int earlier_error = 0) noexcept;

}  // namespace kelvo
