// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-connect: connects the hash service's Unix stream socket and runs a command with
// KELVO_HASH_FDS naming the one descriptor both ways, so that the hook and kelvo-report speak to
// a listening service without a change to their channel.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "front_end.h"

namespace {

constexpr const char* program = "kelvo-connect";
constexpr int usage_status = 64;
constexpr int unavailable_status = 69;
constexpr int output_failure_status = 74;
constexpr int cannot_run_status = 126;
constexpr int not_found_status = 127;

constexpr std::string_view usage_text =
    "Usage: kelvo-connect SOCKET [--] COMMAND [ARG...]\n"
    "       kelvo-connect --help | --version\n"
    "\n"
    "Connects the Unix stream socket SOCKET, where a hash service listens, and runs COMMAND in\n"
    "its place with KELVO_HASH_FDS=N:N naming the connected descriptor, both to read the\n"
    "acknowledgements from and to write the requests to. The descriptor is the only one that\n"
    "COMMAND inherits from it.\n"
    "\n"
    "Exit status: COMMAND's; 64 for a wrong usage, 69 when SOCKET cannot be connected, 126 when\n"
    "COMMAND cannot be run, 127 when it is not found. See kelvo-connect(1).\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    return kelvo::show_help(program, usage_text) ? 0 : output_failure_status;
  }
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    return kelvo::show_version(program) ? 0 : output_failure_status;
  }
  if (argc > 1 && argv[1][0] == '-' && std::strcmp(argv[1], "--") != 0) {
    kelvo::say_wrong_usage(program, std::string("unknown option ") + argv[1]);
    return usage_status;
  }
  int first = 2;
  if (argc > first && std::strcmp(argv[first], "--") == 0) {
    ++first;
  }
  if (argc <= first || argv[1][0] == '\0') {
    kelvo::say_wrong_usage(program, argc < 2 || argv[1][0] == '\0' ? "no SOCKET" : "no COMMAND");
    return usage_status;
  }
  const int fd = kelvo::connect_unix_socket(argv[1]);
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot connect %s: %s\n", program,
                 kelvo::quoted_path(argv[1]).c_str(), std::strerror(errno));
    return unavailable_status;
  }
  // Inherited by COMMAND alone: the socket was made close-on-exec and only here is that undone.
  ::fcntl(fd, F_SETFD, 0);
  const std::string fds = std::to_string(fd) + ":" + std::to_string(fd);
  ::setenv("KELVO_HASH_FDS", fds.c_str(), 1);
  ::execvp(argv[first], argv + first);
  const int error = errno;
  std::fprintf(stderr, "%s: cannot run %s: %s\n", program, argv[first], std::strerror(error));
  return error == ENOENT ? not_found_status : cannot_run_status;
}
