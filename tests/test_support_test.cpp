// SPDX-License-Identifier: GPL-2.0-or-later
// The test support that other checks build on: the executable-runner prefix through which the
// valgrind check watches every run of the project's executables.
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

}  // namespace
}  // namespace kelvo
