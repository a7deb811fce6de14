// SPDX-License-Identifier: GPL-2.0-or-later
// What the ownership header builds on the allocation seam (base/ownership.cpp).
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/ownership.h"

namespace kelvo {

void* resize_block(void* block, std::size_t old_size, std::size_t size) noexcept {
  // The new block is taken before the old one is touched, so a failed allocation leaves the caller
  // still owning a valid block.
  void* const grown = allocate_block(size);
  if (grown == nullptr) {
    return nullptr;
  }
  if (block != nullptr) {
    // The smaller size bounds the copy: growing from 100 to 256 bytes must not read past the old
    // block, nor shrinking write past the new one.
    std::memcpy(grown, block, old_size < size ? old_size : size);
    release_block(block);
  }
  return grown;
}

heap_text copy_text(const char* text) noexcept {
  const std::size_t size = std::strlen(text) + 1;
  heap_text copy = heap_alloc_text(size);
  if (copy) {
    std::memcpy(copy.get(), text, size);
  }
  return copy;
}

byte_buffer::byte_buffer(byte_buffer&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

byte_buffer& byte_buffer::operator=(byte_buffer&& other) noexcept {
  data_ = std::move(other.data_);
  // Zeroed along with the pointer, so that the moved-from buffer is a consistent empty one that
  // can be appended to again.
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

bool byte_buffer::reserve_more(std::size_t size) noexcept {
  if (capacity_ - size_ >= size) {
    return true;
  }
  // Keeps the doubling from wrapping: capacity doubles only while it is below size_ + size, which
  // this holds to SIZE_MAX / 2.
  if (size > SIZE_MAX / 2 - size_) {
    return false;
  }
  constexpr std::size_t smallest = 256;
  std::size_t capacity = capacity_ < smallest ? smallest : capacity_;
  // With 200 bytes held in 256 and 400 more wanted, 512 leaves 312 and 1024 leaves 824, so 1024 is
  // taken.
  while (capacity - size_ < size) {
    capacity *= 2;
  }
  // Only the size_ committed bytes move; bytes written at end() but not committed are lost, and
  // earlier pointers into the buffer dangle.
  void* const grown = resize_block(data_.get(), size_, capacity);
  if (grown == nullptr) {
    return false;
  }
  (void)data_.release();  // resize_block has released it
  data_.reset(static_cast<char*>(grown));
  capacity_ = capacity;
  return true;
}

bool byte_buffer::append(const char* data, std::size_t size) noexcept {
  // Nothing to copy, and memcpy must not be given a null pointer even for zero bytes.
  if (size == 0) {
    return true;
  }
  if (!reserve_more(size)) {
    return false;
  }
  std::memcpy(end(), data, size);
  commit(size);
  return true;
}

void byte_buffer::drop_front(std::size_t count) noexcept {
  if (count == 0) {
    return;
  }
  // The two ranges may overlap, which memcpy does not allow.
  std::memmove(data_.get(), data_.get() + count, size_ - count);
  size_ -= count;
}

}  // namespace kelvo
