// SPDX-License-Identifier: GPL-2.0-or-later
// Structural ownership for the C-level resources the library holds: heap blocks taken with
// malloc, so that running out of memory is a result and not an exception. Each owner releases
// its resource exactly once, on every path.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace kelvo {

// Every heap block of the library comes from allocate_block (malloc; none when memory is
// exhausted) and goes back through release_block (free). These two are the one seam through
// which the fault-injection tests see every block: they link their own definitions in place of
// the library's to fail a chosen allocation and to find blocks that were never released.
void* allocate_block(std::size_t size) noexcept;
void release_block(void* block) noexcept;
// The block grown or shrunk to size, its bytes kept; none (the block left as it was) when memory
// is exhausted. Through the same seam: a new block, the bytes copied, the old one released.
void* resize_block(void* block, std::size_t old_size, std::size_t size) noexcept;

struct free_delete {
  void operator()(void* block) const noexcept { release_block(block); }
};

// A block from allocate_block, released with release_block.
template <class T>
using heap_ptr = std::unique_ptr<T, free_delete>;

// A NUL-terminated text in a block of its own.
using heap_text = heap_ptr<char>;

// An owner for a new block of size bytes; empty when memory is exhausted.
inline heap_text heap_alloc_text(std::size_t size) noexcept {
  return heap_text(static_cast<char*>(allocate_block(size)));
}

// A copy of text in a block of its own; empty when memory is exhausted.
heap_text copy_text(const char* text) noexcept;

// Bytes appended at the end of one block, which grows as needed. An append that finds no memory
// leaves the bytes as they were and says so; nothing is ever lost silently.
class byte_buffer {
 public:
  byte_buffer() noexcept = default;
  byte_buffer(byte_buffer&& other) noexcept;
  byte_buffer& operator=(byte_buffer&& other) noexcept;
  byte_buffer(const byte_buffer&) = delete;
  byte_buffer& operator=(const byte_buffer&) = delete;
  ~byte_buffer() = default;

  // False, with the buffer unchanged, when memory is exhausted.
  bool append(const char* data, std::size_t size) noexcept;
  // Room for size more bytes, written at end() and then taken with commit(); false when memory is
  // exhausted.
  bool reserve_more(std::size_t size) noexcept;
  char* end() noexcept { return data_.get() + size_; }
  void commit(std::size_t size) noexcept { size_ += size; }
  // Drops the first count bytes (count at most size()).
  void drop_front(std::size_t count) noexcept;
  void clear() noexcept { size_ = 0; }

  const char* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  heap_text data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kelvo
