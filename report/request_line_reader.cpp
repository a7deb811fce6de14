// SPDX-License-Identifier: GPL-2.0-or-later
// The reading half of the request line, as a hash service reads it (see request_line.cpp).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/descriptor_io.h"
#include "report/request_line.h"

namespace kelvo {
namespace {

// Recognises hash requests in a byte stream that may arrive cut at any point. The parser keeps no
// state: it starts from the first byte each time and answers complete, incomplete or malformed.
// The stream reads more only on incomplete, and keeps a returned request's bytes in its buffer
// until the next call, because the request's views point into them.
constexpr std::string_view request_prefix = "hash: H 40 ";
constexpr std::size_t max_digest = 40;
constexpr std::size_t max_length_digits = 10;
constexpr std::size_t read_size = 4096;

parse_status malformed(const char*& error, const char* why) {
  error = why;
  return parse_status::malformed;
}

}  // namespace

parse_status parse_hash_request(std::string_view data, hash_request& request, std::size_t& consumed,
                                const char*& error) noexcept {
  // Only the bytes present are compared, so bad input fails early: "has" is incomplete, "hax"
  // already malformed.
  const std::size_t prefix_seen =
      data.size() < request_prefix.size() ? data.size() : request_prefix.size();
  if (data.substr(0, prefix_seen) != request_prefix.substr(0, prefix_seen)) {
    return malformed(error, "request does not begin with \"hash: H 40 \"");
  }
  if (prefix_seen < request_prefix.size()) {
    return parse_status::incomplete;
  }

  std::size_t at = request_prefix.size();
  const std::size_t digest_end = data.find_first_of(" \n", at);
  if (digest_end == std::string_view::npos) {
    // Without a separator yet, 40 characters may still be a whole digest, but 41 cannot, so
    // waiting stops there.
    return data.size() - at > max_digest ? malformed(error, "digest longer than 40 characters")
                                         : parse_status::incomplete;
  }
  if (data[digest_end] != ' ') {
    return malformed(error, "line ends inside the digest");
  }
  if (digest_end - at > max_digest) {
    return malformed(error, "digest longer than 40 characters");
  }
  const std::string_view digest = data.substr(at, digest_end - at);
  at = digest_end + 1;

  if (data.size() < at + 2) {
    return parse_status::incomplete;
  }
  const char flag = data[at];
  if ((flag != 'T' && flag != 'F') || data[at + 1] != ' ') {
    return malformed(error, "flag letter is not T or F followed by a space");
  }
  at += 2;

  std::size_t name_length = 0;
  const std::size_t digits_start = at;
  while (at < data.size() && data[at] >= '0' && data[at] <= '9') {
    name_length = name_length * 10 + static_cast<std::size_t>(data[at] - '0');
    ++at;
    // Checked at each digit, so the value is at most 1048576 before the next multiplication and
    // cannot overflow. The digit limit stops long runs of zeros, which never raise the value.
    if (at - digits_start > max_length_digits || name_length > max_object_name) {
      return malformed(error, "object name length out of range");
    }
  }
  // Comes before the checks on the digits, since more of them may follow: "1" could become "12".
  if (at == data.size()) {
    return parse_status::incomplete;
  }
  if (at == digits_start || data[at] != ' ') {
    return malformed(error, "object name length is not a decimal number followed by a space");
  }
  if (data[digits_start] == '0') {
    return malformed(error, "object name length has a leading zero");
  }
  ++at;

  // The extra byte is the closing newline. Newlines inside the name are allowed, as the length
  // alone sets its end.
  if (data.size() < at + name_length + 1) {
    return parse_status::incomplete;
  }
  const std::string_view name = data.substr(at, name_length);
  if (data[at + name_length] != '\n') {
    return malformed(error, "object name is not followed by a newline where its length ends");
  }
  if (name.find("::") == std::string_view::npos) {
    return malformed(error, "object name has no \"::\" between package and path");
  }

  // Outputs are filled only once all checks have passed. An empty digest, flag F and the name
  // "a::/x" give a consumed of 22: 16 bytes up to the name, 5 for it, 1 for the newline.
  request.digest = digest;
  request.flag = flag;
  request.object_name = name;
  consumed = at + name_length + 1;
  request.line = data.substr(0, consumed);
  return parse_status::complete;
}

stream_read request_stream::next(hash_request& request, const char*& error) noexcept {
  // Dropping the last request here ends the life of its views. After a failure taken_ is 0, so the
  // offending bytes stay in pending().
  buffer_.drop_front(taken_);
  taken_ = 0;
  for (;;) {
    // Parsing precedes reading, since one read may bring several requests; otherwise a buffered
    // one could wait on a silent channel.
    if (!buffer_.empty()) {
      std::size_t consumed = 0;
      const parse_status status = parse_hash_request(pending(), request, consumed, error);
      if (status == parse_status::complete) {
        taken_ = consumed;
        return stream_read::request;
      }
      if (status == parse_status::malformed) {
        return stream_read::failed;
      }
    }
    if (!buffer_.reserve_more(read_size)) {
      error = "out of memory";
      return stream_read::failed;
    }
    const ssize_t got = read_some(fd_, buffer_.end(), read_size);
    if (got < 0) {
      // The text is built in a member because error must remain valid after the return.
      std::snprintf(error_text_, sizeof error_text_, "read error: %s", std::strerror(errno));
      error = error_text_;
      return stream_read::failed;
    }
    if (got == 0) {
      // End of input is clean only with an empty buffer; leftover bytes are an unfinished request.
      if (buffer_.empty()) {
        return stream_read::ended;
      }
      error = "channel ended inside a request";
      return stream_read::failed;
    }
    buffer_.commit(static_cast<std::size_t>(got));
  }
}

}  // namespace kelvo
