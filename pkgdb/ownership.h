// Structural ownership for the C-level resources the readers and reports hold: heap blocks
// taken with malloc (so that running out of memory is a result, not an exception) and FILE
// streams. Each owner releases its resource exactly once, on every path.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kelvo {

struct free_delete {
  void operator()(void* block) const noexcept { std::free(block); }
};

// A malloc'ed block, released with free.
template <class T>
using heap_ptr = std::unique_ptr<T, free_delete>;

// A NUL-terminated text in a malloc'ed buffer.
using heap_text = heap_ptr<char>;

struct file_close {
  void operator()(std::FILE* stream) const noexcept { std::fclose(stream); }
};

using file_stream = std::unique_ptr<std::FILE, file_close>;

// malloc that hands back an owner; empty when memory is exhausted.
inline heap_text heap_alloc_text(std::size_t size) noexcept {
  return heap_text(static_cast<char*>(std::malloc(size)));
}

}  // namespace kelvo
