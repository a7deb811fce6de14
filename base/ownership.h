// SPDX-License-Identifier: GPL-2.0-or-later
// Structural ownership for the C-level resources the readers and reports hold: heap blocks
// taken with malloc (so that running out of memory is a result, not an exception) and FILE
// streams. Each owner releases its resource exactly once, on every path.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kelvo {

// Every heap block of the library comes from allocate_block (malloc; none when memory is
// exhausted) and goes back through release_block (free). These two are the one seam through
// which the fault-injection tests see every block: they link their own definitions in place of
// the library's to fail a chosen allocation and to find blocks that were never released.
void* allocate_block(std::size_t size) noexcept;
void release_block(void* block) noexcept;

struct free_delete {
  void operator()(void* block) const noexcept { release_block(block); }
};

// A block from allocate_block, released with release_block.
template <class T>
using heap_ptr = std::unique_ptr<T, free_delete>;

// A NUL-terminated text in a malloc'ed buffer.
using heap_text = heap_ptr<char>;

struct file_close {
  void operator()(std::FILE* stream) const noexcept { std::fclose(stream); }
};

using file_stream = std::unique_ptr<std::FILE, file_close>;

// An owner for a new block of size bytes; empty when memory is exhausted.
inline heap_text heap_alloc_text(std::size_t size) noexcept {
  return heap_text(static_cast<char*>(allocate_block(size)));
}

}  // namespace kelvo
