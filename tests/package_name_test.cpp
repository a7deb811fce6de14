// SPDX-License-Identifier: GPL-2.0-or-later
// Package names as kelvo-report takes them: a name dpkg would refuse is refused alone, and a
// name without an architecture falls back to the one architecture-qualified name that has files.
// The database is a scratch admin directory.
// Then the packages a run is asked for, as the library gives them: the names resolved, and the
// status database that a name needed handed on, so that the pipeline reads it no second time.
#include "pkgdb/package_name.h"

#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkgdb/whole_file.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"
#include "tests/support/test_peer.h"

namespace kelvo {
namespace {

using test::request_line;
using test::write_file;

// A run of kelvo-report: the requests the peer read, one by one and as the channel carries them.
struct tool_run {
  test::run_result process;
  std::vector<std::string> requests;
  std::string channel;
};

// kelvo-report with args under a fresh test peer, DPKG_ROOT unset.
tool_run run_tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {KELVO_REPORT};
  argv.insert(argv.end(), args.begin(), args.end());
  test::program_run program = test::run_with_peer(argv, {{"DPKG_ROOT", std::nullopt}}, {});
  tool_run run{std::move(program.process), std::move(program.requests), {}};
  for (const std::string& line : run.requests) {
    run.channel += line;
  }
  return run;
}

// DPKG_ADMINDIR's scratch database and a script for its lists to name.
class ReportTool : public testing::Test {
 protected:
  void SetUp() override {
    write_file(script, "#!/bin/sh\necho tool\n", 0755);
    digest = test::sha1sum_of(script);
  }
  const test::scratch_admin_dir admin;  // DPKG_ADMINDIR
  const std::string info = admin / "info/";
  test::scratch_dir dir;
  const std::string script = dir / "tool";
  std::string digest;
};

TEST(ValidPackageName, NamesDpkgWouldRefuseAreRefusedAndTheRestIsReported) {
  const test::scratch_admin_dir admin;
  const test::scratch_dir dir;
  const std::string script = dir / "tool";
  write_file(script, "#!/bin/sh\n", 0755);
  write_file(admin / "info/ok.list", script + "\n");
  // What a name with a "/" would read: a list outside the info database.
  write_file(admin / "outside.list", script + "\n");
  write_file(admin / "diversions", "");
  const std::vector<std::string> refused = {
      "../outside", "Upper", "x/y", "foo:I386", "foo:", "-dash", "_under", "sp ace", "",
      // dpkg wants a letter or digit first: these name files in the info directory all the same.
      ".dot", "+plus"};
  write_file(admin / "info/.dot.list", script + "\n");
  write_file(admin / "info/+plus.list", script + "\n");
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    const tool_run run = run_tool({"package", name, "ok"});
    if (name.starts_with('-')) {
      EXPECT_EQ(run.process.status, 64);
      continue;
    }
    EXPECT_EQ(run.process.status, 2);
    EXPECT_EQ(run.process.err, "kelvo-report: " + name +
                                   ": not a valid package name\nkelvo-report: 1 package has no "
                                   "digsigsums manifest; its files' own digests were sent\n");
    EXPECT_EQ(run.channel, request_line("ok", script, test::sha1sum_of(script), 'F'));
  }
  // One character is a name: dpkg-deb builds a package "b", and dpkg installs it.
  write_file(admin / "info/b.list", script + "\n");
  const tool_run one = run_tool({"--quiet", "package", "b"});
  EXPECT_EQ(one.process.status, 0) << one.process.err;
  EXPECT_EQ(one.channel, request_line("b", script, test::sha1sum_of(script), 'F'));
  for (const std::string name : {"ok", "0k", "a+b-c.d", "lib32:i386", "x1:arm-64", "b", "7"}) {
    const tool_run run = run_tool({"--quiet", "package", name});
    EXPECT_EQ(run.process.err.find("not a valid"), std::string::npos) << name;
  }
}

struct name_case {
  const char* name;
  std::vector<std::string> info_files;  // created in ADMIN_DIR/info, each listing the script
  std::string given;
  std::string reported_as;  // empty: no source found
};

void PrintTo(const name_case& c, std::ostream* out) { *out << c.name; }

class PackageName : public ReportTool, public testing::WithParamInterface<name_case> {};

TEST_P(PackageName, FallsBackToTheOneArchitectureQualifiedName) {
  const name_case& c = GetParam();
  for (const std::string& file : c.info_files) {
    const bool md5sums = file.ends_with(".md5sums");
    write_file(info + file,
               (md5sums ? "0123456789abcdef0123456789abcdef  " + script.substr(1) : script) + "\n");
  }
  const tool_run run = run_tool({"package", c.given});
  if (c.reported_as.empty()) {
    EXPECT_EQ(run.process.status, 2);
    EXPECT_TRUE(run.requests.empty());
  } else {
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    EXPECT_EQ(run.requests,
              std::vector<std::string>{request_line(c.reported_as, script, digest, 'F')});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackageName,
    testing::Values(
        name_case{"only_an_arch_list", {"libfoo:amd64.list"}, "libfoo", "libfoo:amd64"},
        name_case{"other_names_sharing_the_prefix_do_not_count",
                  {"libfoo:amd64.list", "libfoo-bin:amd64.list", "libfoo:amd64.md5sums"},
                  "libfoo",
                  "libfoo:amd64"},
        name_case{"two_architectures_are_ambiguous",
                  {"libfoo:amd64.list", "libfoo:i386.list"},
                  "libfoo",
                  ""},
        name_case{"a_file_of_the_plain_name_wins",
                  {"libfoo.md5sums", "libfoo:amd64.list"},
                  "libfoo",
                  "libfoo"},
        name_case{"an_arch_md5sums_alone_is_not_enough", {"libfoo:amd64.md5sums"}, "libfoo", ""},
        name_case{"a_qualified_name_is_taken_as_given",
                  {"libfoo:amd64.list", "libfoo:i386.list"},
                  "libfoo:i386",
                  "libfoo:i386"}),
    [](const auto& info) { return std::string(info.param.name); });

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
