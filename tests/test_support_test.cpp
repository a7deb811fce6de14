// SPDX-License-Identifier: GPL-2.0-or-later
// The test support that other checks build on: the time limit, which nests, and the
// executable-runner prefix through which the valgrind check watches every run of the project's
// executables.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace kelvo {
namespace {

TEST(ExecutableRunnerPrefix, GoesInFrontOfTheProjectsOwnExecutablesOnly) {
  const test::scoped_env wrapper("KELVO_TEST_EXEC_WRAPPER",
                                 " /usr/bin/env\tKELVO_TEST_WRAPPED=yes ");
  const std::vector<std::string> wrapped = {"/usr/bin/env", "KELVO_TEST_WRAPPED=yes", KELVO_REPORT,
                                            "--help"};
  EXPECT_EQ(test::project_command({KELVO_REPORT, "--help"}), wrapped);
  EXPECT_EQ(test::project_command(wrapped), wrapped) << "prefixed once";
  EXPECT_EQ(test::project_command({"/bin/true"}), std::vector<std::string>{"/bin/true"});

  // The peer runs under the prefix (its command inherits the variable); a shell does not.
  const test::run_result peer = test::run_program(
      {KELVO_HASH_PEER, "--", "/bin/sh", "-c", "echo \"${KELVO_TEST_WRAPPED-no}\" >&2"});
  EXPECT_EQ(peer.status, 0);
  EXPECT_EQ(peer.err, "yes\n");
  const test::run_result shell =
      test::run_program({"/bin/sh", "-c", "echo \"${KELVO_TEST_WRAPPED-no}\""});
  EXPECT_EQ(shell.out, "no\n");
}

TEST(ExecutableRunnerPrefix, EmptyMeansNone) {
  for (const char* value : {"", " \t"}) {
    const test::scoped_env wrapper("KELVO_TEST_EXEC_WRAPPER", value);
    EXPECT_EQ(test::project_command({KELVO_REPORT}), std::vector<std::string>{KELVO_REPORT});
  }
}

// A helper's limit inside a test's: the nearer one holds while both live, and the outer one is
// set again at the inner one's end, so that neither leaves the other's wait unlimited. In a
// child, whose alarm is its own.
TEST(TimeLimit, NestedLimitsTheNearerHoldsAndTheOuterComesBack) {
  const std::string found = test::check_in_child([] {
    std::string failed;
    const test::time_limit outer(50);
    {
      const test::time_limit longer(200);
      const unsigned left = ::alarm(0);
      failed += left == 0 || left > 50 ? "the outer limit did not hold; " : "";
      ::alarm(left);
    }
    {
      const test::time_limit shorter(10);
      const unsigned left = ::alarm(0);
      failed += left == 0 || left > 10 ? "the inner limit did not hold; " : "";
      ::alarm(left);
    }
    const unsigned left = ::alarm(0);
    failed += left <= 10 || left > 50 ? "the outer limit did not come back; " : "";
    ::alarm(left);
    return failed;
  });
  EXPECT_EQ(found, "");
}

}  // namespace
}  // namespace kelvo
