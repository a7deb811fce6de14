// SPDX-License-Identifier: GPL-2.0-or-later
#include "front_end.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/descriptor_io.h"
#include "base/output_stream.h"

namespace kelvo {

void say_wrong_usage(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, what.c_str(),
               program);
}

void say_output_lost(const char* program, int error) {
  std::fprintf(stderr, "%s: cannot write standard output: %s\n", program, std::strerror(error));
}

bool close_standard_output(const char* program, int earlier_error) {
  if (const int error = close_output_stream(stdout, earlier_error); error != 0) {
    say_output_lost(program, error);
    return false;
  }
  return true;
}

bool show_help(const char* program, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return close_standard_output(program);
}

bool show_version(const char* program) {
  std::printf("%s %s\n", program, KELVO_VERSION);
  return close_standard_output(program);
}

void exit_out_of_memory(const char* program, int status, bool after_progress) noexcept {
  constexpr char words[] = ": out of memory\n";
  char message[256];
  std::size_t length = 0;
  if (after_progress && ::isatty(STDERR_FILENO) == 1) {
    message[length++] = '\n';
  }
  const std::size_t name = std::min(std::strlen(program), sizeof message - sizeof words - 1);
  // One message, not a string: no terminator.
  const char* const end =
      std::copy_n(words, sizeof words - 1, std::copy_n(program, name, message + length));
  (void)write_whole(STDERR_FILENO, message, static_cast<std::size_t>(end - message));
  ::_exit(status);
}

namespace {

// The long options that an argument "--NAME[=VALUE]" can stand for: the exact one, else every
// one that NAME begins.
std::vector<const option*> long_options_named(const option* long_options, const char* argument) {
  const std::string name(argument + 2, std::strcspn(argument + 2, "="));
  std::vector<const option*> found;
  for (const option* known = long_options; known->name != nullptr; ++known) {
    if (name == known->name) {
      return {known};
    }
    if (std::strncmp(known->name, name.c_str(), name.size()) == 0) {
      found.push_back(known);
    }
  }
  return found;
}

std::string short_option_fault(int code) {
  return std::string("unknown option -") + static_cast<char>(code);
}

}  // namespace

std::string fault_by_name(const option* long_options, const refused_option& refused) {
  const char* const argument = refused.word;
  if (std::strncmp(argument, "--", 2) != 0) {
    return short_option_fault(refused.code);
  }
  const std::vector<const option*> named = long_options_named(long_options, argument);
  if (named.size() == 1) {
    return "option --" + std::string(named[0]->name) +
           (refused.value_missing ? " needs a value" : " takes no value");
  }
  if (named.size() > 1) {
    std::string fault =
        "ambiguous option " + std::string(argument, std::strcspn(argument, "=")) + " (";
    for (const option* candidate : named) {
      fault += (candidate == named.front() ? "--" : ", --") + std::string(candidate->name);
    }
    return fault + ")";
  }
  return std::string("unknown option ") + argument;
}

std::string fault_by_code(const option* long_options, const refused_option& refused) {
  for (const option* known = long_options; known->name != nullptr; ++known) {
    if (known->val == refused.code && refused.code != 0) {
      const std::string name = std::string("--") + known->name;
      return known->has_arg == no_argument ? "option " + name + " takes no value"
                                           : "option " + name + " needs a value";
    }
  }
  const std::string word = refused.word;
  if (word.rfind("--", 0) == 0) {
    return "unknown option " + word.substr(0, word.find('='));
  }
  return short_option_fault(refused.code);
}

std::string fault_as_given(const refused_option& refused) {
  if (refused.value_missing) {
    return std::string("option ") + refused.word + " needs a value";
  }
  if (refused.code != 0) {
    return short_option_fault(refused.code);
  }
  return std::string("unknown option ") + refused.word;
}

std::string quoted_path(const std::string& path) {
  const bool plain = std::none_of(path.begin(), path.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (plain) {
    return path;
  }
  std::string quoted = "\"";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", byte);
      quoted += octal;
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

std::string quoted_excerpt(std::string_view text) {
  constexpr std::size_t max_shown = 160;
  std::string shown = "\"";
  for (std::size_t i = 0; i < text.size() && i < max_shown; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      shown += "\\n";
      break;
    }
    if (byte == '"' || byte == '\\') {
      shown += '\\';
      shown += static_cast<char>(byte);
    } else if (byte < 0x20 || byte >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    } else {
      shown += static_cast<char>(byte);
    }
  }
  return shown + "\"";
}

bool parse_decimal(const char* text, std::uint64_t limit, std::uint64_t& number) {
  const char* const end = text + std::strlen(text);
  std::uint64_t value = 0;
  const auto [stop, error] = std::from_chars(text, end, value);
  if (text == end || error != std::errc() || stop != end || value > limit) {
    return false;
  }
  number = value;
  return true;
}

int connect_unix_socket(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  if (length >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path, length + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  int connected = 0;
  do {
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected < 0 && errno == EINTR);
  if (connected < 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace kelvo
