// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

int main(int argc, char** argv) {
  // First, while nothing has been started or written: this may replace the process with itself
  // run inside the private namespace.
  kelvo::test::enter_sandbox(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
