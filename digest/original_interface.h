// SPDX-License-Identifier: GPL-2.0-or-later
// The digest's original interface: the entry points that write to standard error, and one that
// can end the process, on top of the quiet digest (digest/file_digest.h). Tests, the benchmarks
// and the manifest tool use them; the core calls none of them.
#pragma once

#include <cstdint>
#include <cstdio>

#include "digest/file_digest.h"

namespace kelvo {

enum hash_file_status : int {
  hash_file_handed_over = 0,  // the file has a digest, and it has been handed over
  hash_file_no_digest = -1,
};
static_assert(hash_file_handed_over == 0 && hash_file_no_digest == -1);

// hash_file_handed_over when the file has a digest: then it stands in hex_out (hex_out_size >=
// 41) or, with hex_out none, is written as one manifest line to standard error (see
// print_digest_line). hash_file_no_digest otherwise. The messages of say_digest_messages go to
// standard error.
hash_file_status hash_file(const char* path, char* hex_out, int hex_out_size);

// Writes the manifest line of path to stream; ends the process with status 1 after "Cannot stat
// a file %s\n" on standard error when path cannot be examined, before any of the line.
void print_digest_line(std::FILE* stream, const char* path, const std::uint8_t* raw_digest);

}  // namespace kelvo
