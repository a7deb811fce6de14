// SPDX-License-Identifier: GPL-2.0-or-later
// The MD5 of a file, as verify holds the files of packages without a manifest against their
// md5sums lists: RFC 1321's vectors, a file of several reads, and what is not a regular file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/process.h"

#include "base/descriptor_io.h"
#include "base/open_file.h"
#ifdef KELVO_HAVE_MD5
#include "digest/md5_file.h"
#endif

namespace kelvo {
namespace {

#ifdef KELVO_HAVE_MD5

// The hex MD5 of path, or the verdict's name.
std::string md5_of(int root_fd, const std::string& path) {
  std::uint8_t raw[md5_size];
  const digest_verdict verdict = md5_of_file(root_fd, path.c_str(), raw);
  if (verdict != digest_verdict::has_digest) {
    return std::string("verdict ") + std::to_string(static_cast<int>(verdict));
  }
  char hex[md5_hex_size];
  md5_to_hex(raw, hex);
  return hex;
}

// The MD5 that coreutils' md5sum gives.
std::string md5sum_of(const std::string& path) {
  const test::run_result result = test::run_program({"/usr/bin/md5sum", "--", path});
  return result.status == 0 && result.out.size() >= 32 ? result.out.substr(0, 32) : "";
}

TEST(Md5File, GivesTheDigestOfEveryByte) {
  test::scratch_dir scratch;
  const struct {
    std::string content;
    const char* md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Past one block of 256 KiB and not a multiple of it: every read's bytes, in order.
      {std::string(600 * 1024 + 3, 'a'), nullptr},
  };
  for (const auto& each : cases) {
    const std::string path = scratch / "file";
    test::write_file(path, each.content);
    if (each.md5 != nullptr) {
      EXPECT_EQ(md5_of(-1, path), each.md5) << each.content.size();
    } else {
      // The same bytes hashed in one piece by the test's md5sum.
      EXPECT_EQ(md5_of(-1, path), md5sum_of(path)) << each.content.size();
    }
  }
}

TEST(Md5File, OpensOnlyRegularFilesAndSaysWhyNot) {
  test::scratch_dir scratch;
  const std::string fifo = scratch / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::uint8_t raw[md5_size];
  // A FIFO with no writer would block a reader: it is never opened.
  EXPECT_EQ(md5_of_file(-1, fifo.c_str(), raw), digest_verdict::not_regular);
  EXPECT_EQ(md5_of_file(-1, scratch.path().c_str(), raw), digest_verdict::not_regular);
  errno = 0;
  EXPECT_EQ(md5_of_file(-1, (scratch / "none").c_str(), raw), digest_verdict::cannot_open);
  EXPECT_EQ(errno, ENOENT);

  // A link in a file's place is no regular file itself (dpkg --verify: its mode differs), as it
  // stands and inside a root, where the directory on the way may be a link (merged /usr).
  test::write_file(scratch / "root/usr/lib/file", "abc");
  ASSERT_EQ(::symlink("file", (scratch / "root/usr/lib/link").c_str()), 0);
  ASSERT_EQ(::symlink("usr/lib", (scratch / "root/lib").c_str()), 0);
  EXPECT_EQ(md5_of_file(-1, (scratch / "root/usr/lib/link").c_str(), raw),
            digest_verdict::not_regular);
  const file_descriptor root(open_root((scratch / "root").c_str()));
  ASSERT_TRUE(root);
  EXPECT_EQ(md5_of_file(root.get(), "/usr/lib/link", raw), digest_verdict::not_regular);
  EXPECT_EQ(md5_of_file(root.get(), "/lib/link", raw), digest_verdict::not_regular);
  EXPECT_EQ(md5_of(root.get(), "/lib/file"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5_of(root.get(), "/usr/lib/file"), "900150983cd24fb0d6963f7d28e17f72");
}

#else

TEST(Md5File, NeedsLibcrypto) { GTEST_SKIP() << "built without libcrypto (libssl-dev)"; }

#endif

}  // namespace
}  // namespace kelvo
