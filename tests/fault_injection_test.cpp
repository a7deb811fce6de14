// SPDX-License-Identifier: GPL-2.0-or-later
// Faults from outside: running out of memory at each allocation the library makes, a file that
// changes size or fails to read while it is being loaded, and a hash service that stalls, closes
// or is gone. Each gives its documented result or message, nothing is leaked, and whatever can
// still be reported is.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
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

TEST(OutOfMemory, WholeFileReaderGivesMinus12ForThePathAndForTheText) {
  const test::scratch_dir dir;
  const std::string path = dir / "file";
  test::write_file(path, "text\n");
  for (long fail_at = 1; fail_at <= 2; ++fail_at) {
    const test::alloc_fault fault(fail_at);
    heap_text text;
    EXPECT_EQ(read_whole_file(path.c_str(), "%s", text), read_no_memory)
        << "allocation " << fail_at;
    EXPECT_EQ(text, nullptr);
    EXPECT_TRUE(fault.fired());
    EXPECT_EQ(fault.live_blocks(), 0U);
  }
  const test::alloc_fault none;
  heap_text text;
  EXPECT_EQ(read_whole_file(path.c_str(), "%s", text), 6);
  EXPECT_EQ(none.allocations(), 2);
}

TEST(OutOfMemory, FileDigestKeepsItsDigestWithoutABlock) {
  const test::scratch_dir dir;
  const std::string elf = dir / "elf";
  const std::string script = dir / "script";
  test::write_file(elf, signed_elf());
  test::write_file(script, "#!/bin/sh\n");
  const std::size_t descriptors = test::open_descriptor_count();
  char expected[hex_digest_size];
  ASSERT_EQ(hash_file(elf.c_str(), expected, hex_digest_size), hash_file_handed_over);

  // The one block, for reading past the first 4 KiB: without it the reads are smaller.
  {
    const test::alloc_fault fault(1);
    test::stderr_capture err;
    char digest[hex_digest_size];
    EXPECT_EQ(hash_file(elf.c_str(), digest, hex_digest_size), hash_file_handed_over);
    EXPECT_STREQ(digest, expected);
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(fault.fired());
    EXPECT_EQ(fault.live_blocks(), 0U);
  }
  EXPECT_EQ(test::open_descriptor_count(), descriptors) << "a file was left open";

  const test::alloc_fault none;
  char digest[hex_digest_size];
  EXPECT_EQ(hash_file(elf.c_str(), digest, hex_digest_size), hash_file_handed_over);
  EXPECT_EQ(none.allocations(), 1);
  // A script of one read takes no block at all.
  EXPECT_EQ(hash_file(script.c_str(), digest, hex_digest_size), hash_file_handed_over);
  EXPECT_EQ(none.allocations(), 1);
}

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
  return test::run_report([] { return report_maintainer_scripts("foo"); });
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

TEST(OutOfMemory, DiversionTableGoesWithoutDiversionsAndKeepsNothing) {
  const test::scratch_admin_dir admin;
  test::write_file(admin / "diversions", "/a\n/b\np\n");
  // The path and the text are the reader's ("No diversions file\n"); the table's block is the
  // loader's own and silent.
  const char* const messages[] = {"No diversions file\n", "No diversions file\n", ""};
  for (long fail_at = 1; fail_at <= 3; ++fail_at) {
    const test::alloc_fault fault(fail_at);
    test::stderr_capture err;
    EXPECT_EQ(diversion_table_load(), nullptr) << "allocation " << fail_at;
    EXPECT_EQ(err.text(), messages[fail_at - 1]) << "allocation " << fail_at;
    EXPECT_TRUE(fault.fired());
    EXPECT_EQ(fault.live_blocks(), 0U) << "allocation " << fail_at;
  }
  const test::alloc_fault none;
  const diversion_table_ptr table(diversion_table_load());
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(none.allocations(), 3);
}

// ---- Files that change or fail under the reader

// The descriptor this process holds open on path; -1 when there is not exactly one.
int descriptor_of(const std::string& path) {
  int found = -1;
  int matches = 0;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) {
    return -1;
  }
  while (const dirent* entry = ::readdir(listing)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == path) {
      found = std::atoi(entry->d_name);
      ++matches;
    }
  }
  ::closedir(listing);
  return matches == 1 ? found : -1;
}

// A descriptor of this process's memory put in place of an open file's makes every later read
// of that file fail with EIO (nothing is mapped at the offsets a reader reaches).
void make_reads_fail(const std::string& path) {
  const int fd = descriptor_of(path);
  const int failing = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || failing < 0 || ::dup2(failing, fd) < 0) {
    ADD_FAILURE() << "cannot put a failing descriptor in place of " << path;
  }
  if (failing >= 0) {
    ::close(failing);
  }
}

// The reader's text buffer is its second allocation, taken between learning the file's size
// and reading it: the moment at which a file changing under the reader hurts.
constexpr long reader_text_allocation = 2;

// Moving the stream back to the start fills its buffer with the file's first block, so only a
// file larger than that buffer shows the change in what is read after the allocation.
const std::string large_text(std::size_t(1) << 20, 'x');

TEST(ChangingFile, ReaderRefusesAShrunkFileAndLoadsAGrownOneToItsLearnedSize) {
  const test::scratch_dir dir;
  const std::string path = dir / "file";
  struct change_case {
    const char* name;
    void (*change)(const std::string&);
    std::int32_t result;
    const char* text;  // none: nothing handed over
  };
  const auto size_with_terminator = static_cast<std::int32_t>(large_text.size() + 1);
  const change_case cases[] = {
      {"shrinks", [](const std::string& p) { ::truncate(p.c_str(), 3); }, read_short, nullptr},
      {"grows", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; },
       size_with_terminator, large_text.c_str()},
  };
  for (const change_case& c : cases) {
    test::write_file(path, large_text);
    test::alloc_fault fault;
    fault.on_allocation(reader_text_allocation, [&] { c.change(path); });
    heap_text text;
    EXPECT_EQ(read_whole_file(path.c_str(), "%s", text), c.result) << c.name;
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr) << c.name;
    } else {
      ASSERT_NE(text, nullptr) << c.name;
      EXPECT_STREQ(text.get(), c.text) << c.name;
    }
    text.reset();
    EXPECT_EQ(fault.live_blocks(), 0U) << c.name;
  }
}

TEST(ReadError, ReaderGivesMinus5AndKeepsNothing) {
  if (!test::failing_memory_read_unavailable_reason().empty()) {
    GTEST_SKIP() << test::failing_memory_read_unavailable_reason();
  }
  const test::scratch_dir dir;
  const std::string path = dir / "file";
  test::write_file(path, large_text);
  const std::size_t descriptors = test::open_descriptor_count();
  test::alloc_fault fault;
  fault.on_allocation(reader_text_allocation, [&path] { make_reads_fail(path); });
  heap_text text;
  EXPECT_EQ(read_whole_file(path.c_str(), "%s", text), read_short);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(fault.live_blocks(), 0U);
  EXPECT_EQ(test::open_descriptor_count(), descriptors);
}

TEST(ReadError, FileDigestWritesErrorReadingAndHasNoDigest) {
  if (!test::failing_memory_read_unavailable_reason().empty()) {
    GTEST_SKIP() << test::failing_memory_read_unavailable_reason();
  }
  const test::scratch_dir dir;
  const std::string path = dir / "elf";
  test::write_file(path, signed_elf());
  const std::size_t descriptors = test::open_descriptor_count();
  test::alloc_fault fault;
  // The block is taken after the first 4 KiB have been read: from then on the file fails, so
  // the hashing pass meets the error.
  fault.on_allocation(1, [&path] { make_reads_fail(path); });
  {
    test::stderr_capture err;
    char digest[hex_digest_size];
    EXPECT_EQ(hash_file(path.c_str(), digest, hex_digest_size), hash_file_no_digest);
    EXPECT_EQ(err.text(), "error reading\n");
  }
  EXPECT_EQ(fault.live_blocks(), 0U);
  EXPECT_EQ(test::open_descriptor_count(), descriptors);
}

// A program header table past the first read is read on its own; when that one read fails, the
// file's digest is a read error: the window cannot be checked, and the file's bytes cannot be
// trusted to be what the rest of its reads give.
TEST(ReadError, FileDigestOfAProgramHeaderTableThatFailsToReadIsAReadError) {
  const test::scratch_dir dir;
  const std::string path = dir / "elf";
  test::elf32_image image = test::elf32_image_with({test::signature_section(1000)}, 16384);
  image.segments.assign(3, test::data_segment(12288, 100));
  image.segment_table_offset = 5000;
  test::write_file(path, test::build_elf32(image));
  std::uint8_t raw[raw_digest_size];
  ASSERT_EQ(digest_file_quiet(-1, path.c_str(), raw), digest_verdict::has_digest);
  constexpr std::uint32_t table_size = 3 * test::elf32_program_header_size;
  const std::string found = test::check_with_positional_reads_failing(table_size, [&path] {
    std::string failed;
    std::uint8_t digest[raw_digest_size];
    const digest_verdict verdict = digest_file_quiet(-1, path.c_str(), digest);
    if (verdict != digest_verdict::read_error) {
      failed += std::string("digest_file_quiet gave ") + digest_verdict_text(verdict) + "; ";
    }
    test::stderr_capture err;
    char hex[hex_digest_size];
    if (hash_file(path.c_str(), hex, hex_digest_size) != hash_file_no_digest) {
      failed += "hash_file handed over a digest; ";
    }
    if (err.text() != "error reading\n") {
      failed += "hash_file said \"" + err.text() + "\"; ";
    }
    return failed;
  });
  if (test::check_skipped(found)) {
    GTEST_SKIP() << found;
  }
  EXPECT_EQ(found, "");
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
  EXPECT_EQ(report_maintainer_scripts("foo"), scripts_reported);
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
