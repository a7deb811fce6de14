// SPDX-License-Identifier: GPL-2.0-or-later
// The report channel to the hash service: two inherited descriptors named by KELVO_HASH_FDS,
// one request line and a 3-byte acknowledgement per reported file.
#pragma once

#include <cstdint>

namespace kelvo {

struct hash_fds {
  std::int32_t read_fd;   // acknowledgements come from here
  std::int32_t write_fd;  // requests go here
};

inline constexpr int hash_fds_invalid = -14;

// Reads KELVO_HASH_FDS ("R:W"): leading colons skipped, each number read as strtoul reads it
// with base 0 (white space, "+", 0x, a leading 0 for octal, whatever follows its digits left
// alone), the second from just after the colon that ends the first. 0 on success; -14 after a
// message when the variable is missing, or when either number is absent, has no digits, has a
// minus sign or is above INT_MAX (read_fd may then already have been written).
int get_hash_fds(std::int32_t& read_fd, std::int32_t& write_fd);

// Writes "hash: H 40 <digest> <T|F> <n> <package>::<path>\n" to write_fd and waits for 3 bytes
// from read_fd. The request goes out whole, whatever the descriptors: a short write is followed
// by the rest, a signal (EINTR) is retried, and a non-blocking descriptor is waited for with poll
// (EAGAIN); the acknowledgement likewise. 0 when acknowledged; -1 after "Write error (%d)\n" or
// "Read error (%d)\n" with the result of the call that failed.
int send_hash_request(const char* package, const char* path, const char* digest, bool flag,
                      std::int32_t read_fd, std::int32_t write_fd);

}  // namespace kelvo
