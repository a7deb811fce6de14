// SPDX-License-Identifier: GPL-2.0-or-later
// The packages a run is asked for: the names resolved, and the status database that a name needed
// handed on, so that the pipeline reads it no second time. (What each name resolves to, through
// kelvo-report, is tests/report_tool_test.cpp's PackageName.)
#include "pkgdb/package_name.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkgdb/whole_file.h"
#include "tests/support/files.h"

namespace kelvo {
namespace {

class AskForPackages : public testing::Test {
 protected:
  void SetUp() override {
    // foo is in the status database alone, bar has a file list alone.
    test::write_file(admin / "status",
                     "Package: foo\nStatus: install ok installed\nArchitecture: all\n"
                     "Conffiles:\n /etc/foo.conf 0123456789abcdef0123456789abcdef\n\n");
    test::write_file(admin / "info/bar.list", "/usr/bin/bar\n");
  }
  std::vector<asked_package> ask(const std::vector<std::string>& names) const {
    return ask_for_packages(dpkg_location{admin.path().c_str(), ""}, -1, names);
  }
  const test::scratch_admin_dir admin;
};

TEST_F(AskForPackages, NamesWithFilesOfTheirOwnLeaveTheStatusDatabaseUnread) {
  const std::vector<asked_package> packages = ask({"bar", "Bad"});
  ASSERT_EQ(packages.size(), 2U);
  EXPECT_EQ(packages[0].given, "bar");
  EXPECT_EQ(packages[0].name, asked_name::accepted);
  EXPECT_EQ(packages[0].info_name, "bar");
  EXPECT_EQ(packages[0].conffiles, std::nullopt);  // the pipeline reads it if it needs it
  EXPECT_EQ(packages[1].given, "Bad");
  EXPECT_EQ(packages[1].name, asked_name::refused);
  EXPECT_EQ(packages[1].info_name, "");
  EXPECT_EQ(packages[1].conffiles, std::nullopt);
}

TEST_F(AskForPackages, TheStatusDatabaseReadForOneNameServesEveryPackage) {
  std::vector<installed_package> installed;
  ASSERT_EQ(read_installed_packages(admin.path().c_str(), installed), 0);
  ASSERT_EQ(installed.size(), 1U);
  const std::vector<asked_package> packages = ask({"bar", "foo", "Bad"});
  ASSERT_EQ(packages.size(), 3U);
  EXPECT_EQ(packages[0].info_name, "bar");
  EXPECT_EQ(packages[0].conffiles, std::optional<std::string>(""));  // none in the database
  EXPECT_EQ(packages[1].info_name, "foo");
  EXPECT_EQ(packages[1].conffiles, std::optional<std::string>(installed[0].conffiles));
  EXPECT_FALSE(installed[0].conffiles.empty());
  EXPECT_EQ(packages[2].name, asked_name::refused);
  EXPECT_EQ(packages[2].conffiles, std::nullopt);
}

TEST_F(AskForPackages, AllIsTheStatusDatabaseAsDpkgQueryShowsIt) {
  std::vector<asked_package> packages;
  ASSERT_EQ(ask_for_installed_packages(dpkg_location{admin.path().c_str(), ""}, -1, packages), 0);
  ASSERT_EQ(packages.size(), 1U);
  EXPECT_EQ(packages[0].given, "foo");
  EXPECT_EQ(packages[0].info_name, "foo");
  EXPECT_NE(packages[0].conffiles.value_or(""), "");
  const test::scratch_dir empty;
  std::vector<asked_package> none;
  EXPECT_EQ(ask_for_installed_packages(dpkg_location{empty.path().c_str(), ""}, -1, none),
            read_cannot_open);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kelvo
