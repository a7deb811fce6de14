// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-hash-peer: the reference hash service. Runs a command with the two descriptors of the
// report channel, prints every hash request it reads and acknowledges each with 3 bytes, or with
// the faults a real service may show.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/descriptor_io.h"
#include "base/output_stream.h"
#include "front_end.h"
#include "report/request_line.h"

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
    "LENGTH, acknowledges it at once with the 3 bytes \"ACK\" and prints it on standard output\n"
    "exactly as received (one line per request, unless a NAME holds a newline), but for a\n"
    "DIGEST that holds a control byte, which is shown in double quotes with C escapes\n"
    "(\"\\033[2J\"). Standard output carries nothing else: COMMAND's own standard output\n"
    "goes to standard error. The first malformed request is reported on standard error and\n"
    "ends the channel. The channel ends when every process that holds COMMAND's ends has\n"
    "closed them.\n"
    "\n"
    "Options:\n"
    "  --ack-byte-by-byte   write each acknowledgement one byte at a time, each byte held back\n"
    "                       until COMMAND has read everything written before it\n"
    "  --close-after N      acknowledge the first N requests; when request N+1 arrives, print\n"
    "                       it and close both pipes without acknowledging it (N=0: close on\n"
    "                       the first request)\n"
    "  --extra-ack-bytes N  after each acknowledgement, write N more bytes (\"+\"), which a\n"
    "                       correct client leaves unread (N at most 65536)\n"
    "  --ignore-sigpipe     run COMMAND with SIGPIPE ignored, so that writing to a closed\n"
    "                       channel fails instead of ending it (by default COMMAND runs with\n"
    "                       SIGPIPE at its default action)\n"
    "  -h, --help           show this text\n"
    "  --version            show the version\n"
    "\n"
    "Options end at the first argument that is not one, or after \"--\".\n"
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
  bool version = false;
  char** command = nullptr;
};

struct serve_outcome {
  bool malformed = false;
  bool output_failed = false;
};

constexpr char program[] = "kelvo-hash-peer";

int wrong_usage(const std::string& what) {
  kelvo::say_wrong_usage(program, what);
  return usage_status;
}

enum option_id : int {
  close_after_option = 256,
  extra_ack_bytes_option,
  ack_byte_by_byte_option,
  ignore_sigpipe_option,
  version_option
};

constexpr option long_options[] = {
    {"ack-byte-by-byte", no_argument, nullptr, ack_byte_by_byte_option},
    {"close-after", required_argument, nullptr, close_after_option},
    {"extra-ack-bytes", required_argument, nullptr, extra_ack_bytes_option},
    {"ignore-sigpipe", no_argument, nullptr, ignore_sigpipe_option},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

// Fills opts from the arguments; 0, or the wrong-usage status after its message. Options stop
// at the first argument that is not one ("+"), so that COMMAND's own options stay COMMAND's.
int parse_arguments(int argc, char** argv, options& opts) {
  opterr = 0;
  for (;;) {
    const int previous = optind;
    const int code = getopt_long(argc, argv, "+:h", long_options, nullptr);
    if (code == -1) {
      break;
    }
    // The word getopt_long looked at: where it stood before, or its value's when separate.
    const char* const word = argv[std::min(previous, argc - 1)];
    std::uint64_t count = 0;
    switch (code) {
      case 'h':
        opts.help = true;
        break;
      case version_option:
        opts.version = true;
        break;
      case ack_byte_by_byte_option:
        opts.ack_byte_by_byte = true;
        break;
      case ignore_sigpipe_option:
        opts.ignore_sigpipe = true;
        break;
      case close_after_option:
        if (!kelvo::parse_decimal(optarg, max_close_after, count)) {
          return wrong_usage("--close-after takes a count of requests, not '" +
                             std::string(optarg) + "'");
        }
        opts.close_after = static_cast<std::size_t>(count);
        break;
      case extra_ack_bytes_option:
        if (!kelvo::parse_decimal(optarg, max_extra_ack_bytes, count)) {
          return wrong_usage("--extra-ack-bytes takes a count from 0 to 65536, not '" +
                             std::string(optarg) + "'");
        }
        opts.extra_ack_bytes = static_cast<std::size_t>(count);
        break;
      default:
        return wrong_usage(kelvo::fault_by_code(long_options, {word, optopt, code == ':'}));
    }
  }
  if (opts.help || opts.version) {
    return 0;
  }
  if (optind >= argc) {
    return wrong_usage("no COMMAND given");
  }
  opts.command = argv + optind;
  return 0;
}

bool write_all(int fd, const char* data, std::size_t size) {
  return kelvo::write_whole(fd, data, size) == 0;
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

// Waits, with no time limit and no polling, until the client has read everything in the
// acknowledgement pipe (true), or has closed its end (false). With --ack-byte-by-byte the pipe
// holds one page (F_SETPIPE_SZ), a single buffer, so it reports writable only once that buffer
// has been read empty.
bool wait_until_read(int ack_fd) {
  pollfd watch{ack_fd, POLLOUT, 0};
  for (;;) {
    const int ready = ::poll(&watch, 1, -1);
    if (ready > 0 && (watch.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      errno = EPIPE;
      return false;
    }
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
}

// The 3 bytes, then any surplus; at once, or one byte at a time (each after the client has read
// the one before) with the surplus in one write.
bool acknowledge(int ack_fd, const std::string& ack, const options& opts) {
  if (!opts.ack_byte_by_byte) {
    return write_all(ack_fd, ack.data(), ack.size());
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if ((i > 0 && !wait_until_read(ack_fd)) || !write_all(ack_fd, &ack[i], 1)) {
      return false;
    }
  }
  return write_all(ack_fd, ack.data() + 3, ack.size() - 3);
}

// The request as printed: as received, but for a digest that holds a control byte (an escape
// sequence would reach the terminal), shown in double quotes with C escapes.
std::string shown_line(const kelvo::hash_request& request) {
  const std::string_view digest = request.digest;
  const bool plain = std::none_of(digest.begin(), digest.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (plain) {
    return std::string(request.line);
  }
  const auto at = static_cast<std::size_t>(digest.data() - request.line.data());
  return std::string(request.line.substr(0, at)) + kelvo::quoted_path(std::string(digest)) +
         std::string(request.line.substr(at + digest.size()));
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
    const char* error = "";
    const kelvo::stream_read got = stream.next(request, error);
    if (got == kelvo::stream_read::ended) {
      break;
    }
    if (got == kelvo::stream_read::failed) {
      std::fprintf(stderr, "kelvo-hash-peer: request %zu is malformed (%s): %s\n", count, error,
                   kelvo::quoted_excerpt(stream.pending()).c_str());
      outcome.malformed = true;
      break;
    }
    // The client waits for the acknowledgement, not for the printing: it goes out first.
    const bool closing = opts.close_after && count > *opts.close_after;
    if (!closing && !acks_broken && !acknowledge(ack_fd, ack, opts)) {
      std::fprintf(stderr, "kelvo-hash-peer: cannot acknowledge request %zu: %s\n", count,
                   std::strerror(errno));
      acks_broken = true;
    }
    const std::string shown = shown_line(request);
    if (!write_all(STDOUT_FILENO, shown.data(), shown.size()) && !outcome.output_failed) {
      kelvo::say_output_lost(program, errno);
      outcome.output_failed = true;
    }
    if (closing) {
      break;
    }
  }
  return outcome;
}

// Standard output closed, its close checked (a file system may report a lost write only there):
// true, or false after saying why. Nothing that failed before is said again.
bool close_standard_output(bool failed_before) {
  if (failed_before) {
    (void)kelvo::close_output_stream(stdout);
    return false;
  }
  return kelvo::close_standard_output(program);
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
  if (opts.help || opts.version) {
    const bool shown =
        opts.help ? kelvo::show_help(program, usage_text) : kelvo::show_version(program);
    return shown ? 0 : output_failure_status;
  }

  // A client that goes away must show up as a failed write here, not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  int requests[2];
  int acks[2];
  // One page, one buffer: what lets --ack-byte-by-byte see the client's reads without polling.
  if (!make_pipe(requests) || !make_pipe(acks) ||
      (opts.ack_byte_by_byte && ::fcntl(acks[1], F_SETPIPE_SZ, 4096) < 0)) {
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

  serve_outcome outcome = serve(requests[0], acks[1], opts);
  ::close(requests[0]);
  ::close(acks[1]);
  outcome.output_failed = !close_standard_output(outcome.output_failed);

  const int status = wait_for(child);
  if (status != 0) {
    return status;
  }
  if (outcome.malformed) {
    return malformed_status;
  }
  return outcome.output_failed ? output_failure_status : 0;
}
