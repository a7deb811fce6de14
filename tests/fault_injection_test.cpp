// Running out of memory at every allocation the library makes: each failure gives its
// documented result, nothing leaks, and whatever can still be reported is.
#include <string>

#include <gtest/gtest.h>

#include "pkgdb/whole_file.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"

namespace kelvo {
namespace {

TEST(OutOfMemory, WholeFileReaderGivesMinus12ForThePathAndForTheText) {
  const test::scratch_dir dir;
  const std::string path = dir / "file";
  test::write_file(path, "text\n");
  for (long fail_at = 1; fail_at <= 2; ++fail_at) {
    const test::alloc_fault fault(fail_at);
    heap_text text;
    EXPECT_EQ(read_whole_file(path.c_str(), "%s", text), -12) << "allocation " << fail_at;
    EXPECT_EQ(text, nullptr);
    EXPECT_TRUE(fault.fired());
    EXPECT_EQ(fault.live_blocks(), 0U);
  }
  const test::alloc_fault none;
  heap_text text;
  EXPECT_EQ(read_whole_file(path.c_str(), "%s", text), 6);
  EXPECT_EQ(none.allocations(), 2);
}

}  // namespace
}  // namespace kelvo
