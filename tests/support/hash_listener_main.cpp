// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-test-listener: a stand-in hash service on a Unix stream socket for the end-to-end tests.
// Usage: kelvo-test-listener SOCKET LOG [--stall-after N | --die-after N]. It serves one
// connection at a time as the channel's protocol says: reads each request by its grammar,
// appends its line to LOG (written before the acknowledgement, so that LOG holds every request
// acknowledged), and acknowledges it with 3 bytes. --stall-after N: after N acknowledgements it
// reads on and acknowledges nothing more; --die-after N: after N it ends itself with SIGKILL, as
// a service killed in mid-run. The socket appears at SOCKET only once it listens. A test time
// limit ends it after 120 seconds in any case.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/process.h"
#include "tests/support/test_peer.h"

namespace {

bool append_line(int log_fd, std::string line) {
  if (line.empty() || line.back() != '\n') {
    line += '\n';
  }
  return ::write(log_fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

int listening_socket(const std::string& path) {
  const std::string staged = path + ".new";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (staged.size() >= sizeof address.sun_path) {
    return -1;
  }
  std::memcpy(address.sun_path, staged.c_str(), staged.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(staged.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 || ::rename(staged.c_str(), path.c_str()) != 0) {
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s SOCKET LOG [--stall-after N | --die-after N]\n", argv[0]);
    return 64;
  }
  const kelvo::test::time_limit limit(120);
  std::signal(SIGPIPE, SIG_IGN);
  long stall_after = -1;
  long die_after = -1;
  if (argc == 5) {
    (std::strcmp(argv[3], "--stall-after") == 0 ? stall_after : die_after) =
        std::strtol(argv[4], nullptr, 10);
  }
  const int log_fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int listen_fd = listening_socket(argv[1]);
  if (log_fd < 0 || listen_fd < 0) {
    std::perror("kelvo-test-listener");
    return 71;
  }
  long acknowledged = 0;
  for (;;) {
    const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    std::string pending;
    std::string error;
    kelvo::test::received_request request;
    while (kelvo::test::read_request(client, pending, request, error) == 1) {
      if (acknowledged == stall_after) {
        continue;  // read on, answer nothing
      }
      if (!append_line(log_fd, request.line) || ::write(client, "ACK", 3) != 3) {
        break;
      }
      if (++acknowledged == die_after) {
        ::raise(SIGKILL);
      }
    }
    if (!error.empty()) {
      std::fprintf(stderr, "kelvo-test-listener: %s\n", error.c_str());
    }
    ::close(client);
  }
}
