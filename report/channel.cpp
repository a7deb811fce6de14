// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/channel.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/message.h"
#include "base/ownership.h"

namespace kelvo {
namespace {

inline constexpr std::size_t ack_size = 3;
inline constexpr std::uint64_t largest_descriptor = 0x7fffffff;  // INT_MAX on every host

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

int invalid_value() {
  write_fixed_message("KELVO_HASH_FDS environment variable is invalid.\n");
  return hash_fds_invalid;
}

// Waits with no time limit until fd is ready for events (or shows an error, which the next call
// on it reports). False when poll itself fails.
bool wait_until_ready(int fd, short events) {
  pollfd watch{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&watch, 1, -1);
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Writes all of data: after a short write the rest follows, a signal is no failure, and a
// non-blocking descriptor that is full is waited for. 0 when all is written, else the result of
// the write that failed.
ssize_t write_whole(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::write(fd, data, size);
    if (sent > 0) {
      data += sent;
      size -= static_cast<std::size_t>(sent);
    } else if (sent == 0 || (errno != EINTR && !(would_block() && wait_until_ready(fd, POLLOUT)))) {
      return sent;
    }
  }
  return 0;
}

// One read of at most size bytes, repeated after a signal and waited for on a non-blocking
// descriptor that holds nothing yet: the count read, 0 at the end of the stream, or -1.
ssize_t read_some(int fd, unsigned char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0 || (errno != EINTR && !(would_block() && wait_until_ready(fd, POLLIN)))) {
      return got;
    }
  }
}

}  // namespace

int get_hash_fds(std::int32_t& read_fd, std::int32_t& write_fd) {
  const char* value = std::getenv("KELVO_HASH_FDS");
  if (value == nullptr) {
    write_fixed_message("No KELVO_HASH_FDS environment\n");
    return hash_fds_invalid;
  }
  // A number ends at a colon by itself, so the value is read where it stands: the environment
  // is never modified and no copy is needed.
  const char* first = value + std::strspn(value, ":");
  if (*first == '\0' || !parse_descriptor(first, read_fd)) {
    return invalid_value();
  }
  const char* colon = std::strchr(first, ':');
  if (colon == nullptr || colon[1] == '\0' || !parse_descriptor(colon + 1, write_fd)) {
    return invalid_value();
  }
  return 0;
}

int send_hash_request(const char* package, const char* path, const char* digest, bool flag,
                      std::int32_t read_fd, std::int32_t write_fd) {
  const std::size_t name_parts = std::strlen(package) + std::strlen(path);
  const std::size_t request_size = name_parts + 76;
  const heap_text request = heap_alloc_text(request_size);
  if (!request) {
    write_fixed_message("Malloc failed\n");
    return -1;
  }
  const int length =
      std::snprintf(request.get(), request_size,
                    flag ? "hash: H 40 %s T %zu %s::%s%s\n" : "hash: H 40 %s F %zu %s::%s%s\n",
                    digest, name_parts + 2, package, "", path);
  if (length < 0 || static_cast<std::size_t>(length) >= request_size) {
    // Only a digest longer than a hex digest can get here; a cut line would be a wrong report.
    write_fixed_message("Malloc failed\n");
    return -1;
  }

  // A request that went out in part would leave the service reading the next one as its rest.
  const ssize_t written = write_whole(write_fd, request.get(), static_cast<std::size_t>(length));
  if (written != 0) {
    std::fprintf(stderr, "Write error (%d)\n", static_cast<int>(written));
    return -1;
  }

  unsigned char ack[ack_size];
  ssize_t got = read_some(read_fd, ack, ack_size);
  if (got < 0) {
    std::fprintf(stderr, "Read error (%d)\n", static_cast<int>(got));
    return -1;
  }
  auto received = static_cast<std::size_t>(got);
  while (received < ack_size) {
    got = read_some(read_fd, ack + received, ack_size - received);
    if (got <= 0) {
      std::fprintf(stderr, "Read error (%d)\n", static_cast<int>(got));
      return -1;
    }
    received += static_cast<std::size_t>(got);
  }
  return 0;
}

}  // namespace kelvo
