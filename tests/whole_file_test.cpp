// SPDX-License-Identifier: GPL-2.0-or-later
// The whole-file reader: one of dpkg's files loaded as a NUL-terminated text.
#include "pkgdb/whole_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "pkgdb/original_interface.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/files.h"
#include "tests/support/host_probe.h"
#include "tests/support/process.h"

namespace kelvo {
namespace {

// A text that is not none, so that each test sees whether the reader reset it.
heap_text placeholder() {
  heap_text text = heap_alloc_text(1);
  text.get()[0] = '\0';
  return text;
}

struct load_case {
  const char* name;
  std::string content;
};

void PrintTo(const load_case& c, std::ostream* out) { *out << c.name; }

class WholeFileContents : public testing::TestWithParam<load_case> {};

TEST_P(WholeFileContents, LoadedUnchangedWithOneTerminator) {
  const test::scratch_dir dir;
  const std::string path = dir / "file";
  test::write_file(path, GetParam().content);
  heap_text text = placeholder();
  const std::int32_t result = read_whole_file(path.c_str(), "%s", text);
  ASSERT_EQ(result, static_cast<std::int32_t>(GetParam().content.size() + 1));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text.get(), GetParam().content.size()), GetParam().content);
  EXPECT_EQ(text.get()[GetParam().content.size()], '\0');
}

INSTANTIATE_TEST_SUITE_P(Files, WholeFileContents,
                         testing::Values(load_case{"empty", ""}, load_case{"five", "hello"},
                                         load_case{"nul_inside", std::string("ab\0cd\n", 6)},
                                         load_case{"large", std::string(1 << 20, 'x')}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WholeFile, PathFormatTakesTheArgumentInPlaceOfItsPercentS) {
  const test::scratch_dir dir;
  test::write_file(dir / "info/foo.list", "/usr/bin/foo\n");
  const std::string format = dir / "info/%s.list";
  heap_text text;
  EXPECT_EQ(read_whole_file("foo", format.c_str(), text), 14);
  EXPECT_STREQ(text.get(), "/usr/bin/foo\n");
  EXPECT_EQ(read_whole_file("bar", format.c_str(), text), read_cannot_open);
}

TEST(WholeFile, MissingFileCannotBeOpened) {
  const test::scratch_dir dir;
  heap_text text = placeholder();
  EXPECT_EQ(read_whole_file((dir / "absent").c_str(), "%s", text), read_cannot_open);
  EXPECT_EQ(text, nullptr);
}

TEST(WholeFile, FileWithoutReadPermissionCannotBeOpened) {
  const test::scratch_dir dir;
  const std::string path = dir / "secret";
  test::write_file(path, "text", 0000);
  ::chmod(dir.path().c_str(), 0755);
  const std::optional<std::string> found = test::check_as_other_user([&path] {
    heap_text text = placeholder();
    const std::int32_t result = read_whole_file(path.c_str(), "%s", text);
    if (result != read_cannot_open) {
      return "the result is " + std::to_string(result) + ", not -2";
    }
    return std::string(text == nullptr ? "" : "a text was handed over");
  });
  if (!found) {
    GTEST_SKIP() << "no user here for whom file modes hold";
  }
  EXPECT_EQ(*found, "");
}

// Only regular files are read: a FIFO (which would block, or feed bytes that are not a file's),
// a device, a directory or a socket, also behind a symbolic link, counts as missing.
TEST(WholeFile, FifoIsRefusedWithoutBeingRead) {
  const test::scratch_dir dir;
  const std::string path = dir / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  // Holding the FIFO open both ways lets the reader's open succeed at once.
  const int keep = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(keep, 0);
  ASSERT_EQ(::write(keep, "data", 4), 4);
  heap_text text = placeholder();
  EXPECT_EQ(read_whole_file(path.c_str(), "%s", text), read_cannot_open);
  EXPECT_EQ(text, nullptr);
  char left[5] = {};
  EXPECT_EQ(::read(keep, left, sizeof left), 4) << "the FIFO was read";
  ::close(keep);
}

TEST(WholeFile, FifoWithoutAWriterIsRefusedAtOnce) {
  // A package's control area can hold a FIFO, or a link to one, in place of its manifest:
  // opening it for reading must not wait for a writer that never comes.
  const test::scratch_dir dir;
  const std::string path = dir / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  const std::string found = test::check_in_child([&path] {
    ::alarm(10);  // signal 14: the reader waited for a writer
    heap_text text = placeholder();
    const std::int32_t result = read_whole_file(path.c_str(), "%s", text);
    if (result != read_cannot_open) {
      return "the result is " + std::to_string(result) + ", not -2";
    }
    return std::string(text == nullptr ? "" : "a text was handed over");
  });
  EXPECT_EQ(found, "");
}

TEST(WholeFile, WhatIsNotARegularFileCountsAsMissing) {
  const test::scratch_dir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((dir / "fifo").c_str(), (dir / "link-to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir / "link-to-null").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "link-to-dir").c_str()), 0);
  const int keep = ::open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(keep, 0);
  for (const std::string& path :
       {dir / "link-to-fifo", std::string("/dev/null"), dir / "link-to-null",
        std::string("/dev/zero"), dir.path(), dir / "link-to-dir"}) {
    heap_text text = placeholder();
    EXPECT_EQ(read_whole_file(path.c_str(), "%s", text), read_cannot_open) << path;
    EXPECT_EQ(text, nullptr) << path;
  }
  ::close(keep);
}

TEST(WholeFile, ProcFileThatClaimsZeroBytesIsRefused) {
  heap_text text = placeholder();
  EXPECT_EQ(read_whole_file("/proc/self/status", "%s", text), read_short);
  EXPECT_EQ(text, nullptr);
}

TEST(WholeFile, FileShorterThanItsSizeIsAShortRead) {
  // sysfs attributes claim a page whatever they hold: a real short read.
  const char* attribute = "/sys/kernel/mm/transparent_hugepage/enabled";
  struct stat status {};
  if (::stat(attribute, &status) != 0 || status.st_size != 4096) {
    GTEST_SKIP() << attribute << " is not there with a page-sized length";
  }
  heap_text text = placeholder();
  EXPECT_EQ(read_whole_file(attribute, "%s", text), read_short);
  EXPECT_EQ(text, nullptr);
}

#ifndef KELVO_UNDER_SANITIZER
// Reads a sparse file of size bytes at path in a child whose address space is limited to 512
// MiB: "" when the reader gave result and handed no text over, else what it did ("skip: ..."
// where the limit is not applied, as under an emulator).
std::string read_under_address_limit(const std::string& path, off_t size, std::int32_t result) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, size) != 0) {
    return "cannot make the sparse file: " + std::string(std::strerror(errno));
  }
  ::close(fd);
  return test::check_in_child([&] {
    const rlimit limit{off_t{512} << 20, off_t{512} << 20};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) {
      return std::string("setrlimit RLIMIT_AS: ") + std::strerror(errno);
    }
    // An emulator (qemu-user) takes the limit without applying it to its guest.
    if (void* probe = std::malloc(std::size_t{768} << 20)) {
      std::free(probe);
      return std::string("skip: RLIMIT_AS is not enforced here (an emulator)");
    }
    heap_text text = placeholder();
    const std::int32_t got = read_whole_file(path.c_str(), "%s", text);
    if (got != result) {
      return "the result is " + std::to_string(got) + ", not " + std::to_string(result);
    }
    return std::string(text == nullptr ? "" : "a text was handed over");
  });
}
#endif

TEST(WholeFile, NoMemoryForTheTextIsReportedAndNothingIsHanded) {
#ifdef KELVO_UNDER_SANITIZER
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
  const test::scratch_dir dir;
  const std::string found =
      read_under_address_limit(dir / "sparse", off_t{1} << 30, read_no_memory);
  if (test::check_skipped(found)) {
    GTEST_SKIP() << found;
  }
  EXPECT_EQ(found, "");
#endif
}

// The result counts the text and its terminator in 32 bits: 2^31 - 2 bytes is the longest text
// (asked for, and here refused for want of memory), 2^31 - 1 is a short read, with nothing
// asked of the allocator. Sparse files, under a limit far below either size.
TEST(WholeFile, TheLongestTextIsOneByteShortOfTwoGibibytes) {
#ifdef KELVO_UNDER_SANITIZER
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
  const test::scratch_dir dir;
  const struct {
    off_t size;
    std::int32_t result;
  } cases[] = {{(off_t{1} << 31) - 2, read_no_memory},
               {(off_t{1} << 31) - 1, read_short},
               {off_t{1} << 31, read_short}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes");
    const std::string found =
        read_under_address_limit(dir / ("sparse-" + std::to_string(c.size)), c.size, c.result);
    if (test::check_skipped(found)) {
      GTEST_SKIP() << found;
    }
    EXPECT_EQ(found, "");
  }
#endif
}

// ---- Faults from outside: running out of memory, and a file that changes size or fails to
// read while it is being loaded

using test::make_reads_fail;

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
      {"shrinks", [](const std::string& p) { ::truncate(p.c_str(), 3); }, -5, nullptr},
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

}  // namespace
}  // namespace kelvo
