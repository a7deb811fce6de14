// SPDX-License-Identifier: GPL-2.0-or-later
// The digest of a file: the SHA-1 of its bytes, for the two kinds of file that have one.
//  - A "#!" script: its first two bytes are "#!".
//  - A little-endian ELF32 file with a section table: the ELF magic, EI_CLASS 1 (32-bit),
//    EI_DATA 1 (little-endian), e_shoff not 0, e_shentsize 40 and at most 1638 section headers,
//    all of them in the file.
// Nothing else has one: ELF64, big-endian ELF32, ELF32 without section headers, other files,
// anything that is not a regular file, and files of 2 GiB or more.
//
// In an ELF32 file the bytes of a signature section are hashed as zeros when they lie clear of
// everything that the loader reads or maps, the page-rounded file range of every loadable
// segment included (digest/elf32_window.h gives the rule; segment_page, the page).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/thread.h"
#include "digest/digest_verdict.h"

namespace kelvo {

// A hex digest: 40 lowercase hexadecimal characters and a terminator.
inline constexpr int hex_digest_size = 41;
inline constexpr std::size_t raw_digest_size = 20;

void digest_to_hex(const std::uint8_t* raw_digest, char* hex_out);

// The digest of a file, writing nothing: the verdict says what it met, the digest
// stands in raw_digest (20 bytes) when it is has_digest. Safe to call from several threads at
// once. root_fd, when not -1, is a directory that path is resolved in as in a chroot (".." and
// absolute symbolic links stay inside it, the magic links of /proc/PID/fd are refused); -1 opens
// path as it is. One open, one fstat, reads into the call's own buffers, one close: a file that is
// not regular is never read, and a file without a digest is read no further than its first 4 KiB
// (and its section table).
//
// The verdicts it gives: has_digest; cannot_open (also a descriptor whose status cannot be
// read; errno then says why, ENOENT for a file that is not there); not_regular; too_large (2^31
// bytes or more, never read); not_script_or_elf32 (also an ELF file shorter than its 52-byte
// header, or with an EI_CLASS or EI_DATA of no known value); elf64; big_endian_elf32;
// elf32_without_sections (e_shoff 0); elf32_unusable_sections (e_shentsize not 40, more than 1638
// entries, e_shoff of 2^31 or more, or a table that ends past the end of the file); read_error;
// no_memory (only when root_fd is a directory that must be resolved by its path). Running out of
// memory never costs a digest otherwise.
//
// With read_ahead, a file of more than read_ahead_from bytes is read on a second thread that it
// starts, a few blocks ahead of the hashing, so that reading and hashing overlap; the digest is
// the same (a file that shrinks meanwhile gives the digest of the bytes read, as in turn). When
// the thread or its blocks cannot be had, the file is read in turn. The hook passes none.
//
// With changed_while_read, a file that was opened is looked at again (one more fstat, on the
// same descriptor) once it is read: *changed_while_read is true when its size, modification time
// or change time differs from what the first fstat gave (it was written to while read, and the
// digest need not be that of any one state of it), else false. Those who pass none (the hook)
// pay nothing for it.
digest_verdict digest_file_quiet(int root_fd, const char* path, std::uint8_t* raw_digest,
                                 const thread_starter* read_ahead = nullptr,
                                 bool* changed_while_read = nullptr) noexcept;
inline constexpr std::int64_t read_ahead_from = std::int64_t{1} << 20;

}  // namespace kelvo
