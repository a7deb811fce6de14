// SPDX-License-Identifier: GPL-2.0-or-later
// The hash request line, both ways: written by the reports for each file, read by a hash service.
//
//   "hash: H 40 " DIGEST " " FLAG " " LENGTH " " PACKAGE "::" PATH "\n"
//
// DIGEST is at most 40 characters with no space or newline in it (a hex digest, or a manifest's
// digest, which may be shorter or empty), after the fixed "40"; FLAG is "T" (a maintainer script
// or an executable file) or "F" (a file of an installed package's report); LENGTH is the length
// of the object name PACKAGE::PATH in decimal, without sign or leading zeros, and gives its
// extent: the name is not escaped, so a path may hold spaces or even a newline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/ownership.h"

namespace kelvo {

// The size of a buffer that holds the request for package and path with any digest of at most
// 40 characters: 18 bytes of fixed text and separators, the digest, at most 10 digits of length,
// both names and the terminator, with 7 bytes to spare.
std::size_t request_buffer_size(const char* package, const char* path) noexcept;

// Writes the request line into buffer (of request_buffer_size bytes, or size in any case):
// its length without the terminator, or -1 when it does not fit (a digest longer than 40).
int format_request_line(char* buffer, std::size_t size, const char* package, const char* path,
                        const char* digest, bool flag) noexcept;

// One request as read, its parts views into the bytes it was read from.
struct hash_request {
  std::string_view digest;       // as sent; a manifest's digest may be shorter than 40 or empty
  char flag = 0;                 // 'T' or 'F'
  std::string_view object_name;  // PACKAGE::PATH, exactly its length field's bytes
  std::string_view line;         // the whole request as it arrived, newline included
};

enum class parse_status { complete, incomplete, malformed };

// Object names are a package name and a path; anything longer than this is not a request.
inline constexpr std::size_t max_object_name = std::size_t{1} << 20;

// Parses the request at the start of data. On complete, fills request and consumed (its size);
// on malformed, error says why; incomplete means more bytes are needed (the reader never decides
// on bytes it has not seen).
parse_status parse_hash_request(std::string_view data, hash_request& request, std::size_t& consumed,
                                const char*& error) noexcept;

// What request_stream::next found.
enum class stream_read : std::uint8_t { request, ended, failed };

// Reads requests from a descriptor, one at a time, as a hash service does.
class request_stream {
 public:
  explicit request_stream(int fd) noexcept : fd_(fd) {}

  // request: one, valid until the next call; ended: the channel ended cleanly between requests;
  // failed: malformed, a read error, no memory, or the channel ended inside a request (error says
  // which).
  stream_read next(hash_request& request, const char*& error) noexcept;

  // Bytes read but not yet taken by a request: after a failed next(), the offending text.
  std::string_view pending() const noexcept { return {buffer_.data(), buffer_.size()}; }

 private:
  int fd_;
  byte_buffer buffer_;
  std::size_t taken_ = 0;  // the request handed out last, dropped at the next call
  char error_text_[96] = {};
};

}  // namespace kelvo
