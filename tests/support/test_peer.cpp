// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/test_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include "base/descriptor_io.h"
#include "tests/support/process.h"

namespace kelvo::test {
namespace {

// Plays the other end of the hash channel: a thread reads requests from one pipe, records them and
// answers on a second, misbehaving as the fault settings say. The hook's two ends are inheritable
// and are named as "read:write" in KELVO_HASH_FDS. Once the thread runs, the results are its own
// until finish closes the hook's write end, which ends the request stream, and joins it.
// run_report and run_with_peer keep that order around in-process code and around a program.
bool write_all(int fd, const char* data, std::size_t size) {
  return write_whole(fd, data, size) == 0;
}

// Waits until the hook has read everything in the acknowledgement pipe, or has closed its end
// (false). The pipe holds one page (F_SETPIPE_SZ), a single buffer: it is writable again only
// once that buffer has been read empty, so no time limit and no polling is needed.
bool wait_until_read(int ack_fd) {
  pollfd watch{ack_fd, POLLOUT, 0};
  for (;;) {
    const int ready = ::poll(&watch, 1, -1);
    if (ready > 0) {
      return (watch.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
}

// Size 0 leaves the pipe as the kernel made it. The kernel may round a size up and returns the
// real one, so any answer that is not negative is success.
bool set_pipe_size(int fd, int size) { return size == 0 || ::fcntl(fd, F_SETPIPE_SZ, size) >= 0; }

// The flag belongs to the open file description, so a program that inherits the descriptor sees it
// too, while the pipe's other end stays blocking.
bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

test_peer::test_peer(peer_faults faults) : faults_(faults) {
  int requests[2];
  int acks[2];
  if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(acks, O_CLOEXEC) != 0) {
    result_.error = "pipe failed";
    finished_ = true;
    return;
  }
  hook_write_fd_ = requests[1];
  hook_read_fd_ = acks[0];
  ::fcntl(hook_write_fd_, F_SETFD, 0);
  ::fcntl(hook_read_fd_, F_SETFD, 0);
  const int ack_pipe_size = faults_.ack_byte_by_byte ? 4096 : faults_.pipe_size;
  if (!set_pipe_size(requests[1], faults_.pipe_size) || !set_pipe_size(acks[1], ack_pipe_size) ||
      (faults_.nonblocking &&
       (!set_nonblocking(hook_write_fd_) || !set_nonblocking(hook_read_fd_)))) {
    ADD_FAILURE() << "the test peer's pipes could not be set up: " << std::strerror(errno);
  }
  // Constructed, the peer's thread is running: a test that then takes away what a starting
  // thread's runtime may need (the sanitizers' look-ups want a free descriptor) takes nothing
  // from it.
  std::promise<void> started;
  std::future<void> running = started.get_future();
  thread_ = std::thread([this, &started, request_fd = requests[0], ack_fd = acks[1]] {
    started.set_value();
    serve(request_fd, ack_fd);
  });
  running.wait();
}

test_peer::~test_peer() {
  if (!finished_) {
    finish();
  }
}

std::string test_peer::fds_value() const {
  return std::to_string(hook_read_fd_) + ":" + std::to_string(hook_write_fd_);
}

// FIONREAD counts the waiting bytes without taking them; a failed call counts as 0.
std::size_t test_peer::unread_ack_bytes() const {
  int pending = 0;
  return ::ioctl(hook_read_fd_, FIONREAD, &pending) == 0 ? static_cast<std::size_t>(pending) : 0;
}

// Returns 1 for a request, 0 when the channel ends between requests and -1 with error set. It
// parses before it reads, because one read may bring several requests; what follows the first
// stays in pending for the next call.
int read_request(int fd, std::string& pending, received_request& request, std::string& error) {
  for (;;) {
    if (!pending.empty()) {
      hash_request parsed;
      std::size_t consumed = 0;
      const char* why = "";
      const parse_status status = parse_hash_request(pending, parsed, consumed, why);
      if (status == parse_status::complete) {
        // Copied before the erase below shifts the text that was parsed.
        request = {std::string(parsed.digest), parsed.flag, std::string(parsed.object_name),
                   std::string(parsed.line)};
        pending.erase(0, consumed);
        return 1;
      }
      if (status == parse_status::malformed) {
        error = why;
        return -1;
      }
    }
    char chunk[4096];
    const ssize_t got = read_some(fd, chunk, sizeof chunk);
    if (got < 0) {
      error = std::string("read error: ") + std::strerror(errno);
      return -1;
    }
    if (got == 0) {
      if (!pending.empty()) {
        error = "channel ended inside a request";
        return -1;
      }
      return 0;
    }
    pending.append(chunk, static_cast<std::size_t>(got));
  }
}

void test_peer::serve(int request_fd, int ack_fd) {
  std::string pending;
  const std::string ack = "ACK" + std::string(faults_.extra_ack_bytes, '+');
  for (;;) {
    received_request request;
    std::string error;
    const int got = read_request(request_fd, pending, request, error);
    if (got <= 0) {
      result_.error = error;
      break;
    }
    result_.requests.push_back(request);
    // With close_after 2, the first two requests are acknowledged; the third is recorded, gets at
    // most ack_bytes_at_close bytes and ends the service. 0 closes on the first request, and a
    // negative value turns this off.
    if (faults_.close_after >= 0 &&
        result_.requests.size() > static_cast<std::size_t>(faults_.close_after)) {
      if (!write_all(ack_fd, ack.data(), std::min(faults_.ack_bytes_at_close, ack.size()))) {
        result_.error = "acknowledgement could not be written";
      }
      break;
    }
    // Runs on the peer's thread, with the request recorded and its acknowledgement not yet sent.
    if (faults_.before_ack != nullptr) {
      faults_.before_ack(faults_.before_ack_context);
    }
    if (!acknowledge(ack_fd, ack)) {
      result_.error = "acknowledgement could not be written";
      break;
    }
  }
  // The request end first: once the hook sees its acknowledgement stream end, its next request
  // must find no reader (EPIPE), never a pipe that is still open.
  ::close(request_fd);
  ::close(ack_fd);
}

bool test_peer::acknowledge(int ack_fd, const std::string& ack) const {
  if (!faults_.ack_byte_by_byte) {
    return write_all(ack_fd, ack.data(), ack.size());
  }
  // Each byte waits for the one before it to be read, so that the hook must read three times.
  for (std::size_t i = 0; i < 3; ++i) {
    if ((i > 0 && !wait_until_read(ack_fd)) || !write_all(ack_fd, &ack[i], 1)) {
      return false;
    }
  }
  // The extra bytes follow together: "ACK++" goes out as "A", "C", "K" and then "++".
  return write_all(ack_fd, ack.data() + 3, ack.size() - 3);
}

peer_result test_peer::finish() {
  // This must come before the join: the thread leaves its loop at end of file, which it cannot see
  // while a write end is open here.
  if (hook_write_fd_ >= 0) {
    ::close(hook_write_fd_);
    hook_write_fd_ = -1;
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  // Kept open until the thread has ended, so that its last acknowledgement still has a reader.
  if (hook_read_fd_ >= 0) {
    ::close(hook_read_fd_);
    hook_read_fd_ = -1;
  }
  finished_ = true;
  return result_;
}

report_run run_report(const std::function<int()>& report, peer_faults faults) {
  // The report waits on the peer, and the peer on the report's end of the channel.
  const time_limit limit(60);
  test_peer peer(faults);
  const scoped_env env("KELVO_HASH_FDS", peer.fds_value());
  stderr_capture err;
  const int result = report();
  report_run run{result, {}, err.text()};
  for (const received_request& request : peer.finish().requests) {
    run.requests.push_back(request.line);
  }
  return run;
}

program_run run_with_peer(const std::vector<std::string>& argv, const std::vector<env_change>& env,
                          peer_faults faults) {
  test_peer peer(faults);
  // The peer's variable goes in first, and changes apply in order, so the caller's env can replace
  // it.
  std::vector<env_change> full = {{"KELVO_HASH_FDS", peer.fds_value()}};
  full.insert(full.end(), env.begin(), env.end());
  program_run run{run_program(argv, full, "", {peer.hook_read_fd(), peer.hook_write_fd()}), {}};
  // The program has ended by now, so its inherited write end no longer holds the request stream
  // open.
  for (const received_request& request : peer.finish().requests) {
    run.requests.push_back(request.line);
  }
  return run;
}

}  // namespace kelvo::test
