#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

int main(int argc, char** argv) {
  // Namespaces can only be entered while the process has one thread.
  kelvo::test::enter_sandbox();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
