// The digest of a file: SHA-1 of a "#!" script, or of an ELF32 file with its 512-byte signature
// section hashed as zeros. Every other file has no digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "digest/sha1.h"

namespace kelvo {

// A hex digest: 40 lowercase hexadecimal characters and a terminator.
inline constexpr int hex_digest_size = 41;

struct file_hash_ctx {
  sha1_ctx sha1;
  std::int32_t has_window;    // non-zero when an exclusion window is set
  std::int32_t window_start;  // file offset of the window's first byte; positive when set
  std::uint32_t window_len;   // 512 when set by hash_file
};

// 0 when the file has a digest: then it stands in hex_out (hex_out_size >= 41) or, with hex_out
// none, is written as one manifest line to standard error. -1 when the file has no digest.
int hash_file(const char* path, char* hex_out, int hex_out_size);

// Hashes file from offset 0 to its end, zeroing ctx's exclusion window. True on success, with
// the digest in the first 20 bytes of ctx.sha1.buffer. Never closes file.
bool hash_stream(std::FILE* file, file_hash_ctx& ctx);

void digest_to_hex(const std::uint8_t* raw_digest, char* hex_out);

inline constexpr std::size_t raw_digest_size = 20;

// What hash_file computes, handed over raw: true when the file has a digest, which then stands
// in raw_digest (20 bytes). Writes the same messages as hash_file; the file is closed and every
// buffer released before it returns.
bool compute_file_digest(const char* path, std::uint8_t* raw_digest);

// The manifest line of print_digest_line without its check of path: the line for a name that
// need not exist where the writer runs (the installed name of a maintainer script).
void write_digest_line(std::FILE* stream, const char* path, const std::uint8_t* raw_digest);

// Writes "H 40 <hex> R <len> <relative path>\n" to stream; ends the process with status 1 after
// "Cannot stat a file %s\n" when path cannot be examined.
void print_digest_line(std::FILE* stream, const char* path, const std::uint8_t* raw_digest);

// Whether a file has a digest, and if not, why: the one vocabulary in which every tool says what
// it left out (digest_verdict_text gives the words).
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
  not_in_manifest,  // "no digest declared in the manifest" (a manifest decides, and is silent)
};

// The words for a verdict, for messages such as "PATH: no digest: REASON".
const char* digest_verdict_text(digest_verdict verdict) noexcept;

// What compute_file_digest does, but writing nothing: the verdict says what it met, the digest
// stands in raw_digest (20 bytes) when it is has_digest. Safe to call from several threads at
// once on different files. root_fd, when not -1, is a directory that path is resolved in as in
// a chroot (absolute symbolic links stay inside it); -1 opens path as it is.
digest_verdict digest_file_quiet(int root_fd, const char* path, std::uint8_t* raw_digest) noexcept;

// Writes to stream the messages that hash_file writes for a file with that verdict (most
// verdicts write nothing), so that a caller that hashed quietly can show them in its own order.
void write_digest_messages(std::FILE* stream, digest_verdict verdict, const char* path) noexcept;

}  // namespace kelvo
