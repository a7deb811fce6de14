// SPDX-License-Identifier: GPL-2.0-or-later
// The MD5 of a file's bytes, as dpkg's md5sums lists and Conffiles fields declare it: for a
// verify of the packages that carry no manifest. Computed by libcrypto (its EVP interface), in a
// library of its own that only the tools and tests link: the hook links none of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "digest/digest_verdict.h"

namespace kelvo {

inline constexpr std::size_t md5_size = 16;
// 32 lowercase hexadecimal characters and a terminator.
inline constexpr std::size_t md5_hex_size = 2 * md5_size + 1;

// The MD5 of the regular file path, resolved and opened as digest_file_quiet opens it (root_fd
// -1: as it is; else inside that root; nothing but a regular file is opened), except that a
// symbolic link in its place is not followed (not_regular: dpkg --verify holds only a regular
// file itself against its MD5): one stat, one open, reads of 256 KiB into the call's own
// block, one close. The verdicts: has_digest (raw holds md5_size
// bytes); cannot_open (errno says why); not_regular; read_error; no_memory. Any size is read.
digest_verdict md5_of_file(int root_fd, const char* path, std::uint8_t* raw) noexcept;

void md5_to_hex(const std::uint8_t* raw, char* hex_out) noexcept;

}  // namespace kelvo
