// kelvo-report as administrators and other programs run it: arguments in, requests, messages
// and exit status out; standard output only for --help.
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_peer.h"

namespace kelvo {
namespace {

using test::request_line;
using test::write_file;

const std::string info = "/var/lib/dpkg/info/";

struct tool_run {
  test::run_result process;
  std::vector<std::string> requests;
};

tool_run run_tool(const std::vector<std::string>& args, bool with_channel = true,
                  test::peer_faults faults = {}) {
  test::test_peer peer(faults);
  std::vector<std::string> argv = {KELVO_REPORT};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::vector<test::env_change> env = {
      {"KELVO_HASH_FDS",
       with_channel ? std::optional<std::string>(peer.fds_value()) : std::nullopt}};
  tool_run run{test::run_program(argv, env, "", {peer.hook_read_fd(), peer.hook_write_fd()}), {}};
  for (const hash_request& request : peer.finish().requests) {
    run.requests.push_back(request.line);
  }
  return run;
}

std::string usage_text() { return run_tool({"--help"}, false).process.out; }

class ReportTool : public testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_SANDBOX();
    write_file(script, "#!/bin/sh\necho tool\n", 0755);
    digest = test::sha1sum_of(script);
  }
  test::scratch_dir dir;
  const std::string script = dir / "tool";
  std::string digest;
};

TEST_F(ReportTool, HelpGoesToStandardOutput) {
  const tool_run run = run_tool({"--help"});
  EXPECT_EQ(run.process.status, 0);
  EXPECT_EQ(
      run.process.out.rfind("Usage: kelvo-report [--admindir DIR] [--root DIR] package NAME\n", 0),
      0U)
      << run.process.out;
  EXPECT_NE(run.process.out.find("] file PACKAGE PATH [MODE]"), std::string::npos);
  EXPECT_EQ(run.process.err, "");
  EXPECT_TRUE(run.requests.empty());
}

TEST_F(ReportTool, WrongUsageExits64WithTheUsageOnStandardError) {
  const std::string usage = usage_text();
  ASSERT_FALSE(usage.empty());
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"package"},
      {"package", "foo", "bar"},
      {"file", "foo"},
      {"file", "foo", script, "755", "extra"},
      {"files", "foo", script},
      {"--help", "package"},
      {"file", "foo", script, "9"},
      {"file", "foo", script, "75a"},
      {"file", "foo", script, ""},
      {"file", "foo", script, "-755"},
      {"file", "foo", script, "0x1ed"},
      {"file", "foo", script, "777777777777"},
  };
  for (const auto& args : wrong) {
    const tool_run run = run_tool(args);
    const std::string shown = args.empty() ? "(none)" : args[0] + " ...";
    EXPECT_EQ(run.process.status, 64) << shown;
    EXPECT_EQ(run.process.err, usage) << shown;
    EXPECT_EQ(run.process.out, "") << shown;
    EXPECT_TRUE(run.requests.empty()) << shown;
  }
}

TEST_F(ReportTool, PackageExitStatusIsTheResultNegated) {
  write_file(info + "foo.list", script + "\n");
  const tool_run reported = run_tool({"package", "foo"});
  EXPECT_EQ(reported.process.status, 0);
  EXPECT_EQ(reported.requests, std::vector<std::string>{request_line("foo", script, digest, 'F')});
  EXPECT_EQ(reported.process.out, "");

  const tool_run no_channel = run_tool({"package", "foo"}, false);
  EXPECT_EQ(no_channel.process.status, 1);
  EXPECT_EQ(no_channel.process.err, "No KELVO_HASH_FDS environment\n");

  const tool_run no_source = run_tool({"package", "bar"});
  EXPECT_EQ(no_source.process.status, 2);
  EXPECT_EQ(no_source.process.err, "No digsigsums file\n");
  EXPECT_EQ(no_source.process.out, "");
}

struct name_case {
  const char* name;
  std::vector<std::string> info_files;  // created in /var/lib/dpkg/info, each listing the script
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

TEST_F(ReportTool, FileModeIsOctalAndDecidesAlone) {
  for (const char* mode : {"755", "0755", "100711", "1"}) {
    const tool_run run = run_tool({"file", "foo", script, mode});
    EXPECT_EQ(run.process.status, 0) << mode;
    EXPECT_EQ(run.requests, std::vector<std::string>{request_line("foo", script, digest, 'T')})
        << mode;
  }
  for (const char* mode : {"644", "100644", "4666", "0"}) {
    const tool_run run = run_tool({"file", "foo", script, mode}, false);
    EXPECT_EQ(run.process.status, 0) << mode;
    EXPECT_EQ(run.process.err, "") << mode;
  }
}

TEST_F(ReportTool, WithoutModeTheFileStatusFollowsLinks) {
  const std::string readable = dir / "readable";
  write_file(readable, "#!/bin/sh\n", 0644);
  const std::string to_script = dir / "to-script";
  const std::string to_readable = dir / "to-readable";
  ASSERT_EQ(::symlink(script.c_str(), to_script.c_str()), 0);
  ASSERT_EQ(::symlink(readable.c_str(), to_readable.c_str()), 0);

  const tool_run linked = run_tool({"file", "foo", to_script});
  EXPECT_EQ(linked.process.status, 0);
  EXPECT_EQ(linked.requests, std::vector<std::string>{request_line("foo", to_script, digest, 'T')});
  // The link itself is 0777; the file it names is not executable.
  const tool_run not_executable = run_tool({"file", "foo", to_readable});
  EXPECT_EQ(not_executable.process.status, 0);
  EXPECT_TRUE(not_executable.requests.empty());
}

TEST_F(ReportTool, FileThatCannotBeExaminedExits2AndSendsNothing) {
  const std::string missing = dir / "missing";
  const tool_run run = run_tool({"file", "foo", missing});
  EXPECT_EQ(run.process.status, 2);
  EXPECT_EQ(run.process.err, "Cannot stat a file " + missing + "\n");
  EXPECT_EQ(run.process.out, "");
  EXPECT_TRUE(run.requests.empty());
}

TEST_F(ReportTool, FileExitStatusIsTheResultNegated) {
  const std::string plain = dir / "plain";
  write_file(plain, "echo no interpreter line\n", 0755);
  EXPECT_EQ(run_tool({"file", "foo", script}, false).process.status, 1);
  const tool_run no_digest = run_tool({"file", "foo", plain});
  EXPECT_EQ(no_digest.process.status, 2);
  EXPECT_TRUE(no_digest.requests.empty());
  const tool_run unacknowledged = run_tool({"file", "foo", script}, true, {.close_after = 0});
  EXPECT_EQ(unacknowledged.process.status, 3);
  EXPECT_EQ(unacknowledged.process.err, "Read error (0)\n");
  EXPECT_EQ(unacknowledged.process.out, "");
}

}  // namespace
}  // namespace kelvo
