// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/channel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/descriptor_io.h"
#include "base/ownership.h"
#include "report/request_line.h"

namespace kelvo {
namespace {

inline constexpr std::size_t ack_size = 3;
inline constexpr std::uint64_t largest_descriptor = 0x7fffffff;  // INT_MAX on every host
inline constexpr std::uint64_t largest_timeout = 0x7fffffff;     // milliseconds, INT_MAX

// White space as strtoul skips it in the C locale, which the hook never leaves.
bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return static_cast<unsigned>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<unsigned>(c - 'a') + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<unsigned>(c - 'A') + 10;
  }
  return 16;
}

// Reads a descriptor number where strtoul with base 0 would (white space, "+", 0x for
// hexadecimal, a leading 0 for octal; whatever follows the digits is left alone), but only one
// that names a descriptor: no digits, a minus sign or a value above INT_MAX is refused, so that
// a mistyped value never sends requests to standard input or output. Parsed here rather than
// by strtoul, whose range is that of long: 32 bits on some hosts, 64 on others.
bool parse_descriptor(const char* text, std::int32_t& fd) {
  const char* at = text;
  while (is_c_space(*at)) {
    ++at;
  }
  if (*at == '-') {
    return false;
  }
  if (*at == '+') {
    ++at;
  }
  unsigned base = 10;
  if (*at == '0') {
    base = 8;
    if ((at[1] == 'x' || at[1] == 'X') && digit_value(at[2]) < 16) {
      base = 16;
      at += 2;
    }
  }
  const char* const digits = at;
  std::uint64_t value = 0;
  for (; digit_value(*at) < base; ++at) {
    value = value * base + digit_value(*at);
    if (value > largest_descriptor) {
      return false;
    }
  }
  if (at == digits) {
    return false;
  }
  fd = static_cast<std::int32_t>(value);
  return true;
}

hash_fds_status invalid_value(const message_sink& messages) {
  say(messages, "KELVO_HASH_FDS environment variable is invalid.\n");
  return hash_fds_invalid;
}

request_status send_on_channel(void* context, const char* package, const char* path,
                               const char* digest, bool flag, const message_sink& messages) {
  const auto& fds = *static_cast<const hash_fds*>(context);
  return send_hash_request(package, path, digest, flag, fds, messages);
}

request_status exchange(const char* package, const char* path, const char* digest, bool flag,
                        const hash_fds& fds, const message_sink& messages) {
  const std::size_t request_size = request_buffer_size(package, path);
  const heap_text request = heap_alloc_text(request_size);
  if (!request) {
    say(messages, "Malloc failed\n");
    return request_failed;
  }
  const int length = format_request_line(request.get(), request_size, package, path, digest, flag);
  if (length < 0) {
    // Only a digest longer than a hex digest can get here.
    say(messages, "Digest too long\n");
    return request_failed;
  }
  const bool limited = fds.timeout_ms != no_hash_timeout;
  // Taken once the request is ready: the limit is on the exchange, not on formatting it.
  const io_deadline deadline = limited ? deadline_after(fds.timeout_ms) : io_deadline{0};
  const auto size = static_cast<std::size_t>(length);
  // A request that went out in part would leave the service reading the next one as its rest.
  const ssize_t written = limited ? write_whole_until(fds.write_fd, request.get(), size, deadline)
                                  : write_whole(fds.write_fd, request.get(), size);
  if (written != 0) {
    // A closed channel, or one that took no request in time (the rest of it may still come
    // through): nothing more can go out on it.
    const bool closed = errno == EPIPE || errno == ETIMEDOUT;
    say_formatted(messages, "Write error (%d)\n", -1);
    return closed ? request_channel_closed : request_failed;
  }
  unsigned char ack[ack_size];
  const ssize_t got = limited ? read_up_to_until(fds.read_fd, ack, ack_size, deadline)
                              : read_up_to(fds.read_fd, ack, ack_size);
  if (got != static_cast<ssize_t>(ack_size)) {
    // -1: a read failed or the time ran out; 0: the stream ended before the whole
    // acknowledgement came. An acknowledgement that comes after its time would be taken for the
    // next request's: a channel that ran out of time is as closed as one that ended.
    const bool closed = got >= 0 || errno == ETIMEDOUT;
    say_formatted(messages, "Read error (%d)\n", got < 0 ? -1 : 0);
    return closed ? request_channel_closed : request_failed;
  }
  return request_acknowledged;
}

}  // namespace

hash_fds_status read_hash_fds(const char* value, std::int32_t& read_fd, std::int32_t& write_fd,
                              const message_sink& messages) {
  if (value == nullptr) {
    say(messages, "No KELVO_HASH_FDS environment\n");
    return hash_fds_invalid;
  }
  // A number ends at a colon by itself, so the value is read where it stands: the environment
  // is never modified and no copy is needed.
  const char* first = value + std::strspn(value, ":");
  if (*first == '\0' || !parse_descriptor(first, read_fd)) {
    return invalid_value(messages);
  }
  const char* colon = std::strchr(first, ':');
  if (colon == nullptr || colon[1] == '\0' || !parse_descriptor(colon + 1, write_fd)) {
    return invalid_value(messages);
  }
  return hash_fds_read;
}

request_status send_hash_request(const char* package, const char* path, const char* digest,
                                 bool flag, std::int32_t read_fd, std::int32_t write_fd,
                                 const message_sink& messages) {
  return exchange(package, path, digest, flag, hash_fds{read_fd, write_fd}, messages);
}

request_status send_hash_request(const char* package, const char* path, const char* digest,
                                 bool flag, const hash_fds& fds, const message_sink& messages) {
  return exchange(package, path, digest, flag, fds, messages);
}

std::int32_t read_hash_timeout(const char* value, const message_sink& messages) {
  if (value == nullptr) {
    return no_hash_timeout;
  }
  std::uint64_t milliseconds = 0;
  bool valid = *value != '\0';
  for (const char* at = value; valid && *at != '\0'; ++at) {
    valid = *at >= '0' && *at <= '9';
    milliseconds = milliseconds * 10 + static_cast<unsigned>(*at - '0');
    valid = valid && milliseconds <= largest_timeout;
  }
  if (!valid || milliseconds == 0) {
    say(messages, "KELVO_HASH_TIMEOUT environment variable is invalid; no time limit.\n");
    return no_hash_timeout;
  }
  return static_cast<std::int32_t>(milliseconds);
}

request_target channel_target(const hash_fds& fds) noexcept {
  return {send_on_channel, const_cast<hash_fds*>(&fds)};
}

}  // namespace kelvo
