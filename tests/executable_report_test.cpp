// SPDX-License-Identifier: GPL-2.0-or-later
// The executable-file report: one file, reported with the flag T when any execute bit is set.
#include "report/executable_report.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"
#include "tests/support/test_peer.h"

namespace kelvo {
namespace {

test::report_run report(const std::string& path, mode_t mode, test::peer_faults faults = {}) {
  return test::run_report(
      [&path, mode] { return report_executable_file("foo", path.c_str(), mode); }, faults);
}

class ExecutableReport : public testing::Test {
 protected:
  void SetUp() override {
    test::write_file(script, "#!/bin/sh\necho tool\n", 0755);
    test::write_file(plain, "echo no interpreter line\n", 0755);
  }
  test::scratch_dir dir;
  const std::string script = dir / "tool";
  const std::string plain = dir / "plain";
};

class ExecuteBits : public ExecutableReport, public testing::WithParamInterface<mode_t> {};

TEST_P(ExecuteBits, AnyOneIsEnough) {
  // The path goes into the request exactly as given.
  const std::string as_given = dir.path() + "/./tool";
  const test::report_run run = report(as_given, GetParam());
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.requests, std::vector<std::string>{
                              test::request_line("foo", as_given, test::sha1sum_of(script), 'T')});
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Modes, ExecuteBits,
                         testing::Values(0700, 0610, 0601, 0100755, 0111, 04001));

class NoExecuteBit : public ExecutableReport, public testing::WithParamInterface<mode_t> {};

TEST_P(NoExecuteBit, NothingIsConsultedReadOrSent) {
  // No channel and a path that does not exist: neither may be looked at.
  const test::scoped_env env("KELVO_HASH_FDS", std::nullopt);
  test::stderr_capture err;
  EXPECT_EQ(report_executable_file("foo", (dir / "missing").c_str(), GetParam()),
            executable_reported);
  EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, NoExecuteBit,
                         testing::Values(0644, 0, 04666, 02666, 01666, 0100666, 0040666, 07666));

TEST_F(ExecutableReport, WithoutAChannelTheFileIsNotOpened) {
  const test::scoped_env env("KELVO_HASH_FDS", std::nullopt);
  test::stderr_capture err;
  // A missing file would give -2 if it were looked at first.
  EXPECT_EQ(report_executable_file("foo", (dir / "missing").c_str(), 0755), executable_no_channel);
  EXPECT_EQ(err.text(), "No KELVO_HASH_FDS environment\n");
}

TEST_F(ExecutableReport, FileWithoutADigestSendsNothing) {
  for (const std::string& path : {plain, dir.path(), dir / "missing"}) {
    const test::report_run run = report(path, 0755);
    EXPECT_EQ(run.result, -2) << path;
    EXPECT_TRUE(run.requests.empty()) << path;
  }
}

TEST_F(ExecutableReport, UnacknowledgedRequestGivesMinus3) {
  const test::report_run run = report(script, 0755, test::peer_faults{.close_after = 0});
  EXPECT_EQ(run.result, -3);
  EXPECT_EQ(run.requests.size(), 1U);
  EXPECT_EQ(run.err, "Read error (0)\n");
}

TEST_F(ExecutableReport, FileOfARootIsReadUnderItAndNamedAsGiven) {
  // The root holds the script at the path that, outside it, names the file without a digest.
  test::write_file(dir.path() + plain, "#!/bin/sh\necho under the root\n", 0755);
  const dpkg_location where{"/nonexistent-admin-dir", dir.path().c_str()};
  const test::report_run run = test::run_report([&] {
    hash_fds fds{};
    if (get_hash_fds(fds.read_fd, fds.write_fd) != hash_fds_read) {
      return executable_no_channel;
    }
    return report_executable_file_at(where, "foo", plain.c_str(), 0755, channel_target(fds));
  });
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.requests, std::vector<std::string>{test::request_line(
                              "foo", plain, test::sha1sum_of(dir.path() + plain), 'T')});
}

}  // namespace
}  // namespace kelvo
