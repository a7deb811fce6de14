// SPDX-License-Identifier: GPL-2.0-or-later
// dpkg's own paths, end to end: with neither DPKG_ADMINDIR nor an option naming another admin
// directory, the hook reads /var/lib/dpkg/tmp.ci, and the reports read /var/lib/dpkg/info and
// /var/lib/dpkg/diversions. This binary runs inside the private /var/lib/dpkg of
// scripts/private-dpkg (tests/support/sandbox.h); every other test uses a scratch admin directory.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkgdb/diversions.h"
#include "pkgdb/original_interface.h"
#include "report/environment_entry_points.h"
#include "report/package_report.h"
#include "report/script_report.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_peer.h"

namespace kelvo {
namespace {

using test::env_change;
using test::request_line;
using test::write_file;

// The directory constants end in a slash, so a file name is appended directly: tmp_ci +
// "digsigsums" is /var/lib/dpkg/tmp.ci/digsigsums.
const std::string tmp_ci = "/var/lib/dpkg/tmp.ci/";
const std::string info = "/var/lib/dpkg/info/";
// Its 40 hex digits have to agree with the "H 40" the manifests put before it.
const std::string digest_a = "0123456789abcdef0123456789abcdef01234567";

using test::program_run;

// Runs argv with a test peer as its hash service and no admin directory or root of the
// environment, then the changes of env.
program_run run_clean(const std::vector<std::string>& argv, const std::vector<env_change>& env) {
  // The changes of env go after these entries, so a name can occur twice, such as DPKG_ADMINDIR
  // first unset and then set to a path. The tests count on the later entry taking effect, so keep
  // this order.
  std::vector<env_change> full = {{"DPKG_ADMINDIR", std::nullopt},
                                  {"DPKG_ROOT", std::nullopt},
                                  {"DPKG_WRAPPER_DEBUG", std::nullopt}};
  full.insert(full.end(), env.begin(), env.end());
  return test::run_with_peer(argv, full);
}

// Both mean the default admin directory.
const std::optional<std::string> no_admin_dir_values[] = {std::nullopt, ""};

// Labels a trace so that a failure tells the two cases apart: the empty value prints as
// DPKG_ADMINDIR="", the missing one as unset.
std::string shown(const std::optional<std::string>& value) {
  return value ? "DPKG_ADMINDIR=\"" + *value + "\"" : "DPKG_ADMINDIR unset";
}

// The tests write to fixed paths under /var/lib/dpkg, which is why the sandbox is required before
// a test body runs. The fixture does not remove those files itself; dir holds what can live
// elsewhere.
class DefaultPaths : public testing::Test {
 protected:
  void SetUp() override { KELVO_REQUIRE_SANDBOX(); }

  // The new scripts of foo as its manifest declares them (the scripts themselves are not read).
  static void write_new_manifest() {
    // The second line has no "H 40" of its own, yet both scripts are expected with digest_a. The
    // manifest names them by their paths in info, while the requests name them in tmp.ci.
    write_file(tmp_ci + "digsigsums", "H 40 " + digest_a +
                                          " R 30 var/lib/dpkg/info/foo.preinst\n"
                                          "R 31 var/lib/dpkg/info/foo.postinst\n");
  }

  test::scratch_dir dir;
};

TEST_F(DefaultPaths, HookReportsTheScriptsOfVarLibDpkgTmpCi) {
  write_new_manifest();
  // The manifest is written once for both passes, so the second also shows that the first run left
  // it readable.
  for (const std::optional<std::string>& admin_dir : no_admin_dir_values) {
    SCOPED_TRACE(shown(admin_dir));
    const program_run run =
        run_clean({KELVO_PREINST_HOOK},
                  {{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}, {"DPKG_ADMINDIR", admin_dir}});
    EXPECT_EQ(run.process.status, 0);
    EXPECT_EQ(run.process.out, "");
    EXPECT_EQ(run.process.err, "");
    // Byte for byte, as the hook has always sent them.
    EXPECT_EQ(run.requests,
              (std::vector<std::string>{
                  "hash: H 40 " + digest_a + " T 33 foo::/var/lib/dpkg/tmp.ci/preinst\n",
                  "hash: H 40 " + digest_a + " T 34 foo::/var/lib/dpkg/tmp.ci/postinst\n"}));
  }
}

TEST_F(DefaultPaths, HookNeverFallsBackToVarLibDpkgForAnAdminDirThatIsNoDirectory) {
  // A valid manifest lies in the default place, so a fallback would show up as requests. Without
  // it, an empty request list would prove nothing.
  write_new_manifest();
  // One path that does not exist and one that exists as a regular file. Both have to give the same
  // message and still status 0.
  for (const std::string& admin_dir : {dir / "missing", tmp_ci + "digsigsums"}) {
    SCOPED_TRACE(admin_dir);
    const program_run run =
        run_clean({KELVO_PREINST_HOOK},
                  {{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}, {"DPKG_ADMINDIR", admin_dir}});
    EXPECT_EQ(run.process.status, 0);
    EXPECT_EQ(run.process.err, "DPKG_ADMINDIR " + admin_dir + " is not a directory\n");
    EXPECT_TRUE(run.requests.empty());
  }
}

TEST_F(DefaultPaths, ReportToolReadsVarLibDpkgInfoAndItsDiversions) {
  const std::string kept = dir / "kept";
  const std::string moved = dir / "moved";
  write_file(kept, "#!/bin/sh\necho kept\n", 0755);
  // Only the diverted name is created. foo.list names moved, so the tool has to go through the
  // diversions to find moved.bar.
  write_file(moved + ".bar", "#!/bin/sh\necho moved by bar\n", 0755);
  write_file(info + "foo.list", kept + "\n" + moved + "\n");
  // A diversion takes three lines: the original path, the path it is moved to and the package that
  // diverts it, here bar.
  write_file("/var/lib/dpkg/diversions", moved + "\n" + moved + ".bar\nbar\n");
  // foo.list does not name this script, yet it is expected among the requests, after the listed
  // files.
  const std::string postinst = info + "foo.postinst";
  write_file(postinst, "#!/bin/sh\necho installed\n", 0755);
  const std::vector<std::string> expected = {
      request_line("foo", kept, test::sha1sum_of(kept), 'F'),
      request_line("foo", moved + ".bar", test::sha1sum_of(moved + ".bar"), 'F'),
      request_line("foo", postinst, test::sha1sum_of(postinst), 'F')};

  struct invocation {
    std::vector<std::string> options;
    std::vector<env_change> env;
  };
  // Four ways to end up at the root directory, all of which must give the same requests.
  const invocation invocations[] = {
      {{}, {}},
      {{}, {{"DPKG_ADMINDIR", ""}, {"DPKG_ROOT", ""}}},
      {{}, {{"DPKG_ROOT", "/"}}},
      {{"--root", "/"}, {}},
  };
  for (const invocation& how : invocations) {
    std::vector<std::string> argv = {KELVO_REPORT};
    argv.insert(argv.end(), how.options.begin(), how.options.end());
    // The options stand before the subcommand, as in "--root / package foo".
    argv.insert(argv.end(), {"package", "foo"});
    std::string shown_env;
    for (const env_change& change : how.env) {
      shown_env += " " + change.name + "=\"" + change.value.value_or("") + "\"";
    }
    SCOPED_TRACE(testing::PrintToString(argv) + shown_env);
    const program_run run = run_clean(argv, how.env);
    EXPECT_EQ(run.process.status, 0);
    // This test writes no foo.digsigsums, so the digests come from the files and the message is
    // expected beside status 0. LibraryReadsVarLibDpkg, further down, does write one.
    EXPECT_EQ(run.process.err, "No digsigsums file\n");
    EXPECT_EQ(run.requests, expected);
  }
}

TEST_F(DefaultPaths, LibraryReadsVarLibDpkg) {
  write_new_manifest();
  write_file("/var/lib/dpkg/diversions", "/a\n/b\np\n");
  // The manifest gives the path without its leading slash, foo.list gives it with one.
  write_file(info + "foo.digsigsums", "H 40 " + digest_a + " R 1 a\n");
  write_file(info + "foo.list", "/a\n");
  for (const std::optional<std::string>& admin_dir : no_admin_dir_values) {
    SCOPED_TRACE(shown(admin_dir));
    // The library is called from this process, so the variable is changed here rather than in the
    // environment of a child.
    const test::scoped_env env("DPKG_ADMINDIR", admin_dir);
    const diversion_table_ptr table(diversion_table_load());
    ASSERT_NE(table, nullptr);
    // The diversion belongs to p, so a lookup for another package, q, is redirected from /a to /b.
    EXPECT_STREQ(diversion_table_lookup(table.get(), "q", "/a"), "/b");

    const test::report_run scripts = test::run_report(
        [] { return report_maintainer_scripts("foo", nullptr, nullptr, standard_error()); });
    EXPECT_EQ(scripts.requests,
              (std::vector<std::string>{request_line("foo", tmp_ci + "preinst", digest_a, 'T'),
                                        request_line("foo", tmp_ci + "postinst", digest_a, 'T')}));

    const test::report_run files = test::run_report([] { return report_package_files("foo"); });
    // The digest is the manifest's entry for a, but the request names /b, where the diversion puts
    // the file.
    EXPECT_EQ(files.requests, std::vector<std::string>{request_line("foo", "/b", digest_a, 'F')});
  }
}

}  // namespace
}  // namespace kelvo
