// SPDX-License-Identifier: GPL-2.0-or-later
// Opening the files the system reads: nothing but a regular file is ever opened, descriptors
// are close-on-exec, and the walk that stands in for openat2 resolves as openat2 does and never
// leads out of the root, not even when a directory is moved out of it during the walk.
#include "base/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/descriptor_io.h"
#include "digest/file_digest.h"
#include "pkgdb/whole_file.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/open_watch.h"
#include "tests/support/process.h"

namespace kelvo {
namespace {

// A FIFO, and a link to it: opening one for reading is visible (inotify's IN_OPEN), as the open of
// a device would be to the device. Each reader must tell that it is no regular file without
// opening it.
TEST(OpenFile, NothingButARegularFileIsEverOpened) {
  const test::scratch_dir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  ASSERT_EQ(::symlink("fifo", (dir / "link").c_str()), 0);
  const file_descriptor root(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  test::open_watch watch(dir.path());
  ASSERT_TRUE(watch.watching());
  std::uint8_t raw[raw_digest_size];
  for (const std::string& name : {std::string("fifo"), std::string("link")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(digest_file_quiet(-1, (dir / name).c_str(), raw), digest_verdict::not_regular);
    EXPECT_EQ(digest_file_quiet(root.get(), name.c_str(), raw), digest_verdict::not_regular);
    heap_text text;
    EXPECT_EQ(read_whole_file_at((dir / name).c_str(), text), read_cannot_open);
    EXPECT_EQ(read_whole_file_in(root.get(), name.c_str(), text), read_cannot_open);
  }
  EXPECT_EQ(watch.opened(), "") << "a FIFO was opened";
}

// Every descriptor opened to read is close-on-exec: a program the tools run inherits none.
TEST(OpenFile, DescriptorsAreCloseOnExecWithAndWithoutARootAndOpenat2) {
  const test::scratch_dir dir;
  test::write_file(dir / "file", "#!/bin/sh\n");
  const auto close_on_exec = [&dir] {
    const file_descriptor root(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string failed;
    struct stat status {};
    const struct {
      const char* how;
      int fd;
    } opened[] = {
        {"open_for_reading", open_for_reading(-1, (dir / "file").c_str())},
        {"open_for_reading in a root", open_for_reading(root.get(), "file")},
        {"open_for_status in a root", open_for_status(root.get(), "/file")},
        {"open_regular_file", open_regular_file(-1, (dir / "file").c_str(), status)},
        {"open_regular_file in a root", open_regular_file(root.get(), "file", status)},
    };
    for (const auto& [how, fd] : opened) {
      const int flags = fd >= 0 ? ::fcntl(fd, F_GETFD) : -1;
      if (flags < 0 || (flags & FD_CLOEXEC) == 0) {
        failed += std::string(how) + (fd < 0 ? ": not opened; " : ": not close-on-exec; ");
      }
      if (fd >= 0) {
        ::close(fd);
      }
    }
    return failed;
  };
  EXPECT_EQ(close_on_exec(), "");
  const std::string walked = test::check_without_openat2(close_on_exec);
  if (test::check_skipped(walked)) {
    GTEST_SKIP() << walked;
  }
  EXPECT_EQ(walked, "");
}

// The open itself never waits: a FIFO swapped in for a file after its status was taken (here
// opened directly, as the reader opens it after the check) opens at once, with no writer, rather
// than holding the hook, and so dpkg, for ever. Under a time limit, in the child too.
TEST(OpenFile, AFifoOpensAtOnceWithAndWithoutARootAndOpenat2) {
  const test::scratch_dir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  const auto opens_at_once = [&dir, &fifo] {
    const test::time_limit limit(10);
    const file_descriptor root(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string failed;
    for (const auto& [how, fd] : {std::pair{"open_for_reading", open_for_reading(-1, fifo.c_str())},
                                  {"in a root", open_for_reading(root.get(), "fifo")},
                                  {"in a root, by a link", open_for_reading(root.get(), "link")}}) {
      const file_descriptor opened(fd);
      if (!opened) {
        failed += std::string(how) + ": " + std::strerror(errno) + "; ";
      }
    }
    return failed;
  };
  ASSERT_EQ(::symlink("/fifo", (dir / "link").c_str()), 0);
  EXPECT_EQ(opens_at_once(), "");
  const std::string walked = test::check_without_openat2(opens_at_once);
  if (test::check_skipped(walked)) {
    GTEST_SKIP() << walked;
  }
  EXPECT_EQ(walked, "");
}

// In a root, a file reached through links is the root's: an absolute link leads to the root's
// directory of that name (as /lib to /usr/lib in a merged image), never to the host's, even
// where a quick look along the path would have followed it there.
TEST(OpenFile, LinksOnTheWayAreFollowedInsideTheRoot) {
  const test::scratch_dir scratch;
  const std::string root = scratch / "root";
  test::write_file(root + "/usr/lib/x", "#!/bin/sh\necho inside\n");
  test::write_file(scratch / "outside/x", "#!/bin/sh\necho outside\n");
  ASSERT_EQ(::symlink("/usr/lib", (root + "/lib").c_str()), 0);
  ASSERT_EQ(::symlink((scratch / "outside").c_str(), (root + "/escape").c_str()), 0);
  struct stat inside {};
  ASSERT_EQ(::stat((root + "/usr/lib/x").c_str(), &inside), 0);
  const auto outcomes = [&] {
    const file_descriptor root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string seen;
    for (const char* path : {"/usr/lib/x", "/lib/x", "/usr/../lib/x", "/escape/x", "escape/x"}) {
      struct stat status {};
      errno = 0;
      const file_descriptor fd(open_regular_file(root_fd.get(), path, status));
      seen += std::string(path) + ": " +
              (!fd                              ? std::string(std::strerror(errno))
               : status.st_ino == inside.st_ino ? std::string("the root's")
                                                : std::string("another file")) +
              "\n";
    }
    return seen;
  };
  const std::string expected =
      "/usr/lib/x: the root's\n/lib/x: the root's\n"
      "/usr/../lib/x: the root's\n/escape/x: " +
      std::string(std::strerror(ENOENT)) + "\nescape/x: " + std::strerror(ENOENT) + "\n";
  EXPECT_EQ(outcomes(), expected);
  const std::string walked = test::check_without_openat2(outcomes);
  if (test::check_skipped(walked)) {
    GTEST_SKIP() << walked;
  }
  EXPECT_EQ(walked, expected);
}

// The errno each resolution gives for paths that end oddly: the walk must agree with openat2.
std::string resolution_outcomes(const std::string& root_path) {
  const file_descriptor root(::open(root_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Components short enough each, too many together.
  std::string too_long;
  while (too_long.size() < PATH_MAX) {
    too_long += "/dir";
  }
  const std::vector<std::string> paths = {
      "/dir/file",     "/dir/file/",    "/dir/file//",  "/dir/",       "/dir//", "/link-to-file/",
      "/link-to-dir/", "/link-to-file", "/dir/missing", "/dir/file/x", too_long,
  };
  std::string outcomes;
  for (const std::string& path : paths) {
    errno = 0;
    const int fd = open_for_reading(root.get(), path.c_str());
    const int error = errno;
    outcomes += (path.size() > 40 ? std::string("(PATH_MAX bytes)") : path) + ": " +
                (fd >= 0 ? std::string("opened") : std::strerror(error)) + "\n";
    if (fd >= 0) {
      ::close(fd);
    }
  }
  return outcomes;
}

TEST(OpenFile, TheWalkResolvesAsOpenat2Does) {
  const test::scratch_dir root;
  test::write_file(root / "dir/file", "#!/bin/sh\n");
  ASSERT_EQ(::symlink("/dir/file", (root / "link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink("dir", (root / "link-to-dir").c_str()), 0);
  const std::string by_openat2 = resolution_outcomes(root.path());
  EXPECT_NE(by_openat2.find("/dir/file/: " + std::string(std::strerror(ENOTDIR))),
            std::string::npos)
      << by_openat2;
  EXPECT_NE(by_openat2.find("(PATH_MAX bytes): " + std::string(std::strerror(ENAMETOOLONG))),
            std::string::npos)
      << by_openat2;
  const std::string walked =
      test::check_without_openat2([&root] { return resolution_outcomes(root.path()); });
  if (test::check_skipped(walked)) {
    GTEST_SKIP() << walked;
  }
  EXPECT_EQ(walked, by_openat2);
}

// The kernel may answer a ".." in a root with EAGAIN when anything on the system was renamed
// meanwhile (it cannot tell that from an attempt to climb out): while another thread renames a
// file to and fro, every open of a path with ".." in it still finds its file.
TEST(OpenFile, RenamesElsewhereNeverFailAPathThatClimbs) {
  const test::scratch_dir scratch;
  const std::string root = scratch / "root";
  test::write_file(root + "/usr/lib/x", "#!/bin/sh\n");
  test::write_file(scratch / "a", "");
  const file_descriptor root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::atomic<bool> done{false};
  std::thread renamer([&] {
    const std::string a = scratch / "a";
    const std::string b = scratch / "b";
    while (!done.load()) {
      ::rename(a.c_str(), b.c_str());
      ::rename(b.c_str(), a.c_str());
    }
  });
  int failed = 0;
  int first_error = 0;
  for (int i = 0; i < 5000; ++i) {
    struct stat status {};
    const int fd = open_regular_file(root_fd.get(), "/usr/../usr/lib/x", status);
    if (fd < 0) {
      first_error = failed++ == 0 ? errno : first_error;
    } else {
      ::close(fd);
    }
  }
  done = true;
  renamer.join();
  EXPECT_EQ(failed, 0) << "first: " << std::strerror(first_error);
}

// While the walk goes down into root/d/e, another thread moves e out of the root and back. A ".."
// taken from the moved directory would climb outside; the walk must notice, every time, and
// never reach the file of the same name outside the root.
TEST(OpenFile, TheWalkNeverClimbsOutOfTheRootThroughAMovedDirectory) {
  const test::scratch_dir scratch;
  const std::string root = scratch / "root";
  test::make_dirs(root + "/d/e");
  test::make_dirs(scratch / "out");
  test::write_file(root + "/secret", "#!/bin/sh\necho inside\n");
  test::write_file(scratch / "secret", "#!/bin/sh\necho outside\n");
  const std::string outside = test::sha1sum_of(scratch / "secret");
  const std::string found = test::check_without_openat2([&] {
    const file_descriptor root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::atomic<bool> done{false};
    std::thread mover([&] {
      const std::string in = root + "/d/e";
      const std::string out = scratch / "out/e";
      while (!done.load()) {
        ::rename(in.c_str(), out.c_str());
        ::rename(out.c_str(), in.c_str());
      }
    });
    int escaped = 0;
    for (int i = 0; i < 20000; ++i) {
      std::uint8_t raw[raw_digest_size];
      if (digest_file_quiet(root_fd.get(), "d/e/../../secret", raw) == digest_verdict::has_digest) {
        char hex[hex_digest_size];
        digest_to_hex(raw, hex);
        escaped += outside == hex ? 1 : 0;
      }
    }
    done = true;
    mover.join();
    return escaped == 0 ? std::string()
                        : std::to_string(escaped) + " walks read the file outside the root";
  });
  if (test::check_skipped(found)) {
    GTEST_SKIP() << found;
  }
  EXPECT_EQ(found, "");
}

}  // namespace
}  // namespace kelvo
