// SPDX-License-Identifier: GPL-2.0-or-later
// The hash service's side of the report channel: reading hash request lines by their grammar,
// "hash: H 40 <digest> <T|F> <length> <object name>\n", the object name taken by its length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo {

struct hash_request {
  std::string digest;       // as sent; a manifest digest may be shorter than 40 or empty
  char flag = 0;            // 'T' or 'F'
  std::string object_name;  // package "::" path, exactly its length field's bytes
  std::string line;         // the whole request as it arrived, newline included
};

enum class parse_status { complete, incomplete, malformed };

// Object names are a package name and a path; anything longer than this is not a request.
inline constexpr std::size_t max_object_name = std::size_t{1} << 20;

// Parses the request at the start of data. On complete, fills request and consumed (its size);
// on malformed, says why in error; incomplete means more bytes are needed.
parse_status parse_hash_request(std::string_view data, hash_request& request, std::size_t& consumed,
                                std::string& error);

// Reads requests from a descriptor, one at a time.
class request_stream {
 public:
  explicit request_stream(int fd) : fd_(fd) {}

  // 1: a request; 0: the channel ended cleanly between requests; -1: malformed, a read error,
  // or the channel ended inside a request (error says which).
  int next(hash_request& request, std::string& error);

  // Bytes read but not yet taken by a request: after a failed next(), the offending text.
  const std::string& pending() const { return pending_; }

 private:
  int fd_;
  std::string pending_;
};

}  // namespace kelvo
