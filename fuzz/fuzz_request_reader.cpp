// SPDX-License-Identifier: GPL-2.0-or-later
// The hash service's request reader over arbitrary bytes, and the report channel's writer
// against it:
// - parse_hash_request agrees with a recognizer of the request grammar written here on which
//   inputs begin with a whole request and on its fields; a complete request is its fields
//   written back byte for byte; every proper prefix of it is incomplete (the reader never
//   decides on bytes it has not seen), and a malformed input stays malformed however it goes on;
// - request_stream, reading the same bytes from a descriptor in 4096-byte reads, yields the
//   requests that repeated parsing yields, then ends as the rest of the bytes say; and so it does
//   when the bytes come as records of a socket, the first 128 in records of 1 to 16 bytes
//   (sizes taken from the input), so that a read may end after any byte of a request;
// - a request that send_hash_request writes for a package, path and digest (at most 40
//   characters, no space or newline) taken from the input is exactly the documented line and
//   parses back to exactly those fields, sent over non-blocking descriptors and a one-page
//   request pipe that a peer thread drains, so that a long request goes out in parts.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "report/channel.h"
#include "report/environment_entry_points.h"
#include "report/request_line.h"

namespace {

using kelvo::hash_request;
using kelvo::parse_status;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

struct recognized {
  bool whole = false;  // data begins with a well-formed request
  std::string digest;
  char flag = 0;
  std::string object_name;
  std::size_t size = 0;
};

// The request grammar, read from its description: "hash: H 40 ", a digest of at most 40
// characters ended by a space, T or F and a space, the object name's length in decimal without
// a leading zero (at most the reader's limit), a space, that many bytes holding "::", a newline.
recognized recognize(std::string_view data) {
  recognized r;
  constexpr std::string_view prefix = "hash: H 40 ";
  if (data.substr(0, prefix.size()) != prefix) {
    return r;
  }
  std::size_t at = prefix.size();
  std::size_t digest_end = at;
  while (digest_end < data.size() && data[digest_end] != ' ' && data[digest_end] != '\n') {
    ++digest_end;
  }
  if (digest_end >= data.size() || data[digest_end] != ' ' || digest_end - at > 40) {
    return r;
  }
  r.digest = data.substr(at, digest_end - at);
  at = digest_end + 1;
  if (at + 2 > data.size() || (data[at] != 'T' && data[at] != 'F') || data[at + 1] != ' ') {
    return r;
  }
  r.flag = data[at];
  at += 2;
  const std::size_t digits = at;
  while (at < data.size() && data[at] >= '0' && data[at] <= '9') {
    ++at;
  }
  if (at == digits || at - digits > 10 || data[digits] == '0' || at >= data.size() ||
      data[at] != ' ') {
    return r;
  }
  const std::uint64_t length = std::stoull(std::string(data.substr(digits, at - digits)));
  if (length > kelvo::max_object_name) {
    return r;
  }
  ++at;
  if (data.size() < at + length + 1 || data[at + length] != '\n') {
    return r;
  }
  r.object_name = data.substr(at, length);
  if (r.object_name.find("::") == std::string::npos) {
    return r;
  }
  r.size = at + length + 1;
  r.whole = true;
  return r;
}

std::string written_back(const hash_request& request) {
  return "hash: H 40 " + std::string(request.digest) + " " + request.flag + " " +
         std::to_string(request.object_name.size()) + " " + std::string(request.object_name) + "\n";
}

parse_status parse(std::string_view data, hash_request& request, std::size_t& consumed) {
  const char* error = "";
  consumed = 0;
  const parse_status status = kelvo::parse_hash_request(data, request, consumed, error);
  check(status != parse_status::malformed || *error != '\0');
  return status;
}

parse_status status_of(std::string_view data) {
  hash_request request;
  std::size_t consumed = 0;
  return parse(data, request, consumed);
}

// Prefix lengths to try below limit: all of them for short requests, a spread for long ones.
std::vector<std::size_t> prefix_lengths(std::size_t limit) {
  std::vector<std::size_t> lengths;
  const std::size_t step = limit <= 256 ? 1 : limit / 128;
  for (std::size_t length = 0; length < limit; length += step) {
    lengths.push_back(length);
  }
  if (limit > 0) {
    lengths.push_back(limit - 1);
  }
  return lengths;
}

void check_one_parse(std::string_view data) {
  hash_request request;
  std::size_t consumed = 0;
  const parse_status status = parse(data, request, consumed);
  const recognized expected = recognize(data);
  check((status == parse_status::complete) == expected.whole);

  if (status == parse_status::complete) {
    check(consumed == expected.size && consumed <= data.size());
    check(request.digest == expected.digest && request.flag == expected.flag &&
          request.object_name == expected.object_name);
    check(request.line == data.substr(0, consumed));
    check(written_back(request) == request.line);
    for (const std::size_t length : prefix_lengths(consumed)) {
      check(status_of(data.substr(0, length)) == parse_status::incomplete);
    }
  } else if (status == parse_status::malformed) {
    check(status_of(std::string(data) + std::string(data)) == parse_status::malformed);
    check(status_of(std::string(data) + "\n") == parse_status::malformed);
  } else {
    for (const std::size_t length : prefix_lengths(data.size())) {
      check(status_of(data.substr(0, length)) == parse_status::incomplete);
    }
  }
}

int memory_file_with(std::string_view data) {
  const int fd = ::memfd_create("kelvo-fuzz-requests", MFD_CLOEXEC);
  check(fd >= 0);
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t sent = ::write(fd, data.data() + written, data.size() - written);
    check(sent > 0);
    written += static_cast<std::size_t>(sent);
  }
  check(::lseek(fd, 0, SEEK_SET) == 0);
  return fd;
}

// The requests that repeated parsing of data yields, and how a stream of it must end: ended when
// they take it all, failed when something is left.
struct parsed_stream {
  std::vector<std::string> lines;
  kelvo::stream_read end;
};

parsed_stream parse_repeatedly(std::string_view data) {
  parsed_stream parsed{{}, kelvo::stream_read::ended};
  std::size_t at = 0;
  while (at < data.size()) {
    hash_request request;
    std::size_t consumed = 0;
    if (parse(data.substr(at), request, consumed) != parse_status::complete) {
      parsed.end = kelvo::stream_read::failed;
      break;
    }
    parsed.lines.emplace_back(request.line);
    at += consumed;
  }
  return parsed;
}

void check_stream_from(int fd, const parsed_stream& expected) {
  kelvo::request_stream stream(fd);
  std::size_t index = 0;
  for (;;) {
    hash_request request;
    const char* error = "";
    const kelvo::stream_read got = stream.next(request, error);
    if (got != kelvo::stream_read::request) {
      check(got == expected.end && index == expected.lines.size());
      check(got == kelvo::stream_read::ended || *error != '\0');
      break;
    }
    check(index < expected.lines.size() && request.line == expected.lines[index]);
    ++index;
  }
}

void check_stream(std::string_view data) {
  const int fd = memory_file_with(data);
  check_stream_from(fd, parse_repeatedly(data));
  ::close(fd);
}

// The same bytes as records of a sequenced-packet socket, which a read returns one at a time,
// as a pipe returns each write that a slow writer makes: the first 128 bytes (a request and
// more) in records of 1 to 16 bytes, the rest in records of at most the reader's 4096. All of
// them wait in the socket's buffer at once, so no second thread is needed.
void check_stream_in_pieces(std::string_view data) {
  constexpr std::size_t cut_up = 128;
  constexpr std::size_t largest_record = 4096;
  if (data.size() > (std::size_t{1} << 15)) {
    return;  // more records than the socket's buffer holds
  }
  int ends[2];
  check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0);
  const int buffer_size = 1 << 20;  // the kernel's limit applies
  ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t piece =
        at >= cut_up ? std::min(data.size() - at, largest_record)
                     : std::min<std::size_t>(data.size() - at,
                                             1 + static_cast<unsigned char>(data[at]) % 16);
    check(::send(ends[1], data.data() + at, piece, MSG_DONTWAIT) == static_cast<ssize_t>(piece));
    at += piece;
  }
  check(::shutdown(ends[1], SHUT_WR) == 0);
  check_stream_from(ends[0], parse_repeatedly(data));
  ::close(ends[0]);
  ::close(ends[1]);
}

// Package, path and digest from the input: the first byte chooses the flag and the digest's
// length, the digest's bytes follow (spaces, newlines and NULs made letters), then the package
// up to a NUL and the path up to the next.
void check_round_trip(std::string_view data) {
  if (data.empty() || data.size() > (1U << 19)) {
    return;
  }
  const bool flag = (static_cast<unsigned char>(data[0]) & 1U) != 0;
  const std::size_t digest_length = (static_cast<unsigned char>(data[0]) >> 1U) % 41;
  std::string_view rest = data.substr(1);
  std::string digest(rest.substr(0, digest_length));
  for (char& c : digest) {
    if (c == ' ' || c == '\n' || c == '\0') {
      c = 'a';
    }
  }
  rest.remove_prefix(digest.size());
  const std::string package(rest.substr(0, rest.find('\0')));
  rest.remove_prefix(std::min(rest.size(), package.size() + 1));
  const std::string path(rest.substr(0, rest.find('\0')));

  const std::string name = package + "::" + path;
  const std::string expected = "hash: H 40 " + digest + (flag ? " T " : " F ") +
                               std::to_string(name.size()) + " " + name + "\n";

  // The hook's ends non-blocking and the request pipe one page: a request longer than that goes
  // out in parts while a peer thread reads, and its acknowledgement is waited for; a shorter
  // one finds its acknowledgement waiting.
  constexpr std::size_t pipe_size = 4096;
  int requests[2];
  int acks[2];
  check(::pipe2(requests, O_CLOEXEC) == 0 && ::pipe2(acks, O_CLOEXEC) == 0);
  check(::fcntl(requests[1], F_SETPIPE_SZ, static_cast<int>(pipe_size)) >= 0);
  check(::fcntl(requests[1], F_SETFL, O_NONBLOCK) == 0 &&
        ::fcntl(acks[0], F_SETFL, O_NONBLOCK) == 0);
  std::string bytes;
  const auto serve = [&bytes, &expected, request_end = requests[0], ack_end = acks[1]] {
    char chunk[4096];
    while (bytes.size() < expected.size()) {
      const ssize_t got = ::read(request_end, chunk, sizeof chunk);
      check(got > 0);
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
    check(::write(ack_end, "ACK", 3) == 3);
  };
  std::thread peer;
  if (expected.size() > pipe_size) {
    peer = std::thread(serve);
  } else {
    check(::write(acks[1], "ACK", 3) == 3);
  }
  const int result = kelvo::send_hash_request(package.c_str(), path.c_str(), digest.c_str(), flag,
                                              acks[0], requests[1]);
  if (peer.joinable()) {
    peer.join();
  } else {
    bytes.resize(expected.size() + 1);
    const ssize_t got = ::read(requests[0], bytes.data(), bytes.size());
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  for (const int fd : {requests[0], requests[1], acks[0], acks[1]}) {
    ::close(fd);
  }
  check(result == 0 && bytes == expected);

  hash_request request;
  std::size_t consumed = 0;
  check(parse(bytes, request, consumed) == parse_status::complete);
  check(consumed == bytes.size() && request.digest == digest &&
        request.flag == (flag ? 'T' : 'F') && request.object_name == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_one_parse(bytes);
  check_stream(bytes);
  check_stream_in_pieces(bytes);
  check_round_trip(bytes);
  return 0;
}
