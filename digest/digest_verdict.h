// SPDX-License-Identifier: GPL-2.0-or-later
// Whether a file has a digest, and if not, why; the words and messages for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/message.h"

namespace kelvo {

// Whether a file has a digest, and if not, why: the one vocabulary in which every tool says why a
// file has none (digest_verdict_text gives the words).
enum class digest_verdict : std::uint8_t {
  has_digest,
  cannot_open,              // "cannot be opened"
  not_regular,              // "not a regular file"
  too_large,                // "2 GiB or more"
  not_script_or_elf32,      // "not a \"#!\" script or ELF32 file"
  elf64,                    // "ELF64"
  big_endian_elf32,         // "big-endian ELF32"
  elf32_without_sections,   // "ELF32 without a section table"
  elf32_unusable_sections,  // "ELF32 with a section table that cannot be read"
  read_error,               // "read error"
  no_memory,                // "out of memory"
};

inline constexpr std::size_t digest_verdict_count =
    static_cast<std::size_t>(digest_verdict::no_memory) + 1;

// The words for a verdict, for messages such as "PATH: no digest: REASON".
const char* digest_verdict_text(digest_verdict verdict) noexcept;

// Says the messages that hash_file (digest/original_interface.h) writes for a file with that
// verdict, so that a caller that hashed quietly can show them in its own order: "error reading\n"
// for read_error, "Malloc failed\n" for no_memory, nothing for every other verdict.
void say_digest_messages(const message_sink& messages, digest_verdict verdict) noexcept;

}  // namespace kelvo
