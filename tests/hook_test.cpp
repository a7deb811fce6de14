// SPDX-License-Identifier: GPL-2.0-or-later
// The hook executable as dpkg runs it: environment in, requests and messages out, exit status.
// Its admin directory is a scratch one; tests/default_paths_test.cpp runs it on /var/lib/dpkg.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/open_watch.h"
#include "tests/support/process.h"
#include "tests/support/test_peer.h"

namespace kelvo {
namespace {

using test::env_change;

const std::string digest_a = "0123456789abcdef0123456789abcdef01234567";

using hook_run = test::program_run;

// Runs the hook with the given environment (on top of a clean one for the hook's variables; the
// admin directory is the test's own, DPKG_ADMINDIR in this process) and, unless no_channel, a
// test peer as its hash service.
// With broken_stderr, standard error is a pipe whose reader has ended, as when the terminal or
// log that dpkg's messages went to is gone.
hook_run run_hook(std::vector<env_change> env, const std::vector<std::string>& args = {},
                  test::peer_faults faults = {}, bool no_channel = false,
                  bool broken_stderr = false) {
  std::vector<env_change> full = {{"DPKG_WRAPPER_DEBUG", std::nullopt},
                                  {"DPKG_PERPKG_PREINVOKE_PACKAGE", std::nullopt}};
  if (no_channel) {
    full.push_back({"KELVO_HASH_FDS", std::nullopt});
  }
  full.insert(full.end(), env.begin(), env.end());
  std::vector<std::string> argv = {KELVO_PREINST_HOOK};
  argv.insert(argv.end(), args.begin(), args.end());
  if (broken_stderr) {
    // The reader is waited for, so that it has ended before the hook starts; SIGPIPE keeps its
    // default action through exec.
    std::vector<std::string> hook = test::project_command(argv);
    argv = {"/bin/bash", "-c", "exec 2> >(exec true); wait $!; exec \"$0\" \"$@\""};
    argv.insert(argv.end(), hook.begin(), hook.end());
  }
  return test::run_with_peer(argv, full, faults);
}

class Hook : public testing::Test {
 protected:
  // The manifest names the scripts where dpkg installs them, whatever the admin directory.
  void write_sample_package() const {
    test::write_file(tmp_ci + "digsigsums", "H 40 " + digest_a +
                                                " R 30 var/lib/dpkg/info/foo.preinst\n"
                                                "R 31 var/lib/dpkg/info/foo.postinst\n");
  }

  const test::scratch_admin_dir admin;
  const std::string tmp_ci = admin / "tmp.ci/";
};

TEST_F(Hook, ReportsTheScriptsAndNeverWritesStandardOutput) {
  write_sample_package();
  const hook_run run = run_hook({{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}});
  EXPECT_EQ(run.process.status, 0);
  EXPECT_EQ(run.process.out, "");
  EXPECT_EQ(run.process.err, "");
  // Each request names the script by the path read, in the admin directory of DPKG_ADMINDIR.
  EXPECT_EQ(run.requests, (std::vector<std::string>{
                              test::request_line("foo", tmp_ci + "preinst", digest_a, 'T'),
                              test::request_line("foo", tmp_ci + "postinst", digest_a, 'T')}));
}

TEST_F(Hook, AdminDirThroughASymbolicLinkIsNamedAsGiven) {
  write_sample_package();
  const test::scratch_dir elsewhere;
  const std::string link = elsewhere / "admin";
  ASSERT_EQ(::symlink(admin.path().c_str(), link.c_str()), 0);
  const hook_run run =
      run_hook({{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}, {"DPKG_ADMINDIR", link}});
  EXPECT_EQ(run.process.err, "");
  EXPECT_EQ(run.requests,
            (std::vector<std::string>{
                test::request_line("foo", link + "/tmp.ci/preinst", digest_a, 'T'),
                test::request_line("foo", link + "/tmp.ci/postinst", digest_a, 'T')}));
}

// However DPKG_ADMINDIR spells the directory, each request names the script one way: the
// absolute path, without doubled or trailing slashes.
TEST_F(Hook, EverySpellingOfTheAdminDirNamesTheScriptOneWay) {
  write_sample_package();
  const std::string parent = admin.path().substr(0, admin.path().rfind('/'));
  const std::string name = admin.path().substr(parent.size() + 1);
  const std::vector<std::string> expected = {
      test::request_line("foo", tmp_ci + "preinst", digest_a, 'T'),
      test::request_line("foo", tmp_ci + "postinst", digest_a, 'T')};
  for (const std::string& spelling : {admin.path() + "/", admin.path() + "//", "/" + admin.path(),
                                      admin.path() + "/./", name, name + "/", "./" + name}) {
    SCOPED_TRACE(spelling);
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", parent};
    for (const std::string& word : test::project_command({KELVO_PREINST_HOOK})) {
      argv.push_back(word);
    }
    const hook_run run = test::run_with_peer(argv, {{"DPKG_WRAPPER_DEBUG", std::nullopt},
                                                    {"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"},
                                                    {"DPKG_ADMINDIR", spelling}});
    EXPECT_EQ(run.process.err, "");
    EXPECT_EQ(run.requests, expected);
  }
}

TEST_F(Hook, AdminDirThatIsNoDirectoryIsSaidInOneLineAndNothingIsReported) {
  write_sample_package();
  const std::string missing = admin / "missing";
  const std::string file = tmp_ci + "digsigsums";
  struct admin_case {
    std::string admin_dir;
    bool channel;
    std::string err;
  };
  const admin_case cases[] = {
      {missing, true, "DPKG_ADMINDIR " + missing + " is not a directory\n"},
      {file, true, "DPKG_ADMINDIR " + file + " is not a directory\n"},
      // The channel is looked at first: without one, its message is the only one.
      {missing, false, "No KELVO_HASH_FDS environment\n"},
      {file, false, "No KELVO_HASH_FDS environment\n"},
  };
  for (const admin_case& c : cases) {
    SCOPED_TRACE(c.admin_dir + (c.channel ? "" : ", no channel"));
    const hook_run run =
        run_hook({{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}, {"DPKG_ADMINDIR", c.admin_dir}}, {}, {},
                 !c.channel);
    EXPECT_EQ(run.process.status, 0);
    EXPECT_EQ(run.process.out, "");
    EXPECT_EQ(run.process.err, c.err);
    EXPECT_TRUE(run.requests.empty());
  }
}

// dpkg --root sets DPKG_ROOT and DPKG_ADMINDIR both; with DPKG_ROOT alone, the admin directory
// is the root's, as dpkg would take it.
TEST(HookRoot, WithoutDpkgAdmindirTheRootsDatabaseIsRead) {
  const test::scratch_dir root;
  const std::string tmp_ci = root / "var/lib/dpkg/tmp.ci/";
  test::write_file(tmp_ci + "preinst", "#!/bin/sh\necho in the root\n", 0755);
  const hook_run run = run_hook({{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"},
                                 {"DPKG_ADMINDIR", std::nullopt},
                                 {"DPKG_ROOT", root.path() + "/"}});
  EXPECT_EQ(run.process.status, 0);
  EXPECT_EQ(run.process.err, "");
  EXPECT_EQ(run.requests,
            std::vector<std::string>{test::request_line(
                "foo", tmp_ci + "preinst", test::sha1sum_of(tmp_ci + "preinst"), 'T')});

  const test::scratch_dir empty_root;
  const hook_run without = run_hook({{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"},
                                     {"DPKG_ADMINDIR", std::nullopt},
                                     {"DPKG_ROOT", empty_root.path()}});
  EXPECT_EQ(without.process.status, 0);
  EXPECT_EQ(without.process.err,
            "DPKG_ROOT " + empty_root.path() + " has no admin directory var/lib/dpkg\n");
  EXPECT_TRUE(without.requests.empty());
}

// dpkg runs a package's scripts chrooted in DPKG_ROOT: a script in the root's tmp.ci that is a
// link is the file it leads to inside the root, and so is its manifest.
TEST(HookRoot, ScriptsThatLinkOutOfTheRootAreReadInsideIt) {
  const test::scratch_dir scratch;
  const std::string root = scratch / "root";
  const std::string tmp_ci = root + "/var/lib/dpkg/tmp.ci/";
  const std::string host_file = scratch / "host-preinst";
  test::write_file(host_file, "#!/bin/sh\necho the host's\n", 0755);
  test::write_file(root + host_file, "#!/bin/sh\necho the root's\n", 0755);
  test::make_dirs(tmp_ci);
  ASSERT_EQ(::symlink(host_file.c_str(), (tmp_ci + "preinst").c_str()), 0);
  const std::vector<env_change> env = {{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"},
                                       {"DPKG_ADMINDIR", root + "/var/lib/dpkg"},
                                       {"DPKG_ROOT", root}};
  const hook_run run = run_hook(env);
  EXPECT_EQ(run.process.err, "");
  EXPECT_EQ(run.requests, std::vector<std::string>{test::request_line(
                              "foo", tmp_ci + "preinst", test::sha1sum_of(root + host_file), 'T')});
  // A manifest that links out of the root is the root's file of that name: none here.
  test::write_file(scratch / "host-manifest",
                   "H 40 " + digest_a + " R 30 var/lib/dpkg/info/foo.preinst\n");
  ASSERT_EQ(::symlink((scratch / "host-manifest").c_str(), (tmp_ci + "digsigsums").c_str()), 0);
  const hook_run with_manifest = run_hook(env);
  EXPECT_EQ(with_manifest.requests, run.requests);
}

TEST_F(Hook, BannerComesFirstEvenForAnEmptyDebugValue) {
  const hook_run with_package =
      run_hook({{"DPKG_WRAPPER_DEBUG", ""}, {"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}});
  EXPECT_EQ(with_package.process.status, 0);
  EXPECT_EQ(with_package.process.err,
            "Kelvo preinst hook function\n"
            "kelvo-preinst-hook: preinst: not in the package\n"
            "kelvo-preinst-hook: prerm: not in the package\n"
            "kelvo-preinst-hook: postinst: not in the package\n"
            "kelvo-preinst-hook: postrm: not in the package\n");

  const hook_run without_package = run_hook({{"DPKG_WRAPPER_DEBUG", "1"}});
  EXPECT_EQ(without_package.process.status, 255);
  EXPECT_EQ(without_package.process.err, "Kelvo preinst hook function\nPackage name is missing\n");
}

TEST_F(Hook, MissingPackageNameReadsNothingElse) {
  write_sample_package();
  // Without a package name the channel variable is not even looked at.
  const hook_run run = run_hook({}, {}, {}, true);
  EXPECT_EQ(run.process.status, 255);
  EXPECT_EQ(run.process.err, "Package name is missing\n");
  EXPECT_TRUE(run.requests.empty());
}

TEST_F(Hook, EmptyPackageNameIsAccepted) {
  test::write_file(tmp_ci + "digsigsums",
                   "H 40 " + digest_a + " R 27 var/lib/dpkg/info/.preinst\n");
  const hook_run run = run_hook({{"DPKG_PERPKG_PREINVOKE_PACKAGE", ""}});
  EXPECT_EQ(run.process.status, 0);
  EXPECT_EQ(run.requests,
            std::vector<std::string>{test::request_line("", tmp_ci + "preinst", digest_a, 'T')});
}

TEST_F(Hook, FailuresInsideTheReportLeaveTheExitStatusAtZero) {
  write_sample_package();
  const hook_run no_channel = run_hook({{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}}, {}, {}, true);
  EXPECT_EQ(no_channel.process.status, 0);
  EXPECT_EQ(no_channel.process.err, "No KELVO_HASH_FDS environment\n");

  // A service that closes its end is a failed exchange, not a signal that ends the hook.
  test::peer_faults closing;
  closing.close_after = 0;
  const hook_run refused = run_hook({{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}}, {}, closing);
  EXPECT_EQ(refused.process.status, 0);
  EXPECT_EQ(refused.process.err, "Read error (0)\nWrite error (-1)\n");
}

TEST_F(Hook, MessagesThatCannotBeWrittenCostNoRequest) {
  write_sample_package();
  test::write_file(tmp_ci + "preinst", "#!/bin/sh\necho edited after the manifest\n", 0755);
  const std::vector<env_change> debug = {{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"},
                                         {"DPKG_WRAPPER_DEBUG", "1"}};
  const hook_run said = run_hook(debug);
  ASSERT_EQ(said.requests.size(), 2U);
  ASSERT_NE(said.process.err, "");
  const hook_run unsaid = run_hook(debug, {}, {}, false, true);
  EXPECT_EQ(unsaid.process.status, 0);
  EXPECT_EQ(unsaid.requests, said.requests);
}

TEST_F(Hook, ArgumentsChangeNothing) {
  write_sample_package();
  const hook_run plain = run_hook({{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}});
  ASSERT_EQ(plain.requests.size(), 2U);
  // Only a first argument of --help, -h or --version is looked at.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-x", "--help", "foo"}, {"--", "--version"}, {"--help=yes"}, {"-hx"}, {""}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const hook_run with_args = run_hook({{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}}, args);
    EXPECT_EQ(with_args.process.status, plain.process.status);
    EXPECT_EQ(with_args.process.out, "");
    EXPECT_EQ(with_args.process.err, plain.process.err);
    EXPECT_EQ(with_args.requests, plain.requests);
  }
}

TEST_F(Hook, HelpAndVersionReadNothing) {
  write_sample_package();
  const std::vector<env_change> env = {{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"},
                                       {"DPKG_WRAPPER_DEBUG", "1"}};
  for (const char* help : {"--help", "-h"}) {
    test::open_watch watch(tmp_ci);
    ASSERT_TRUE(watch.watching());
    const hook_run run = run_hook(env, {help, "ignored"});
    EXPECT_EQ(run.process.status, 0);
    EXPECT_EQ(run.process.out.rfind("Usage: kelvo-preinst-hook\n", 0), 0U) << run.process.out;
    EXPECT_NE(run.process.out.find("DPKG_WRAPPER_DEBUG"), std::string::npos);
    EXPECT_EQ(run.process.err, "") << "not even the banner";
    EXPECT_TRUE(run.requests.empty());
    EXPECT_EQ(watch.opened(), "");
  }
  const hook_run version = run_hook(env, {"--version"});
  EXPECT_EQ(version.process.status, 0);
  EXPECT_EQ(version.process.out, std::string("kelvo-preinst-hook ") + KELVO_VERSION + "\n");
  EXPECT_EQ(version.process.err, "");
  EXPECT_TRUE(version.requests.empty());
}

// With DPKG_WRAPPER_DEBUG, one line per script after the banner says what was done with it.
TEST_F(Hook, DebugSaysWhatWasDoneWithEachScript) {
  const std::vector<env_change> env = {{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"},
                                       {"DPKG_WRAPPER_DEBUG", ""}};
  write_sample_package();
  const hook_run from_manifest = run_hook(env);
  EXPECT_EQ(from_manifest.process.status, 0);
  EXPECT_EQ(from_manifest.requests.size(), 2U);
  EXPECT_EQ(from_manifest.process.err,
            "Kelvo preinst hook function\n"
            "kelvo-preinst-hook: preinst: digest from the manifest\n"
            "kelvo-preinst-hook: prerm: no digest: no digest declared in the manifest\n"
            "kelvo-preinst-hook: postinst: digest from the manifest\n"
            "kelvo-preinst-hook: postrm: no digest: no digest declared in the manifest\n");

  ASSERT_EQ(::unlink((tmp_ci + "digsigsums").c_str()), 0);
  test::write_file(tmp_ci + "preinst", "#!/bin/sh\n", 0755);
  test::write_file(tmp_ci + "postinst", "echo not a script\n", 0755);
  test::write_file(tmp_ci + "postrm", "#!/bin/sh\nexit 0\n", 0755);
  const hook_run computed = run_hook(env);
  EXPECT_EQ(computed.process.status, 0);
  EXPECT_EQ(
      computed.requests,
      (std::vector<std::string>{
          test::request_line("foo", tmp_ci + "preinst", test::sha1sum_of(tmp_ci + "preinst"), 'T'),
          test::request_line("foo", tmp_ci + "postrm", test::sha1sum_of(tmp_ci + "postrm"), 'T')}));
  EXPECT_EQ(computed.process.err,
            "Kelvo preinst hook function\n"
            "kelvo-preinst-hook: preinst: digest computed\n"
            "kelvo-preinst-hook: prerm: not in the package\n"
            "kelvo-preinst-hook: postinst: no digest: not a \"#!\" script or ELF32 file\n"
            "kelvo-preinst-hook: postrm: digest computed\n");
}

// With the debugging lines, a script whose digest the manifest declares is digested too, and a
// line says when it does not match; the request still carries the declared digest.
TEST_F(Hook, DebugSaysWhenTheScriptItselfDiffersFromItsManifest) {
  write_sample_package();
  test::write_file(tmp_ci + "preinst", "#!/bin/sh\necho edited after the manifest\n", 0755);
  test::write_file(tmp_ci + "postinst", "not a script\n", 0755);
  const hook_run debug =
      run_hook({{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}, {"DPKG_WRAPPER_DEBUG", ""}});
  EXPECT_EQ(debug.process.err,
            "Kelvo preinst hook function\n"
            "kelvo-preinst-hook: preinst: digest from the manifest; the script itself differs\n"
            "kelvo-preinst-hook: prerm: no digest: no digest declared in the manifest\n"
            "kelvo-preinst-hook: postinst: digest from the manifest; the script itself has no "
            "digest: not a \"#!\" script or ELF32 file\n"
            "kelvo-preinst-hook: postrm: no digest: no digest declared in the manifest\n");
  EXPECT_EQ(debug.requests, (std::vector<std::string>{
                                test::request_line("foo", tmp_ci + "preinst", digest_a, 'T'),
                                test::request_line("foo", tmp_ci + "postinst", digest_a, 'T')}));

  // A script that matches its declaration says nothing more; without the variable nothing of
  // this is said, or read.
  const std::string matching = "#!/bin/sh\necho as declared\n";
  test::write_file(tmp_ci + "preinst", matching, 0755);
  test::write_file(tmp_ci + "digsigsums", "H 40 " + test::sha1sum_of(tmp_ci + "preinst") +
                                              " R 30 var/lib/dpkg/info/foo.preinst\n");
  const hook_run matches =
      run_hook({{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}, {"DPKG_WRAPPER_DEBUG", ""}});
  EXPECT_NE(matches.process.err.find("kelvo-preinst-hook: preinst: digest from the manifest\n"),
            std::string::npos)
      << matches.process.err;
  test::open_watch watch(tmp_ci);
  ASSERT_TRUE(watch.watching());
  const hook_run plain = run_hook({{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}});
  EXPECT_EQ(plain.process.err, "");
  EXPECT_EQ(watch.opened().find("preinst"), std::string::npos) << watch.opened();
}

TEST_F(Hook, DebugLinesAreAllThatDebugAdds) {
  // The library's own messages stay as they are, in their places among the debugging lines.
  const std::string rejected = "H 41 " + digest_a + "a tail\n";
  test::write_file(tmp_ci + "digsigsums", rejected + "H 40 " + digest_a +
                                              " R 30 var/lib/dpkg/info/foo.preinst\n" + rejected +
                                              "R 31 var/lib/dpkg/info/foo.postinst\n");
  const hook_run plain = run_hook({{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}});
  EXPECT_EQ(plain.process.err,
            "Bad entry tail\n"
            "Bad entry tail\nBad entry tail\n"
            "Bad entry tail\nBad entry tail\n"
            "Bad entry tail\nBad entry tail\n");
  const hook_run debug =
      run_hook({{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}, {"DPKG_WRAPPER_DEBUG", "yes"}});
  EXPECT_EQ(debug.requests, plain.requests);
  EXPECT_EQ(debug.process.err,
            "Kelvo preinst hook function\n"
            "Bad entry tail\n"
            "kelvo-preinst-hook: preinst: digest from the manifest\n"
            "Bad entry tail\nBad entry tail\n"
            "kelvo-preinst-hook: prerm: no digest: no digest declared in the manifest\n"
            "Bad entry tail\nBad entry tail\n"
            "kelvo-preinst-hook: postinst: digest from the manifest\n"
            "Bad entry tail\nBad entry tail\n"
            "kelvo-preinst-hook: postrm: no digest: no digest declared in the manifest\n");
}

// A service that stalls, with KELVO_HASH_TIMEOUT set: each request fails in time and the hook
// goes on and exits 0, as with a closed channel.
TEST_F(Hook, AStalledServiceWithATimeLimitLeavesTheExitStatusAtZero) {
  const test::time_limit limit(20);
  write_sample_package();
  test::peer_faults stalling;
  stalling.before_ack = [](const void*) { ::sleep(1); };
  const hook_run run = run_hook(
      {{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}, {"KELVO_HASH_TIMEOUT", "100"}}, {}, stalling);
  EXPECT_EQ(run.process.status, 0);
  EXPECT_EQ(run.process.err, "Read error (-1)\nRead error (-1)\n");
}

}  // namespace
}  // namespace kelvo
