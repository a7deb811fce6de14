// kelvo-hash-peer: the reference hash service. Runs a command with the two descriptors of the
// report channel, prints every hash request it reads and acknowledges each with 3 bytes, or with
// the faults a real service may show.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "tools/common/request_reader.h"

namespace {

constexpr int usage_status = 64;
constexpr int malformed_status = 65;
constexpr int system_failure_status = 71;
constexpr int output_failure_status = 74;
constexpr int cannot_run_status = 126;
constexpr int not_found_status = 127;

constexpr std::size_t max_extra_ack_bytes = 65536;
// 2^40, or what a 32-bit host's size_t holds.
constexpr std::uint64_t wanted_max_close_after = std::uint64_t{1} << 40;
constexpr std::size_t max_close_after =
    wanted_max_close_after < SIZE_MAX ? static_cast<std::size_t>(wanted_max_close_after) : SIZE_MAX;

constexpr char usage_text[] =
    "Usage: kelvo-hash-peer [OPTION...] [--] COMMAND [ARG...]\n"
    "\n"
    "Runs COMMAND as the hash service's client: with KELVO_HASH_FDS=\"R:W\", where R is\n"
    "COMMAND's read end of the acknowledgement pipe and W its write end of the request pipe.\n"
    "Reads each hash request, \"hash: H 40 DIGEST T|F LENGTH NAME\\n\" with NAME taken by its\n"
    "LENGTH, prints it on standard output exactly as received (one line per request, unless a\n"
    "NAME holds a newline) and acknowledges it with the 3 bytes \"ACK\". Standard output\n"
    "carries nothing else: COMMAND's own standard output goes to standard error. The first\n"
    "malformed request is reported on standard error and ends the channel. The channel ends\n"
    "when every process that holds COMMAND's ends has closed them.\n"
    "\n"
    "Options:\n"
    "  --ack-byte-by-byte   write each acknowledgement one byte at a time, waiting after\n"
    "                       each byte until COMMAND has read from the channel\n"
    "  --close-after N      acknowledge the first N requests; when request N+1 arrives, print\n"
    "                       it and close both pipes without acknowledging it (N=0: close on\n"
    "                       the first request)\n"
    "  --extra-ack-bytes N  after each acknowledgement, write N more bytes (\"+\"), which a\n"
    "                       correct client leaves unread (N at most 65536)\n"
    "  --ignore-sigpipe     run COMMAND with SIGPIPE ignored, so that writing to a closed\n"
    "                       channel fails instead of ending it (by default COMMAND runs with\n"
    "                       SIGPIPE at its default action)\n"
    "  --help               show this text\n"
    "\n"
    "Exit status: COMMAND's, or 128 + the signal number when a signal ended it. When COMMAND\n"
    "exited 0: 65 if a request was malformed or cut short by the end of the channel, 74 if\n"
    "standard output could not be written. 64 on wrong usage, 71 when the pipes or the\n"
    "process cannot be made, 126 when COMMAND cannot be run, 127 when it is not found.\n";

struct options {
  bool ack_byte_by_byte = false;
  std::optional<std::size_t> close_after;
  std::size_t extra_ack_bytes = 0;
  bool ignore_sigpipe = false;
  bool help = false;
  char** command = nullptr;
};

struct serve_outcome {
  bool malformed = false;
  bool output_failed = false;
};

int wrong_usage(const char* why, const char* what) {
  std::fprintf(stderr, "kelvo-hash-peer: %s%s\n\n", why, what);
  std::fputs(usage_text, stderr);
  return usage_status;
}

// A decimal count with no sign, at most limit.
bool parse_count(const char* text, std::size_t limit, std::size_t& count) {
  if (*text == '\0') {
    return false;
  }
  std::size_t value = 0;
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') {
      return false;
    }
    value = value * 10 + static_cast<std::size_t>(*at - '0');
    if (value > limit) {
      return false;
    }
  }
  count = value;
  return true;
}

// The value of an option given as "--name VALUE" or "--name=VALUE"; null when it is missing.
const char* option_value(std::string_view name, int argc, char** argv, int& i) {
  const std::string_view arg = argv[i];
  if (arg.size() > name.size() && arg[name.size()] == '=') {
    return argv[i] + name.size() + 1;
  }
  if (i + 1 >= argc) {
    return nullptr;
  }
  return argv[++i];
}

// Fills opts from the arguments; 0, or the wrong-usage status after its message.
int parse_arguments(int argc, char** argv, options& opts) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::string_view name = arg.substr(0, arg.find('='));
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.empty() || arg[0] != '-') {
      break;
    }
    if (arg == "--help") {
      opts.help = true;
    } else if (arg == "--ack-byte-by-byte") {
      opts.ack_byte_by_byte = true;
    } else if (arg == "--ignore-sigpipe") {
      opts.ignore_sigpipe = true;
    } else if (name == "--close-after" || name == "--extra-ack-bytes") {
      const char* value = option_value(name, argc, argv, i);
      std::size_t count = 0;
      const std::size_t limit = name == "--close-after" ? max_close_after : max_extra_ack_bytes;
      if (value == nullptr || !parse_count(value, limit, count)) {
        return wrong_usage("a count is missing or invalid after ", std::string(name).c_str());
      }
      if (name == "--close-after") {
        opts.close_after = count;
      } else {
        opts.extra_ack_bytes = count;
      }
    } else {
      return wrong_usage("unknown option ", argv[i]);
    }
  }
  if (opts.help) {
    return 0;
  }
  if (i >= argc) {
    return wrong_usage("no COMMAND given", "");
  }
  opts.command = argv + i;
  return 0;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::write(fd, data, size);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// A pipe whose ends are close-on-exec and above the standard streams, so that neither can be
// taken for one of them in the child.
bool make_pipe(int (&ends)[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return false;
  }
  for (int& end : ends) {
    if (end <= STDERR_FILENO) {
      const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      ::close(end);
      end = moved;
      if (moved < 0) {
        return false;
      }
    }
  }
  return true;
}

// Waits until the client has read from the acknowledgement pipe since unread_before bytes were
// waiting there (true), or has closed its end without doing so (false).
bool wait_for_read(int ack_fd, int unread_before) {
  for (bool reader_gone = false;;) {
    int unread = 0;
    if (::ioctl(ack_fd, FIONREAD, &unread) != 0) {
      return false;
    }
    if (unread <= unread_before) {
      return true;
    }
    if (reader_gone) {
      errno = EPIPE;
      return false;
    }
    // No event is asked for: poll reports only POLLERR, which a pipe shows when its reader is gone.
    pollfd watch{ack_fd, 0, 0};
    const int ready = ::poll(&watch, 1, 1);
    if (ready < 0 && errno != EINTR) {
      return false;
    }
    reader_gone = ready > 0 && (watch.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
}

// The 3 bytes, then any surplus; at once, or one byte at a time with the surplus in one write.
bool acknowledge(int ack_fd, const std::string& ack, const options& opts) {
  if (!opts.ack_byte_by_byte) {
    return write_all(ack_fd, ack.data(), ack.size());
  }
  for (std::size_t i = 0; i < 3; ++i) {
    int unread_before = 0;
    if (::ioctl(ack_fd, FIONREAD, &unread_before) != 0 || !write_all(ack_fd, &ack[i], 1) ||
        !wait_for_read(ack_fd, unread_before)) {
      return false;
    }
  }
  return ack.size() == 3 || write_all(ack_fd, ack.data() + 3, ack.size() - 3);
}

// The start of text up to its first newline, printable, for a message.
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

// Reads, prints and acknowledges requests until the channel ends, a request is malformed, or
// --close-after closes it.
serve_outcome serve(int request_fd, int ack_fd, const options& opts) {
  serve_outcome outcome;
  kelvo::request_stream stream(request_fd);
  const std::string ack = "ACK" + std::string(opts.extra_ack_bytes, '+');
  bool acks_broken = false;
  for (std::size_t count = 1;; ++count) {
    kelvo::hash_request request;
    std::string error;
    const int got = stream.next(request, error);
    if (got == 0) {
      break;
    }
    if (got < 0) {
      std::fprintf(stderr, "kelvo-hash-peer: request %zu is malformed (%s): %s\n", count,
                   error.c_str(), quoted_excerpt(stream.pending()).c_str());
      outcome.malformed = true;
      break;
    }
    if (!write_all(STDOUT_FILENO, request.line.data(), request.line.size()) &&
        !outcome.output_failed) {
      std::fprintf(stderr, "kelvo-hash-peer: cannot write standard output: %s\n",
                   std::strerror(errno));
      outcome.output_failed = true;
    }
    if (opts.close_after && count > *opts.close_after) {
      break;
    }
    if (!acks_broken && !acknowledge(ack_fd, ack, opts)) {
      std::fprintf(stderr, "kelvo-hash-peer: cannot acknowledge request %zu: %s\n", count,
                   std::strerror(errno));
      acks_broken = true;
    }
  }
  return outcome;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "kelvo-hash-peer: waiting for COMMAND: %s\n", std::strerror(errno));
      return system_failure_status;
    }
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

[[noreturn]] void run_command(const options& opts, int read_end, int write_end) {
  // COMMAND's standard output must not mix with the requests.
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0 && null_fd != STDOUT_FILENO) {
      ::dup2(null_fd, STDOUT_FILENO);
      ::close(null_fd);
    }
  }
  ::fcntl(read_end, F_SETFD, 0);
  ::fcntl(write_end, F_SETFD, 0);
  const std::string fds = std::to_string(read_end) + ":" + std::to_string(write_end);
  ::setenv("KELVO_HASH_FDS", fds.c_str(), 1);
  std::signal(SIGPIPE, opts.ignore_sigpipe ? SIG_IGN : SIG_DFL);
  ::execvp(opts.command[0], opts.command);
  const int error = errno;
  std::fprintf(stderr, "kelvo-hash-peer: cannot run %s: %s\n", opts.command[0],
               std::strerror(error));
  ::_exit(error == ENOENT ? not_found_status : cannot_run_status);
}

}  // namespace

int main(int argc, char** argv) {
  options opts;
  if (const int usage = parse_arguments(argc, argv, opts); usage != 0) {
    return usage;
  }
  if (opts.help) {
    std::fputs(usage_text, stdout);
    return std::fflush(stdout) == 0 ? 0 : output_failure_status;
  }

  // A client that goes away must show up as a failed write here, not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  int requests[2];
  int acks[2];
  if (!make_pipe(requests) || !make_pipe(acks)) {
    std::fprintf(stderr, "kelvo-hash-peer: cannot make the channel's pipes: %s\n",
                 std::strerror(errno));
    return system_failure_status;
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "kelvo-hash-peer: cannot start COMMAND: %s\n", std::strerror(errno));
    return system_failure_status;
  }
  if (child == 0) {
    run_command(opts, acks[0], requests[1]);
  }
  ::close(acks[0]);
  ::close(requests[1]);

  const serve_outcome outcome = serve(requests[0], acks[1], opts);
  ::close(requests[0]);
  ::close(acks[1]);

  const int status = wait_for(child);
  if (status != 0) {
    return status;
  }
  if (outcome.malformed) {
    return malformed_status;
  }
  return outcome.output_failed ? output_failure_status : 0;
}
