// SPDX-License-Identifier: GPL-2.0-or-later
// The path normaliser that gives every spelling of one place one name (the admin directory and
// the root are compared and prefixed by it): a table of spellings and the one each comes to.
#include "base/path.h"

#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(NormalPath, EverySpellingComesToItsOneName) {
  struct spelling {
    const char* given;
    const char* normal;
  };
  const spelling absolute[] = {
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"/./", "/"},
      {"///.//.", "/"},
      {"/var/lib/dpkg", "/var/lib/dpkg"},
      {"/var/lib/dpkg/", "/var/lib/dpkg"},
      {"//var//lib///dpkg", "/var/lib/dpkg"},
      {"/var/./lib/dpkg/.", "/var/lib/dpkg"},
      {"/./var/lib/./dpkg/./", "/var/lib/dpkg"},
      // Only "." itself is dropped: a name that begins with a dot, and "..", are kept.
      {"/.hidden/..dots/...", "/.hidden/..dots/..."},
      {"/var/../lib/..", "/var/../lib/.."},
  };
  for (const spelling& path : absolute) {
    SCOPED_TRACE(path.given);
    const heap_text normal = normal_path(path.given);
    ASSERT_TRUE(normal);
    EXPECT_STREQ(normal.get(), path.normal);
    EXPECT_TRUE(is_normal_path(normal.get()));
    EXPECT_EQ(is_normal_path(path.given), std::string(path.given) == path.normal);
  }

  char working[PATH_MAX];
  ASSERT_NE(::getcwd(working, sizeof working), nullptr);
  const std::string here = std::string(working) == "/" ? "" : working;
  const spelling relative[] = {
      {".", ""}, {"./", ""}, {"a", "/a"}, {"./a//b/./", "/a/b"}, {"../a", "/../a"},
  };
  for (const spelling& path : relative) {
    SCOPED_TRACE(path.given);
    const heap_text normal = normal_path(path.given);
    ASSERT_TRUE(normal);
    const std::string expected = here + path.normal;
    EXPECT_EQ(normal.get(), expected.empty() ? "/" : expected);
    EXPECT_FALSE(is_normal_path(path.given));
  }
}

}  // namespace
}  // namespace kelvo
