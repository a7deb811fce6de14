// SPDX-License-Identifier: GPL-2.0-or-later
// Arbitrary KELVO_HASH_FDS values (the input up to its first NUL, which an environment value
// cannot hold) through get_hash_fds, checked against a reading of the documented rules written
// here independently: leading colons skipped, the first token up to the next colon, the second
// token all that follows that colon, each converted as strtoul does with base 0; a token whose
// conversion finds no digits, has a minus sign or exceeds INT_MAX makes the value invalid. An
// empty input also checks the variable being unset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz/stderr_capture.h"
#include "report/channel.h"
#include "report/environment_entry_points.h"

namespace {

constexpr char variable[] = "KELVO_HASH_FDS";
constexpr char invalid_message[] = "KELVO_HASH_FDS environment variable is invalid.\n";
constexpr char missing_message[] = "No KELVO_HASH_FDS environment\n";

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return static_cast<unsigned>(c - '0');
  }
  if (c >= 'a' && c <= 'z') {
    return static_cast<unsigned>(c - 'a') + 10;
  }
  if (c >= 'A' && c <= 'Z') {
    return static_cast<unsigned>(c - 'A') + 10;
  }
  return 99;
}

// strtoul with base 0 by the C standard's description: white space, a sign, a 0x/0X prefix only
// when a hexadecimal digit follows it, a leading 0 for octal. None when it finds no digits, when
// the sign is a minus, or when the value is above INT_MAX (an overflow of any width included).
std::optional<std::int32_t> convert_descriptor(const std::string& token) {
  std::size_t at = 0;
  while (at < token.size() && is_c_space(token[at])) {
    ++at;
  }
  if (at < token.size() && (token[at] == '+' || token[at] == '-')) {
    if (token[at] == '-') {
      return std::nullopt;
    }
    ++at;
  }
  unsigned base = 10;
  if (at < token.size() && token[at] == '0') {
    base = 8;
    if (at + 2 < token.size() && (token[at + 1] == 'x' || token[at + 1] == 'X') &&
        digit_value(token[at + 2]) < 16) {
      base = 16;
      at += 2;
    }
  }
  const std::size_t digits = at;
  std::uint64_t value = 0;
  bool too_large = false;
  for (; at < token.size() && digit_value(token[at]) < base; ++at) {
    value = value * base + digit_value(token[at]);
    too_large = too_large || value > 2147483647U;
    value = too_large ? 0 : value;
  }
  if (at == digits || too_large) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

struct expected_fds {
  std::int32_t read_fd;
  std::int32_t write_fd;
};

// None when the value lacks either number or either names no descriptor.
std::optional<expected_fds> read_documented_rules(const std::string& value) {
  const std::size_t first = value.find_first_not_of(':');
  if (first == std::string::npos) {
    return std::nullopt;
  }
  const std::size_t colon = value.find(':', first);
  if (colon == std::string::npos || colon + 1 == value.size()) {
    return std::nullopt;
  }
  const std::optional<std::int32_t> read_fd =
      convert_descriptor(value.substr(first, colon - first));
  const std::optional<std::int32_t> write_fd = convert_descriptor(value.substr(colon + 1));
  if (!read_fd || !write_fd) {
    return std::nullopt;
  }
  return expected_fds{*read_fd, *write_fd};
}

void check_unset() {
  ::unsetenv(variable);
  std::int32_t read_fd = 7;
  std::int32_t write_fd = 7;
  kelvo::fuzz::stderr_capture capture;
  const int result = kelvo::get_hash_fds(read_fd, write_fd);
  if (result != kelvo::hash_fds_invalid || capture.text() != missing_message) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  value.resize(value.find('\0') == std::string::npos ? size : value.find('\0'));
  if (size == 0) {
    check_unset();
  }
  // putenv with buffers of its own: setenv keeps a copy of every value ever set, which millions
  // of inputs would pile up. Two buffers, so that the entry never points at a released one.
  static std::string entries[2];
  static int next_entry = 0;
  std::string& entry = entries[next_entry];
  next_entry = 1 - next_entry;
  entry = std::string(variable) + "=" + value;
  if (::putenv(entry.data()) != 0) {
    return 0;
  }

  std::int32_t read_fd = -100;
  std::int32_t write_fd = -100;
  kelvo::fuzz::stderr_capture capture;
  const int result = kelvo::get_hash_fds(read_fd, write_fd);
  const std::string messages = capture.text();

  const std::optional<expected_fds> expected = read_documented_rules(value);
  if (expected) {
    if (result != 0 || !messages.empty() || read_fd != expected->read_fd ||
        write_fd != expected->write_fd) {
      std::abort();
    }
  } else if (result != kelvo::hash_fds_invalid || messages != invalid_message) {
    std::abort();
  }
  // The value is read where it stands: the environment is never changed.
  const char* after = std::getenv(variable);
  if (after == nullptr || value != after) {
    std::abort();
  }
  return 0;
}
