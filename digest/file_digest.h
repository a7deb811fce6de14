// SPDX-License-Identifier: GPL-2.0-or-later
// The digest of a file: the SHA-1 of its bytes, for the two kinds of file that have one.
//  - A "#!" script: its first two bytes are "#!".
//  - A little-endian ELF32 file with a section table: the ELF magic, EI_CLASS 1 (32-bit),
//    EI_DATA 1 (little-endian), e_shoff not 0, e_shentsize 40 and at most 1638 section headers,
//    all of them in the file.
// Nothing else has one: ELF64, big-endian ELF32, ELF32 without section headers, other files,
// anything that is not a regular file, and files of 2 GiB or more.
//
// In an ELF32 file the first section of type 0x80736967 ("sig"), when it is exactly 512 bytes
// long at an offset above 0 and below 2^31, is the signature window: its bytes are hashed as
// zeros, so the digest does not depend on them. The window is used only when its 512 bytes lie
// wholly outside the ELF header (52 bytes), the program header table, the section header table,
// the file bytes of every segment, and the page-rounded file range of every loadable (PT_LOAD)
// segment, executable or not, with file bytes or without: its file bytes rounded out to whole
// pages, the page being its p_align clamped to 4 KiB-64 KiB where p_align is a power of two, and
// 4 KiB where it is not (the kernel maps whole pages of its own size whatever p_align says; ports
// with larger pages build with that alignment). Otherwise, or when the program headers cannot be
// checked, the file is hashed whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/message.h"
#include "base/ownership.h"
#include "base/thread.h"

namespace kelvo {

// A hex digest: 40 lowercase hexadecimal characters and a terminator.
inline constexpr int hex_digest_size = 41;
inline constexpr std::size_t raw_digest_size = 20;

enum hash_file_status : int {
  hash_file_handed_over = 0,  // the file has a digest, and it has been handed over
  hash_file_no_digest = -1,
};

// hash_file_handed_over when the file has a digest: then it stands in hex_out (hex_out_size >=
// 41) or, with hex_out none, is written as one manifest line to standard error (see
// print_digest_line). hash_file_no_digest otherwise. The messages of say_digest_messages go to
// standard error.
hash_file_status hash_file(const char* path, char* hex_out, int hex_out_size);

void digest_to_hex(const std::uint8_t* raw_digest, char* hex_out);

// Writes the manifest line of path to stream; ends the process with status 1 after "Cannot stat
// a file %s\n" on standard error when path cannot be examined, before any of the line.
void print_digest_line(std::FILE* stream, const char* path, const std::uint8_t* raw_digest);

// ---- The manifest line, as print_digest_line writes it and a package's manifest holds it:
// "H 40 <hex digest> R <length> <relative path>\n". The path is written as it is: a name that
// holds a newline cannot be written as one line, and the writer of a manifest refuses it.

// The path as a manifest line names it, relative to the root directory: without a leading "./"
// when the path is longer than those two bytes, else without a leading "/", else unchanged.
const char* manifest_relative_path(const char* path) noexcept;

// Appends the manifest line of one file to text; false, with text as it was, when memory is
// exhausted.
bool append_manifest_line(byte_buffer& text, const char* hex_digest, const char* path) noexcept;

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

// What hash_file computes, but writing nothing: the verdict says what it met, the digest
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

// Says the messages that hash_file writes for a file with that verdict, so that a caller that
// hashed quietly can show them in its own order: "error reading\n" for read_error, "Malloc
// failed\n" for no_memory, nothing for every other verdict.
void say_digest_messages(const message_sink& messages, digest_verdict verdict) noexcept;

}  // namespace kelvo
