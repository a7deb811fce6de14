// SPDX-License-Identifier: GPL-2.0-or-later
// A stand-in hash service for tests: two pipes and a thread that reads requests by their
// grammar and acknowledges each with 3 bytes, or with the faults a real peer may show.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "report/request_line.h"
#include "tests/support/process.h"

namespace kelvo::test {

struct peer_faults {
  // The acknowledgement in three single-byte writes, each held back until the hook has read
  // everything written before it; the surplus of extra_ack_bytes follows in one write.
  bool ack_byte_by_byte = false;
  std::size_t extra_ack_bytes = 0;     // bytes sent after each 3-byte acknowledgement
  int close_after = -1;                // acknowledge this many, then close on the next request
  std::size_t ack_bytes_at_close = 0;  // the part of an acknowledgement sent before that close
  bool nonblocking = false;            // the hook's two ends are non-blocking (O_NONBLOCK)
  int pipe_size = 0;                   // the capacity of both pipes (F_SETPIPE_SZ); 0: the default
  // Run by the peer before each acknowledgement, with before_ack_context.
  void (*before_ack)(const void* context) = nullptr;
  const void* before_ack_context = nullptr;
};

// A request as the peer read it, kept.
struct received_request {
  std::string digest;
  char flag = 0;
  std::string object_name;
  std::string line;
};

struct peer_result {
  std::vector<received_request> requests;
  std::string error;  // a malformed request or a broken channel, as the peer saw it
};

// Reads the next request from fd by the product's grammar (parse_hash_request), the bytes read
// ahead kept in pending: 1, 0 at a clean end between requests, -1 with error set. The bytes are
// held in the test's own memory, not through the library's allocation seam, so that a test that
// fails the library's allocations never fails the peer.
int read_request(int fd, std::string& pending, received_request& request, std::string& error);

class test_peer {
 public:
  explicit test_peer(peer_faults faults = {});
  ~test_peer();
  test_peer(const test_peer&) = delete;
  test_peer& operator=(const test_peer&) = delete;

  // The hook's ends: it reads acknowledgements from one and writes requests to the other.
  // Both are inheritable by child processes.
  int hook_read_fd() const { return hook_read_fd_; }
  int hook_write_fd() const { return hook_write_fd_; }
  std::string fds_value() const;  // "R:W" for KELVO_HASH_FDS

  // Bytes sent to the hook that it has not read yet.
  std::size_t unread_ack_bytes() const;

  // Closes the hook's ends here, waits for the peer to see the channel end, and returns what it
  // read. Call once every process that holds the hook's ends has finished.
  peer_result finish();

 private:
  void serve(int request_fd, int ack_fd);
  bool acknowledge(int ack_fd, const std::string& ack) const;

  peer_faults faults_;
  int hook_read_fd_ = -1;
  int hook_write_fd_ = -1;
  peer_result result_;
  std::thread thread_;
  bool finished_ = false;
};

// What one report call gave: its result, the request lines the peer read, and standard error.
struct report_run {
  int result;
  std::vector<std::string> requests;
  std::string err;
};

// Calls report with KELVO_HASH_FDS naming a fresh test peer, capturing standard error.
report_run run_report(const std::function<int()>& report, peer_faults faults = {});

// What a program run with a test peer as its hash service did, and the request lines the peer
// read, in order.
struct program_run {
  run_result process;
  std::vector<std::string> requests;
};

// Runs argv (run_program) with KELVO_HASH_FDS naming a fresh test peer, then the changes of env
// (which may unset it again), the peer's ends inherited.
program_run run_with_peer(const std::vector<std::string>& argv,
                          const std::vector<env_change>& env = {}, peer_faults faults = {});

// The object name a request carries for package and path.
inline std::string object_name(const std::string& package, const std::string& path) {
  return package + "::" + path;
}

}  // namespace kelvo::test
