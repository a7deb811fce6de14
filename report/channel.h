// SPDX-License-Identifier: GPL-2.0-or-later
// The report channel to the hash service: two inherited descriptors named by KELVO_HASH_FDS,
// one request line (report/request_line.h) and a 3-byte acknowledgement per reported file.
#pragma once

#include <cstdint>

#include "base/message.h"

namespace kelvo {

inline constexpr std::int32_t no_hash_timeout = -1;

struct hash_fds {
  std::int32_t read_fd;                       // acknowledgements come from here
  std::int32_t write_fd;                      // requests go here
  std::int32_t timeout_ms = no_hash_timeout;  // the time limit of one exchange
};

enum hash_fds_status : int {
  hash_fds_read = 0,
  hash_fds_invalid = -14,  // missing or invalid, after a message
};

// Reads the value of KELVO_HASH_FDS ("R:W"), as the caller took it from its environment (none:
// the variable is not set): leading colons skipped, each number read as strtoul reads it with
// base 0 (white space, "+", 0x, a leading 0 for octal, whatever follows its digits left alone),
// the second from just after the colon that ends the first. hash_fds_invalid after a message when
// the variable is missing, or when either number is absent, has no digits, has a minus sign or is
// above INT_MAX (read_fd may then already have been written). get_hash_fds
// (report/environment_entry_points.h) reads this process's environment.
hash_fds_status read_hash_fds(const char* value, std::int32_t& read_fd, std::int32_t& write_fd,
                              const message_sink& messages);

// Reads the value of KELVO_HASH_FDS's companion KELVO_HASH_TIMEOUT, the time limit of one
// exchange in milliseconds, as the caller took it from its environment (none: not set, no
// limit). A value is decimal digits only, 1 to 2147483647; any other is said ("KELVO_HASH_TIMEOUT
// environment variable is invalid; no time limit.\n") and gives no limit, so that a mistyped
// value never stops a report.
std::int32_t read_hash_timeout(const char* value, const message_sink& messages);

enum request_status : int {
  request_acknowledged = 0,
  request_failed = -1,  // after "Write error (%d)\n", "Read error (%d)\n" or "Malloc failed\n"
  // The hash service is gone: the write met EPIPE, the stream ended before the whole
  // acknowledgement came, or the exchange ran out of its time limit (a late acknowledgement
  // would be taken for the next request's). Its message is the failure's own ("Write error
  // (%d)\n", "Read error (%d)\n"); no further request can go out on the channel.
  request_channel_closed = -2,
};

// Writes the request line for one file to write_fd and waits for 3 bytes from read_fd. The
// request goes out whole, whatever the descriptors: a short write is followed by the rest, a
// signal is no failure, and a non-blocking descriptor is waited for (the acknowledgement
// likewise). The messages name the result of the call that failed.
request_status send_hash_request(const char* package, const char* path, const char* digest,
                                 bool flag, std::int32_t read_fd, std::int32_t write_fd,
                                 const message_sink& messages);
// The same over fds with its time limit: an exchange that has not completed within
// fds.timeout_ms fails as a closed channel does, "Write error (-1)\n" while the request is being
// written, "Read error (-1)\n" while the acknowledgement is awaited. Without a limit, exactly the
// call above.
request_status send_hash_request(const char* package, const char* path, const char* digest,
                                 bool flag, const hash_fds& fds, const message_sink& messages);

// Where a report's requests go: the hash service over its channel, or what a caller puts in
// its place (the request lines of a dry run).
struct request_target {
  request_status (*send)(void* context, const char* package, const char* path, const char* digest,
                         bool flag, const message_sink& messages);
  void* context;
};

// The hash service over fds, which must outlive the target.
request_target channel_target(const hash_fds& fds) noexcept;

}  // namespace kelvo
