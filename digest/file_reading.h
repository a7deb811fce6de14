// SPDX-License-Identifier: GPL-2.0-or-later
// The open regular file being digested and the reads of it, shared by the digest
// (digest/file_digest.cpp), the ELF32 window (digest/elf32_window.cpp) and reading ahead
// (digest/read_ahead.cpp). Used inside digest/ only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo {

// Both buffers start on a cache line: the kernel's copy into a read's buffer can cost several
// times more when it does not (AMD Zen 3 copied 4x slower into a buffer 16 bytes past a page
// boundary, which is where malloc puts a block of 128 KiB).
constexpr std::size_t buffer_alignment = 64;

// File positions are signed 32-bit numbers: a file of 2^31 bytes or more has no digest, and
// nothing at or past 2^31 can be reached.
constexpr std::int64_t position_limit = std::int64_t{1} << 31;

// The open regular file being digested: its descriptor, the size fstat gave and the bytes of
// the first read (from offset 0).
struct opened_file {
  int fd;
  std::int64_t size;
  const std::uint8_t* first;
  std::size_t first_count;
};

// The next read of a file with left bytes to come, into a buffer of capacity bytes. A read that
// gives fewer bytes than this found the end of the file (it shrank).
inline std::size_t read_size(std::int64_t left, std::size_t capacity) {
  return left < static_cast<std::int64_t>(capacity) ? static_cast<std::size_t>(left) : capacity;
}

inline std::uint8_t* align_up(std::uint8_t* block) {
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  return block + ((buffer_alignment - address % buffer_alignment) % buffer_alignment);
}

}  // namespace kelvo
