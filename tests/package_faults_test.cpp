// SPDX-License-Identifier: GPL-2.0-or-later
// Faults in the package file report: every source or file that a failure drops is named in a
// message ("Left out WHAT: WHY"), the report goes on with what it can still read, and dpkg's
// diversions file is read once per report.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkgdb/diversions.h"
#include "report/environment_entry_points.h"
#include "report/package_report.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/open_watch.h"
#include "tests/support/test_peer.h"

namespace kelvo {
namespace {

using test::request_line;
using test::write_file;

const std::string digest_a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

std::string md5sums_line(const std::string& path) {
  return "0123456789abcdef0123456789abcdef  " + path.substr(1);
}

// While it lives, no descriptor can be opened: the limit is the lowest free one.
class no_free_descriptor {
 public:
  no_free_descriptor() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest);
    const rlimit limit{static_cast<rlim_t>(lowest), saved_.rlim_max};
    set_ = lowest >= 0 && ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
  ~no_free_descriptor() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  no_free_descriptor(const no_free_descriptor&) = delete;
  no_free_descriptor& operator=(const no_free_descriptor&) = delete;
  bool set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

class PackageFaults : public testing::Test {
 protected:
  std::string script(const std::string& name) {
    std::string path = dir / name;
    write_file(path, "#!/bin/sh\necho " + name + "\n", 0755);
    return path;
  }
  static test::report_run report() {
    return test::run_report([] { return report_package_files("foo"); });
  }
  // The first run whose failed allocation gave exactly these messages, if any does.
  static std::optional<test::report_run> run_failing_with(const std::string& err) {
    for (long fail_at = 1; fail_at < 40; ++fail_at) {
      const test::alloc_fault fault(fail_at);
      test::report_run run = report();
      if (!fault.fired()) {
        break;
      }
      EXPECT_EQ(fault.live_blocks(), 0U) << "allocation " << fail_at;
      if (run.err == err) {
        return run;
      }
    }
    ADD_FAILURE() << "no failed allocation gave: " << err;
    return std::nullopt;
  }

  test::scratch_dir dir;
  const test::scratch_admin_dir admin;
  const std::string info = admin / "info/";
};

TEST_F(PackageFaults, EachDroppedListIsNamedAndTheNextOneIsUsedButNoneStandsInForAManifest) {
  write_file(admin / "diversions", "");
  const std::string listed = script("listed");
  const std::string in_list = script("in-list");
  write_file(info + "foo.digsigsums", "H 40 " + digest_a + " R 1 x\n");
  write_file(info + "foo.md5sums", md5sums_line(listed) + "\n");
  write_file(info + "foo.list", in_list + "\n");
  const std::string from_list = request_line("foo", in_list, test::sha1sum_of(in_list), 'F');

  // The manifest's text, or its list's head: its declared digests are lost, and the files' own
  // are no stand-in for them.
  for (const std::string& err :
       {"Left out " + info + "foo.digsigsums: out of memory\n",
        "Cannot create list\nLeft out " + info + "foo.digsigsums: out of memory\n"}) {
    if (const auto run = run_failing_with(err)) {
      EXPECT_EQ(run->result, package_no_source);
      EXPECT_TRUE(run->requests.empty());
    }
  }
  ASSERT_EQ(::unlink((info + "foo.digsigsums").c_str()), 0);
  if (const auto run = run_failing_with("No digsigsums file\nLeft out " + info +
                                        "foo.md5sums: out of memory\n")) {
    EXPECT_EQ(run->result, package_reported);
    EXPECT_EQ(run->requests, std::vector<std::string>{from_list});
  }
  // The last source: nothing stands in for it.
  ASSERT_EQ(::unlink((info + "foo.md5sums").c_str()), 0);
  if (const auto run =
          run_failing_with("No digsigsums file\nLeft out " + info + "foo.list: out of memory\n")) {
    EXPECT_EQ(run->result, package_no_source);
    EXPECT_TRUE(run->requests.empty());
  }
}

TEST_F(PackageFaults, AListThatIsThereButCannotBeLoadedIsNamed) {
  // A pseudo file claims a size of 0 and holds more: the reader cannot load it whole.
  test::make_dirs(info);
  ASSERT_EQ(::symlink("/proc/self/status", (info + "foo.md5sums").c_str()), 0);
  const std::string in_list = script("in-list");
  write_file(info + "foo.list", in_list + "\n");
  write_file(admin / "diversions", "");
  const test::report_run run = report();
  EXPECT_EQ(run.result, package_reported);
  EXPECT_EQ(run.err, "No digsigsums file\nLeft out " + info + "foo.md5sums: cannot be read\n");
  EXPECT_EQ(run.requests,
            std::vector<std::string>{request_line("foo", in_list, test::sha1sum_of(in_list), 'F')});
}

TEST_F(PackageFaults, AManifestEntryWithoutMemoryIsNamed) {
  write_file(info + "foo.digsigsums", "H 40 " + digest_a + " R 5 opt/a\nR 5 opt/b\nR 5 opt/c\n");
  write_file(info + "foo.list", "/opt/a\n/opt/b\n/opt/c\n");
  write_file(admin / "diversions", "");
  // Each entry takes its "/"-prefixed path, a node, and copies of its path and digest.
  std::vector<std::string> named;
  for (long fail_at = 1; fail_at < 40; ++fail_at) {
    const test::alloc_fault fault(fail_at);
    const test::report_run run = report();
    if (!fault.fired()) {
      break;
    }
    EXPECT_EQ(fault.live_blocks(), 0U);
    for (const char* path : {"/opt/a", "/opt/b", "/opt/c"}) {
      const std::string request = request_line("foo", path, digest_a, 'F');
      const bool sent =
          std::find(run.requests.begin(), run.requests.end(), request) != run.requests.end();
      // The entry's own allocations, or its request's.
      const bool said = run.err.find(std::string("Left out ") + path + ": ") != std::string::npos;
      if (run.result == 0 && run.err.find("Left out " + info) == std::string::npos) {
        EXPECT_TRUE(sent != said) << path << " at allocation " << fail_at << ":\n" << run.err;
      }
      if (said) {
        named.push_back(path);
      }
    }
  }
  EXPECT_GE(named.size(), 3U) << "each entry's allocations were tried";
}

// What a report reads of ADMIN/diversions, against one load of it by the table's own reader.
TEST_F(PackageFaults, ContractDiversionsAreReadOncePerReportOnTheListedPaths) {
  write_file(admin / "diversions", "/x\n/x.real\nbar\n");
  const std::string s1 = script("s1");
  const std::string s2 = script("s2");
  write_file(info + "foo.preinst", "#!/bin/sh\n", 0755);
  std::string one_load;
  {
    test::open_watch watch(admin.path());
    ASSERT_TRUE(watch.watching());
    const diversion_table_ptr table(
        diversion_table_load_from(admin.path().c_str(), standard_error()));
    ASSERT_NE(table, nullptr);
    one_load = watch.opened();
  }
  ASSERT_NE(one_load.find("diversions"), std::string::npos);
  for (const char* source : {"md5sums", "list"}) {
    SCOPED_TRACE(source);
    const bool md5sums = std::string(source) == "md5sums";
    std::string listed;
    for (const std::string& path : {s1, s2}) {
      listed += (md5sums ? md5sums_line(path) : path) + "\n";
    }
    const std::string list_path = info + "foo." + source;
    write_file(list_path, listed);
    test::open_watch watch(admin.path());
    const test::report_run run = report();
    EXPECT_EQ(run.requests.size(), 3U);
    EXPECT_EQ(watch.opened(), one_load);
    ASSERT_EQ(::unlink(list_path.c_str()), 0);
  }
}

// With no descriptor to be had, a manifest says nothing of itself: it is not taken for absent,
// by a report or by a check.
TEST_F(PackageFaults, AManifestThatCannotBeOpenedForWantOfDescriptorsIsLeftOut) {
  write_file(admin / "diversions", "");
  write_file(info + "foo.digsigsums", "H 40 " + digest_a + " R 1 x\n");
  write_file(info + "foo.list", script("listed") + "\n");
  const std::string said =
      "Left out " + info + "foo.digsigsums: cannot be opened (" + std::strerror(EMFILE) + ")\n";
  bool limited = false;
  const test::report_run run = test::run_report([&] {
    const no_free_descriptor none;
    limited = none.set();
    return report_package_files("foo");
  });
  if (!limited) {
    GTEST_SKIP() << "the descriptor limit cannot be lowered here";
  }
  EXPECT_EQ(run.err, said);
  EXPECT_EQ(run.result, package_no_source);
  EXPECT_TRUE(run.requests.empty());

  package_outcome outcome;
  const test::report_run check = test::run_report([&] {
    const package_to_report foo{"foo", ""};
    package_run many;
    many.where = dpkg_location{admin.path().c_str(), ""};
    many.verify = true;
    const package_listener listener{nullptr, nullptr, nullptr,
                                    [](void* context, std::size_t, const package_outcome& done) {
                                      *static_cast<package_outcome*>(context) = done;
                                    },
                                    &outcome};
    const no_free_descriptor none;
    report_packages(&foo, 1, many, request_target{nullptr, nullptr}, listener, standard_error());
    return 0;
  });
  EXPECT_EQ(check.err, said);
  EXPECT_EQ(outcome.left_out, 1U);
  EXPECT_FALSE(outcome.from_manifest);
}

}  // namespace
}  // namespace kelvo
