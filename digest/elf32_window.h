// SPDX-License-Identifier: GPL-2.0-or-later
// The signature window of a little-endian ELF32 file: the bytes that its digest takes as zeros.
//
// In an ELF32 file the first section of type 0x80736967 ("sig"), when it is exactly 512 bytes
// long at an offset above 0 and below 2^31, is the signature window: its bytes are hashed as
// zeros, so the digest does not depend on them. The window is used only when its 512 bytes lie
// wholly outside the ELF header (52 bytes), the program header table, the section header table,
// the file bytes of every segment, and the page-rounded file range of every loadable (PT_LOAD)
// segment, executable or not, with file bytes or without: its file bytes rounded out to whole
// pages, the page being its p_align clamped to 4 KiB-64 KiB where p_align is a power of two, and
// 4 KiB where it is not (segment_page; the kernel maps whole pages of its own size whatever p_align
// says; ports with larger pages build with that alignment). Otherwise, or when the program headers
// cannot be checked, the file is hashed whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "digest/digest_verdict.h"
#include "digest/file_reading.h"

namespace kelvo {

// A byte range of the file, end excluded.
struct file_range {
  std::int64_t start;
  std::int64_t end;
};

struct exclusion_window {
  bool set = false;
  file_range bytes{0, 0};
};

// The page of a loadable segment: its p_align clamped to 4 KiB to 64 KiB where that is a power
// of two, and 4 KiB where it is not. The kernel maps whole pages of its own size whatever p_align
// says; a port with larger pages builds its programs with that alignment.
std::int64_t segment_page(std::uint32_t align);

// The ELF32 tests on the first read's bytes: has_digest when the file has a digest, with the
// window set if it carries a usable signature section that lies clear of everything the file's
// header, tables and segments describe; else the verdict that the file met (not_script_or_elf32,
// elf64, big_endian_elf32, elf32_without_sections, elf32_unusable_sections, read_error).
digest_verdict read_elf32_window(const opened_file& file, exclusion_window& window);

// Zeroes the bytes of a read at file offset at that lie in the window.
inline void zero_window(std::uint8_t* bytes, std::int64_t at, std::size_t count,
                        const exclusion_window& window) {
  if (!window.set) {
    return;
  }
  const std::int64_t end = at + static_cast<std::int64_t>(count);
  const std::int64_t from = window.bytes.start > at ? window.bytes.start : at;
  const std::int64_t to = window.bytes.end < end ? window.bytes.end : end;
  if (from < to) {
    std::memset(bytes + (from - at), 0, static_cast<std::size_t>(to - from));
  }
}

}  // namespace kelvo
