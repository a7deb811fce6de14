// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/open_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

namespace kelvo::test {

// Queues inotify events for opens and reads in one directory and drains them on request without
// blocking; when either setup call fails, the watch descriptor stays negative.
open_watch::open_watch(const std::string& directory) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ >= 0) {
    watch_ = ::inotify_add_watch(fd_, directory.c_str(), IN_OPEN | IN_ACCESS);
  }
}

open_watch::~open_watch() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::string open_watch::opened() {
  std::string names;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got <= 0) {
      return names;
    }
    for (ssize_t at = 0; at < got;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      // An event for the watched directory itself carries no name (len is 0) and is listed as ".".
      names.append(event.len > 0 ? name : ".").push_back('\n');
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
}

}  // namespace kelvo::test
