#include "report/channel.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/message.h"
#include "base/ownership.h"

namespace kelvo {
namespace {

// strtoul with base 0, stored as its unsigned 32-bit value without a range test.
std::int32_t convert_fd(const char* token) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::strtoul(token, nullptr, 0)));
}

inline constexpr std::size_t ack_size = 3;

}  // namespace

int get_hash_fds(std::int32_t& read_fd, std::int32_t& write_fd) {
  const char* value = std::getenv("KELVO_HASH_FDS");
  if (value == nullptr) {
    write_fixed_message("No KELVO_HASH_FDS environment\n");
    return hash_fds_invalid;
  }
  // Conversion stops at a colon by itself, so the value is read where it stands: the
  // environment is never modified and no copy is needed.
  const char* first = value + std::strspn(value, ":");
  if (*first == '\0') {
    write_fixed_message("KELVO_HASH_FDS environment variable is invalid.\n");
    return hash_fds_invalid;
  }
  read_fd = convert_fd(first);
  const char* colon = std::strchr(first, ':');
  if (colon == nullptr || colon[1] == '\0') {
    write_fixed_message("KELVO_HASH_FDS environment variable is invalid.\n");
    return hash_fds_invalid;
  }
  write_fd = convert_fd(colon + 1);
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

  const ssize_t written = ::write(write_fd, request.get(), static_cast<std::size_t>(length));
  if (written < 0) {
    std::fprintf(stderr, "Write error (%d)\n", static_cast<int>(written));
    return -1;
  }

  unsigned char ack[ack_size];
  ssize_t got = ::read(read_fd, ack, ack_size);
  if (got < 0) {
    std::fprintf(stderr, "Read error (%d)\n", static_cast<int>(got));
    return -1;
  }
  auto received = static_cast<std::size_t>(got);
  while (received < ack_size) {
    got = ::read(read_fd, ack + received, ack_size - received);
    if (got <= 0) {
      std::fprintf(stderr, "Read error (%d)\n", static_cast<int>(got));
      return -1;
    }
    received += static_cast<std::size_t>(got);
  }
  return 0;
}

}  // namespace kelvo
