// SPDX-License-Identifier: GPL-2.0-or-later
// Faults from outside in the maintainer-script report: running out of memory at each allocation
// it makes, and a hash service that stalls, closes or is gone. Each gives its documented result
// or message, nothing is leaked, and whatever can still be reported is. The whole-file reader's,
// the file digest's and the diversion table's own faults are tested in their files.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "digest/file_digest.h"
#include "digest/original_interface.h"
#include "pkgdb/diversions.h"
#include "pkgdb/original_interface.h"
#include "pkgdb/whole_file.h"
#include "report/environment_entry_points.h"
#include "report/script_report.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/elf32_builder.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_probe.h"
#include "tests/support/process.h"
#include "tests/support/test_peer.h"

namespace kelvo {
namespace {

const char* const script_names[] = {"preinst", "prerm", "postinst", "postrm"};

std::string manifest_entry(const std::string& digest, const char* script) {
  const std::string path = std::string("var/lib/dpkg/info/foo.") + script;
  return "H 40 " + digest + " R " + std::to_string(path.size()) + " " + path + "\n";
}

// An ELF32 file with a section table and a signature section: its digest takes two blocks.
std::string signed_elf() { return test::signed_elf32(); }

// ---- Running out of memory

// The new scripts of package foo in ADMIN_DIR/tmp.ci, in a fresh scratch admin directory for each
// package (DPKG_ADMINDIR).
class ScriptFaults : public testing::Test {
 protected:
  std::optional<test::scratch_admin_dir> admin{std::in_place};
  std::string tmp_ci() const { return *admin / "tmp.ci/"; }
  void start_afresh() {
    admin.reset();
    admin.emplace();
  }
};

TEST_F(ScriptFaults, LookupGivesMinus1ForTheScriptPathAndMinus4OrMinus3After) {
  struct lookup_case {
    const char* name;
    bool manifest;
    std::vector<int> results;  // for allocation 1, 2, ...: the allocations a lookup makes
    std::vector<std::string> messages;
  };
  const lookup_case cases[] = {
      // script path, manifest path, manifest text, wanted path
      {"manifest", true, {-1, -4, -4, -4}, {"", "", "", ""}},
      // script path, manifest path, then hash_file's block, whose shortage costs nothing
      {"no manifest, ELF32 script", false, {-1, -4, 0}, {"", "", ""}},
  };
  for (const lookup_case& c : cases) {
    start_afresh();
    test::write_file(tmp_ci() + "preinst", signed_elf(), 0755);
    if (c.manifest) {
      test::write_file(tmp_ci() + "digsigsums", manifest_entry(std::string(40, 'a'), "preinst"));
    }
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      const long fail_at = static_cast<long>(i) + 1;
      const test::alloc_fault fault(fail_at);
      test::stderr_capture err;
      char digest[hex_digest_size];
      EXPECT_EQ(lookup_script_digest("foo", "preinst", digest), c.results[i])
          << c.name << ", allocation " << fail_at;
      EXPECT_EQ(err.text(), c.messages[i]) << c.name << ", allocation " << fail_at;
      EXPECT_TRUE(fault.fired());
      EXPECT_EQ(fault.live_blocks(), 0U) << c.name << ", allocation " << fail_at;
    }
    const test::alloc_fault none;
    char digest[hex_digest_size];
    EXPECT_EQ(lookup_script_digest("foo", "preinst", digest), script_digest_found) << c.name;
    EXPECT_EQ(none.allocations(), static_cast<long>(c.results.size())) << c.name;
  }
}

using test::report_run;

report_run report_scripts() {
  return test::run_report(
      [] { return report_maintainer_scripts("foo", nullptr, nullptr, standard_error()); });
}

TEST_F(ScriptFaults, EachFailedAllocationCostsOneScriptAtMostAndTheOthersAreReported) {
  struct package_case {
    const char* name;
    std::string manifest;  // empty: none, the scripts are hashed
    std::string script;
  };
  std::string manifest;
  for (const char* script : script_names) {
    manifest += manifest_entry(std::string(40, script[0]), script);
  }
  const package_case cases[] = {
      {"manifest", manifest, "#!/bin/sh\n"},
      {"scripts", "", "#!/bin/sh\n"},
      {"ELF32 scripts", "", signed_elf()},
  };
  for (const package_case& c : cases) {
    start_afresh();
    for (const char* script : script_names) {
      test::write_file(tmp_ci() + script, c.script + script, 0755);
    }
    if (!c.manifest.empty()) {
      test::write_file(tmp_ci() + "digsigsums", c.manifest);
    }
    report_run full;
    long allocations = 0;
    {
      const test::alloc_fault none;
      full = report_scripts();
      allocations = none.allocations();
    }
    ASSERT_EQ(full.requests.size(), 4U) << c.name;
    ASSERT_EQ(full.err, "") << c.name;

    std::vector<bool> lost(4, false);
    for (long fail_at = 1; fail_at <= allocations; ++fail_at) {
      const test::alloc_fault fault(fail_at);
      const report_run run = report_scripts();
      EXPECT_TRUE(fault.fired());
      EXPECT_EQ(fault.live_blocks(), 0U) << c.name << ", allocation " << fail_at;
      EXPECT_TRUE(run.err.empty() || run.err == "Malloc failed\n")
          << c.name << ", allocation " << fail_at << ": " << run.err;
      // The file digest's block costs nothing when it is missing.
      bool one_missing = run.requests == full.requests;
      for (std::size_t skip = 0; skip < 4; ++skip) {
        std::vector<std::string> expected = full.requests;
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(skip));
        if (run.requests == expected) {
          one_missing = true;
          lost[skip] = true;
        }
      }
      EXPECT_TRUE(one_missing) << c.name << ", allocation " << fail_at;
    }
    EXPECT_EQ(lost, std::vector<bool>(4, true)) << c.name << ": every script has blocks of its own";
  }
}

// ---- A hash service that stalls, then closes

// Acknowledges the first request. On the second it stalls until the reporting thread is seen
// waiting in its read, sends one byte of the acknowledgement, stalls until that thread waits for
// the rest, and then closes both of its ends without another byte.
class stalling_peer {
 public:
  explicit stalling_peer(pid_t reporter) : reporter_(reporter) {
    int requests[2];
    int acks[2];
    if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(acks, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipes";
      return;
    }
    hook_write_fd_ = requests[1];
    hook_read_fd_ = acks[0];
    thread_ = std::thread(
        [this, request_fd = requests[0], ack_fd = acks[1]] { serve(request_fd, ack_fd); });
  }
  ~stalling_peer() {
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(hook_write_fd_);
    ::close(hook_read_fd_);
  }
  stalling_peer(const stalling_peer&) = delete;
  stalling_peer& operator=(const stalling_peer&) = delete;

  std::string fds_value() const {
    return std::to_string(hook_read_fd_) + ":" + std::to_string(hook_write_fd_);
  }
  // Waits for the peer to finish; how many requests it read and whether it saw both stalls.
  int finish(bool& stalled_twice) {
    thread_.join();
    stalled_twice = stalled_twice_;
    return requests_;
  }

 private:
  bool wait_for(const std::function<bool()>& condition) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  void serve(int request_fd, int ack_fd) {
    std::string pending;
    test::received_request request;
    std::string error;
    if (test::read_request(request_fd, pending, request, error) == 1) {
      ++requests_;
      (void)::write(ack_fd, "ACK", 3);
      if (test::read_request(request_fd, pending, request, error) == 1) {
        ++requests_;
        const auto waiting = [this] {
          return test::thread_blocked_in_read(reporter_, hook_read_fd_);
        };
        const auto taken = [this] {
          int pending = -1;
          return ::ioctl(hook_read_fd_, FIONREAD, &pending) == 0 && pending == 0;
        };
        stalled_twice_ = wait_for(waiting) && ::write(ack_fd, "A", 1) == 1 && wait_for(taken) &&
                         wait_for(waiting);
      }
    }
    // The request end first, so that the requests after the stalled one find no reader.
    ::close(request_fd);
    ::close(ack_fd);
  }

  pid_t reporter_;
  int hook_read_fd_ = -1;
  int hook_write_fd_ = -1;
  int requests_ = 0;
  bool stalled_twice_ = false;
  std::thread thread_;
};

class ignored_sigpipe {
 public:
  ignored_sigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved_);
  }
  ~ignored_sigpipe() { ::sigaction(SIGPIPE, &saved_, nullptr); }
  ignored_sigpipe(const ignored_sigpipe&) = delete;
  ignored_sigpipe& operator=(const ignored_sigpipe&) = delete;

 private:
  struct sigaction saved_ {};
};

TEST_F(ScriptFaults, PeerThatStallsThenClosesCostsItsScriptAndTheRestFailToBeWritten) {
  if (!test::syscall_watch_unavailable_reason().empty()) {
    GTEST_SKIP() << test::syscall_watch_unavailable_reason();
  }
  std::string manifest;
  for (const char* script : script_names) {
    manifest += manifest_entry(std::string(40, 'a'), script);
  }
  test::write_file(tmp_ci() + "digsigsums", manifest);

  const ignored_sigpipe sigpipe;
  // The exchange waits on the peer: an end of the channel that went unseen would wait for ever.
  const test::time_limit limit(10);
  stalling_peer peer(::gettid());
  const test::scoped_env env("KELVO_HASH_FDS", peer.fds_value());
  const test::alloc_fault fault;
  test::stderr_capture err;
  EXPECT_EQ(report_maintainer_scripts("foo", nullptr, nullptr, standard_error()), scripts_reported);
  const std::string messages = err.text();
  bool stalled_twice = false;
  EXPECT_EQ(peer.finish(stalled_twice), 2);
  EXPECT_TRUE(stalled_twice) << "the report did not wait for the rest of its acknowledgement";
  // prerm's exchange ends without its acknowledgement; with no reader left, postinst's and
  // postrm's requests cannot be written (EPIPE, as SIGPIPE is ignored).
  EXPECT_EQ(messages, "Read error (0)\nWrite error (-1)\nWrite error (-1)\n");
  EXPECT_EQ(fault.live_blocks(), 0U);
}

}  // namespace
}  // namespace kelvo
