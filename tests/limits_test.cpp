// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-report under resource limits: workers that fit under an address-space limit, fewer of
// them when threads cannot be had, and, when memory runs out, the run ended with a line that
// says so, a documented status, and nothing claimed that was not done.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"

namespace kelvo {
namespace {

// Runs argv with resource limited to limit (for RLIMIT_NPROC as uid 65534 when this is root, for
// whom the limit does not count), standard output and error captured.
test::run_result run_limited(const std::vector<std::string>& argv, int resource, rlim_t limit,
                             const test::scratch_dir& dir) {
  const std::string out = dir / "limited.out";
  const std::string err = dir / "limited.err";
  const int status = test::run_in_child([&] {
    // The captures are opened first: the other user may not write in the scratch directory.
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
      return 121;
    }
    if (resource == RLIMIT_NPROC && ::geteuid() == 0 &&
        (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      return 120;
    }
    const rlimit bound{limit, limit};
    if (::setrlimit(resource, &bound) != 0) {
      return 121;
    }
#ifdef KELVO_UNDER_SANITIZER
    // LeakSanitizer's check at exit needs a thread of its own.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    return 122;
  });
  return {status, test::read_file(out), test::read_file(err)};
}

// Whole outputs are a megabyte: a difference is told by where it starts.
testing::AssertionResult same_output(const std::string& got, const std::string& wanted) {
  if (got == wanted) {
    return testing::AssertionSuccess();
  }
  const auto [at, unused] = std::mismatch(got.begin(), got.end(), wanted.begin(), wanted.end());
  const auto offset = static_cast<std::size_t>(at - got.begin());
  return testing::AssertionFailure()
         << got.size() << " bytes for " << wanted.size() << ", first differing at " << offset
         << ": \"" << got.substr(offset, 80) << "\"";
}

#ifndef KELVO_UNDER_SANITIZER  // the tests that use these cannot run under the sanitizers
constexpr rlim_t mib = rlim_t{1} << 20;

// The lines of messages that say neither that a file was left out for want of memory nor that
// the run ended for it.
std::string lines_not_about_memory(const std::string& messages) {
  std::string others;
  std::size_t at = 0;
  while (at < messages.size()) {
    const std::size_t end = messages.find('\n', at);
    const std::string line = messages.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? messages.size() : end + 1;
    // In a run of several packages, every message begins with the tool's name.
    const bool file_left_out = line.rfind("kelvo-report: Left out ", 0) == 0 && line.size() > 15 &&
                               line.compare(line.size() - 15, 15, ": out of memory") == 0;
    if (!file_left_out && line != "kelvo-report: out of memory") {
      others += line + "\n";
    }
  }
  return others;
}

// Whether every line of part is a line of whole, in whole's order.
bool in_order_within(const std::string& part, const std::string& whole) {
  std::size_t from = 0;
  std::size_t at = 0;
  while (at < part.size()) {
    const std::size_t end = part.find('\n', at);
    if (end == std::string::npos) {
      return false;  // a line cut short
    }
    const std::string line = part.substr(at, end + 1 - at);
    at = end + 1;
    for (;;) {
      const std::size_t found = whole.find(line, from);
      if (found == std::string::npos) {
        return false;
      }
      from = found + line.size();
      if (found == 0 || whole[found - 1] == '\n') {
        break;
      }
    }
  }
  return true;
}

// Whether this host applies an address-space limit (an emulator takes it without applying it).
bool address_space_limit_applies() {
  return test::check_in_child([] {
           const rlimit limit{64 * mib, 64 * mib};
           if (::setrlimit(RLIMIT_AS, &limit) != 0) {
             return std::string("no limit");
           }
           void* probe = std::malloc(std::size_t{128} << 20);
           std::free(probe);
           return std::string(probe == nullptr ? "" : "not applied");
         })
      .empty();
}
#endif

// An installed system of many small packages, readable by every user, and a copy of
// kelvo-report that every user can run.
class Limits : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::string status;
    for (int p = 0; p < packages; ++p) {
      const std::string name = "p" + std::to_string(p);
      std::string list;
      for (int f = 0; f < 4; ++f) {
        const std::string path = dir / ("files/" + name + "/f" + std::to_string(f));
        test::write_file(path, "#!/bin/sh\n# " + path + "\n", 0755);
        list += path + "\n";
      }
      test::write_file(admin + "/info/" + name + ".list", list);
      status += "Package: " + name + "\nStatus: install ok installed\nArchitecture: all\n\n";
    }
    test::write_file(admin + "/status", status);
    test::write_file(admin + "/diversions", "");
    ASSERT_EQ(std::system(("chmod -R a+rX '" + dir.path() + "'").c_str()), 0);
    test::write_file(tool, test::read_file(KELVO_REPORT), 0755);
  }

  std::vector<std::string> command(const std::string& jobs) const {
    return {tool, "--admindir", admin, "--dry-run", "--quiet", "--jobs", jobs, "all"};
  }

  static constexpr int packages = 1000;
  test::scratch_dir dir;
  const std::string admin = dir / "admin";
  const std::string tool = dir / "kelvo-report";
};

TEST_F(Limits, ManyWorkersFitUnderAnAddressSpaceLimit) {
#ifdef KELVO_UNDER_SANITIZER
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
  if (!address_space_limit_applies()) {
    GTEST_SKIP() << "RLIMIT_AS is not enforced here (an emulator)";
  }
  const test::run_result free_run = test::run_program(command("16"));
  ASSERT_EQ(free_run.status, 0) << free_run.err;
  // Sixteen workers with the 8 MiB stacks of a default thread would need all of it.
  const test::run_result limited = run_limited(command("16"), RLIMIT_AS, 128 * mib, dir);
  EXPECT_EQ(limited.status, 0) << limited.err;
  EXPECT_EQ(limited.err, "");
  EXPECT_TRUE(same_output(limited.out, free_run.out));
#endif
}

TEST_F(Limits, ThreadsThatCannotStartMeanFewerWorkers) {
  // An emulator starts threads of its own for the program it runs, and ends it when it cannot:
  // where the program cannot even say its version under the limit, the limit cannot be shown.
  const test::run_result starts = run_limited({tool, "--version"}, RLIMIT_NPROC, 1, dir);
  if (starts.status != 0 && starts.status != 120) {
    GTEST_SKIP() << "the program cannot start under a limit of one process here (an emulator): "
                 << starts.err.substr(0, 200);
  }
  const test::run_result free_run = test::run_program(command("8"));
  ASSERT_EQ(free_run.status, 0) << free_run.err;
  // One process of the user at most: not one thread more can be had.
  const test::run_result limited = run_limited(command("8"), RLIMIT_NPROC, 1, dir);
  ASSERT_NE(limited.status, 120) << "cannot drop to another user";
  EXPECT_EQ(limited.status, 0) << limited.err;
  EXPECT_EQ(limited.err, "");
  EXPECT_TRUE(same_output(limited.out, free_run.out));
}

// Lower and lower address-space limits, down to one under which the program cannot start at
// all: every run either reports everything, or ends with status 4, having said what memory cost
// it (a file left out, or the run ended there) and written nothing that a full run does not.
TEST_F(Limits, RunningOutOfMemoryEndsTheRunSaidAndClaimsNothingMore) {
#ifdef KELVO_UNDER_SANITIZER
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
  if (!address_space_limit_applies()) {
    GTEST_SKIP() << "RLIMIT_AS is not enforced here (an emulator)";
  }
  const test::run_result free_run = test::run_program(command("4"));
  ASSERT_EQ(free_run.status, 0) << free_run.err;
  int out_of_memory = 0;
  for (rlim_t limit = 32 * mib; limit >= 2 * mib; limit -= mib) {
    const test::run_result starts = run_limited({tool, "--version"}, RLIMIT_AS, limit, dir);
    if (starts.status != 0) {
      break;  // below what starting a program takes
    }
    const test::run_result run = run_limited(command("4"), RLIMIT_AS, limit, dir);
    SCOPED_TRACE(std::to_string(limit / mib) + " MiB");
    if (run.status == 0) {
      EXPECT_TRUE(same_output(run.out, free_run.out));
      EXPECT_EQ(run.err, "");
      continue;
    }
    ++out_of_memory;
    EXPECT_EQ(run.status, 4) << run.err.substr(0, 400);
    EXPECT_EQ(lines_not_about_memory(run.err), "");
    EXPECT_TRUE(in_order_within(run.out, free_run.out)) << "wrote what a full run does not";
  }
  EXPECT_GT(out_of_memory, 0) << "no limit was low enough to run out of memory";
#endif
}

}  // namespace
}  // namespace kelvo
