// The hook executable as dpkg runs it: environment in, requests and messages out, exit status.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_peer.h"

namespace kelvo {
namespace {

using test::env_change;

const std::string tmp_ci = "/var/lib/dpkg/tmp.ci/";
const std::string digest_a = "0123456789abcdef0123456789abcdef01234567";

struct hook_run {
  test::run_result process;
  std::vector<std::string> requests;
};

// Runs the hook with the given environment (on top of a clean one for the hook's variables)
// and, unless no_channel, a test peer as its hash service.
hook_run run_hook(std::vector<env_change> env, const std::vector<std::string>& args = {},
                  test::peer_faults faults = {}, bool no_channel = false,
                  bool ignore_sigpipe = false) {
  test::test_peer peer(faults);
  std::vector<env_change> full = {{"DPKG_WRAPPER_DEBUG", std::nullopt},
                                  {"DPKG_PERPKG_PREINVOKE_PACKAGE", std::nullopt},
                                  {"KELVO_HASH_FDS", std::nullopt}};
  if (!no_channel) {
    full.push_back({"KELVO_HASH_FDS", peer.fds_value()});
  }
  full.insert(full.end(), env.begin(), env.end());
  std::vector<std::string> argv;
  if (ignore_sigpipe) {
    // The shell hands an ignored SIGPIPE on through exec, as a caller of the hook may.
    argv = {"/bin/sh", "-c", "trap '' PIPE; exec \"$0\" \"$@\"", KELVO_PREINST_HOOK};
  } else {
    argv = {KELVO_PREINST_HOOK};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  hook_run run{test::run_program(argv, full, "", {peer.hook_read_fd(), peer.hook_write_fd()}), {}};
  for (const hash_request& request : peer.finish().requests) {
    run.requests.push_back(request.line);
  }
  return run;
}

void write_sample_package() {
  test::write_file(tmp_ci + "digsigsums", "H 40 " + digest_a +
                                              " R 30 var/lib/dpkg/info/foo.preinst\n"
                                              "R 31 var/lib/dpkg/info/foo.postinst\n");
}

class Hook : public testing::Test {
 protected:
  void SetUp() override { KELVO_REQUIRE_SANDBOX(); }
};

TEST_F(Hook, ReportsTheScriptsAndNeverWritesStandardOutput) {
  write_sample_package();
  const hook_run run = run_hook({{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}});
  EXPECT_EQ(run.process.status, 0);
  EXPECT_EQ(run.process.out, "");
  EXPECT_EQ(run.process.err, "");
  EXPECT_EQ(run.requests, (std::vector<std::string>{
                              test::request_line("foo", tmp_ci + "preinst", digest_a, 'T'),
                              test::request_line("foo", tmp_ci + "postinst", digest_a, 'T')}));
}

TEST_F(Hook, BannerComesFirstEvenForAnEmptyDebugValue) {
  const hook_run with_package =
      run_hook({{"DPKG_WRAPPER_DEBUG", ""}, {"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}});
  EXPECT_EQ(with_package.process.status, 0);
  EXPECT_EQ(with_package.process.err, "Kelvo preinst hook function\n");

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

  test::peer_faults closing;
  closing.close_after = 0;
  const hook_run refused =
      run_hook({{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}}, {}, closing, false, true);
  EXPECT_EQ(refused.process.status, 0);
  EXPECT_EQ(refused.process.err, "Read error (0)\nWrite error (-1)\n");
}

TEST_F(Hook, ArgumentsChangeNothing) {
  write_sample_package();
  const hook_run plain = run_hook({{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}});
  const hook_run with_args =
      run_hook({{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}}, {"--help", "-x", "foo"});
  EXPECT_EQ(with_args.process.status, plain.process.status);
  EXPECT_EQ(with_args.process.err, plain.process.err);
  EXPECT_EQ(with_args.requests, plain.requests);
}

}  // namespace
}  // namespace kelvo
