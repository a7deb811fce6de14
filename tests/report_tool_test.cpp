// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-report as administrators and other programs run it: arguments in, requests, messages
// and exit status out; standard output only for --help. The database is a scratch admin
// directory, or one under a scratch root; tests/default_paths_test.cpp runs it on /var/lib/dpkg.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"
#include "tests/support/test_peer.h"

namespace kelvo {
namespace {

using test::request_line;
using test::write_file;

using tool_run = test::program_run;

// Runs kelvo-report with args, DPKG_ROOT unset and DPKG_ADMINDIR as in this process, then the
// changes of env.
tool_run run_tool(const std::vector<std::string>& args, bool with_channel = true,
                  test::peer_faults faults = {},
                  const std::vector<test::env_change>& changes = {}) {
  // An entry of changes may name a variable that an entry before it has unset, and the callers
  // count on the later one winning: DPKG_ROOT is unset here and set again by the cases of
  // ReportLocation. So changes has to stay last in env.
  std::vector<std::string> argv = {KELVO_REPORT};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<test::env_change> env = {{"DPKG_ROOT", std::nullopt}};
  // The channel to the hash service is announced in KELVO_HASH_FDS. It is unset before changes is
  // appended, so that a test can take the real channel away and put an invalid value in its place.
  if (!with_channel) {
    env.push_back({"KELVO_HASH_FDS", std::nullopt});
  }
  env.insert(env.end(), changes.begin(), changes.end());
  return test::run_with_peer(argv, env, faults);
}

// As a shell would show it, for the trace of a case.
std::string command_line(const std::vector<std::string>& args,
                         const std::vector<test::env_change>& env) {
  // The words are joined as they are, for example "DPKG_ROOT=(unset) kelvo-report package foo".
  // Just the case's own changes are shown, not the variables that run_tool or the test unsets for
  // all its cases.
  std::string line;
  for (const test::env_change& change : env) {
    line += change.name + "=" + change.value.value_or("(unset)") + " ";
  }
  line += "kelvo-report";
  for (const std::string& arg : args) {
    line += " " + arg;
  }
  return line;
}

// Gives each test a database directory and a script of its own, with the script's digest, so that
// a test has just to write the info files it is about and compare the requests with request_line.
// No package is installed at the start: a test of the command all also writes the status file,
// from which the tool learns what there is to report.
class ReportTool : public testing::Test {
 protected:
  void SetUp() override {
    // The "#!" at the start is what gives a file that is not ELF32 a digest at all, and the
    // execute bits make the file command report it when no MODE is given. The digest is taken
    // after the write and holds for the whole test, so a test must not rewrite the script.
    write_file(script, "#!/bin/sh\necho tool\n", 0755);
    digest = test::sha1sum_of(script);
  }
  // Members are built in the order they are declared: info is made from admin and script from dir,
  // so neither may move above the directory it uses. info ends in a slash, and the tests append a
  // bare file name to it, as in info + "foo.list".
  const test::scratch_admin_dir admin;  // DPKG_ADMINDIR
  const std::string info = admin / "info/";
  test::scratch_dir dir;
  const std::string script = dir / "tool";
  std::string digest;
};

TEST_F(ReportTool, HelpAndVersionGoToStandardOutput) {
  const tool_run run = run_tool({"--help"});
  EXPECT_EQ(run.process.status, 0);
  // rfind with position 0 looks at the start of the text alone, so this asks for a prefix: the
  // usage line must come first, whatever follows it.
  EXPECT_EQ(run.process.out.rfind("Usage: kelvo-report [OPTION]... package NAME...\n", 0), 0U)
      << run.process.out;
  // A sample of the help text, not the whole of it: the forms of the commands, the main options
  // and the headings by which a reader finds the exit statuses and the messages. Wording around
  // these parts can change without touching the test.
  for (const char* part : {"... all\n", "... file PACKAGE PATH [MODE]", "--jobs N", "--dry-run",
                           "--verbose", "--quiet", "Exit status", "Left out WHAT: WHY"}) {
    EXPECT_NE(run.process.out.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(run.process.err, "");
  EXPECT_TRUE(run.requests.empty());
  // Run without a channel, to show that asking for the version needs no hash service.
  const tool_run version = run_tool({"--version"}, false);
  EXPECT_EQ(version.process.status, 0);
  EXPECT_EQ(version.process.out, std::string("kelvo-report ") + KELVO_VERSION + "\n");
  EXPECT_EQ(version.process.err, "");
}

TEST_F(ReportTool, WrongUsageNamesWhatWasWrongAndExits64) {
  const std::string pointer = "Try 'kelvo-report --help' for more information.\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> wrong = {
      {{}, "no command given (package, all, file or verify)"},
      // Options may follow the command, so none is left behind "--" here.
      {{"--", "-v"}, "no command given (package, all, file or verify)"},
      {{"package"}, "package needs at least one package name"},
      {{"all", "foo"}, "all takes no package name: foo"},
      {{"file", "foo"}, "file needs PACKAGE PATH [MODE]"},
      {{"file", "foo", script, "755", "extra"}, "file needs PACKAGE PATH [MODE]"},
      {{"files", "foo", script}, "unknown command files"},
      {{"--help", "package"}, "--help takes nothing else"},
      {{"--version", "all"}, "--version takes nothing else"},
      {{"file", "foo", script, "8"}, "MODE must be octal digits: 8"},
      {{"file", "foo", script, "9"}, "MODE must be octal digits: 9"},
      {{"file", "foo", script, "75a"}, "MODE must be octal digits: 75a"},
      {{"file", "foo", script, ""}, "MODE must be octal digits: "},
      {{"file", "foo", script, "-755"}, "MODE must be octal digits: -755"},
      {{"file", "foo", script, "0x1ed"}, "MODE must be octal digits: 0x1ed"},
      {{"file", "foo", script, "777777777777"}, "MODE must be octal digits: 777777777777"},
      {{"--root"}, "option --root needs a value"},
      {{"--admindir"}, "option --admindir needs a value"},
      {{"-j"}, "option -j needs a value"},
      {{"--jobs=0", "all"}, "--jobs needs a number from 1 to 1024, not '0'"},
      {{"--jobs", "1025", "all"}, "--jobs needs a number from 1 to 1024, not '1025'"},
      {{"-j", "2x", "all"}, "--jobs needs a number from 1 to 1024, not '2x'"},
      {{"--jobs", "-1", "all"}, "--jobs needs a number from 1 to 1024, not '-1'"},
      {{"--jobs", " 1", "all"}, "--jobs needs a number from 1 to 1024, not ' 1'"},
      {{"package", "foo", "--bogus"}, "unknown option --bogus"},
      {{"all", "--help"}, "--help takes nothing else"},
      {{"verify", "files"}, "verify takes package NAME... or all, not files"},
      {{"--bogus", "package", "foo"}, "unknown option --bogus"},
      {{"-x", "package", "foo"}, "unknown option -x"},
  };
  for (const auto& [args, what] : wrong) {
    const tool_run run = run_tool(args);
    SCOPED_TRACE(command_line(args, {}));
    EXPECT_EQ(run.process.status, 64);
    std::string expected = "kelvo-report: " + what + "\n";
    expected += pointer;
    EXPECT_EQ(run.process.err, expected);
    EXPECT_EQ(run.process.out, "");
    EXPECT_TRUE(run.requests.empty());
  }
}

TEST_F(ReportTool, PackageExitStatusSaysWhatHappened) {
  write_file(info + "foo.list", script + "\n");
  const tool_run reported = run_tool({"package", "foo"});
  EXPECT_EQ(reported.process.status, 0);
  EXPECT_EQ(reported.requests, std::vector<std::string>{request_line("foo", script, digest, 'F')});
  EXPECT_EQ(reported.process.out, "");

  const tool_run no_channel = run_tool({"package", "foo"}, false);
  EXPECT_EQ(no_channel.process.status, 1);
  EXPECT_EQ(no_channel.process.err,
            "No KELVO_HASH_FDS environment\n"
            "kelvo-report: run it under a hash service (kelvo-hash-peer -- kelvo-report ...), or "
            "use --dry-run\n");
  const tool_run invalid_channel =
      run_tool({"package", "foo"}, false, {}, {{"KELVO_HASH_FDS", "x"}});
  EXPECT_EQ(invalid_channel.process.status, 1);
  EXPECT_EQ(
      invalid_channel.process.err.rfind("KELVO_HASH_FDS environment variable is invalid.\n", 0),
      0U);

  const tool_run no_source = run_tool({"package", "bar"});
  EXPECT_EQ(no_source.process.status, 2);
  // Not installed, said once: no word of its manifest first.
  EXPECT_EQ(no_source.process.err,
            "kelvo-report: bar: not installed: no digsigsums, md5sums or list file in " +
                admin.path() + "/info\n");
  EXPECT_EQ(no_source.process.out, "");
}

// Standard output that cannot take what is written (a full disk, a closed descriptor) is said,
// with the reason, and makes the exit status 4: the final flush and the close are checked, not
// only the writes that stdio makes on its own. With nothing to write, a closed one is no fault.
TEST_F(ReportTool, LostStandardOutputIsSaidAndExits4) {
  write_file(info + "foo.list", script + "\n");
  const std::string relative = script.substr(1);
  write_file(info + "foo.digsigsums",
             "H 40 " + digest + " R " + std::to_string(relative.size()) + " " + relative + "\n");
  struct lost_case {
    std::vector<std::string> args;
    bool writes;
  };
  const lost_case cases[] = {
      {{"--dry-run", "--quiet", "package", "foo"}, true},
      {{"--dry-run", "file", "foo", script}, true},
      {{"--verbose", "verify", "package", "foo"}, true},
      {{"verify", "package", "foo"}, false},
      {{"--help"}, true},
      {{"--version"}, true},
  };
  struct output_case {
    const char* redirection;
    int error;
  };
  for (const output_case output :
       {output_case{">/dev/full", ENOSPC}, output_case{"<&- >&-", EBADF}}) {
    for (const lost_case& lost : cases) {
      SCOPED_TRACE(command_line(lost.args, {}) + " " + output.redirection);
      std::vector<std::string> argv = {KELVO_REPORT};
      argv.insert(argv.end(), lost.args.begin(), lost.args.end());
      const test::run_result run =
          test::run_with_output(output.redirection, argv, {{"KELVO_HASH_FDS", std::nullopt}});
      if (!lost.writes) {
        EXPECT_EQ(run.status, 0) << run.err;
        continue;
      }
      EXPECT_EQ(run.status, 4) << run.err;
      const std::string said =
          std::string("kelvo-report: cannot write standard output: ") + std::strerror(output.error);
      EXPECT_NE(run.err.find(said + "\n"), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find(said), run.err.rfind(said)) << run.err;
    }
  }
}

// A line as dpkg writes it: the digest, two blanks, and the path without its leading slash, so
// "/x/tool" becomes "x/tool". The digest is made up and matches no file here. The tests still
// expect requests with the SHA-1 of the file itself, so the tool must take the path from the line
// and not its digest.
std::string md5sums_line(const std::string& path) {
  return "0123456789abcdef0123456789abcdef  " + path.substr(1);
}

// dpkg's md5sums lists leave the conffiles out: they come from the status database, after the
// listed files and before the installed scripts, diverted like them; the obsolete ones and
// those that dpkg removes on upgrade are named under --verbose and not reported.
TEST_F(ReportTool, ConffilesFollowTheMd5sumsListAndTheObsoleteOnesAreLeftOut) {
  // Four conffiles, one for each way they can go: init is reported as it is, cron is diverted to
  // cron_real, old is obsolete and leaving is removed on upgrade. The last two exist on disk with
  // mode 0755, so they can be left out for their flags alone and not because they are missing.
  const std::string init = dir / "etc/init.d/foo";
  const std::string cron = dir / "etc/cron.daily/foo";
  const std::string cron_real = dir / "etc/cron.daily/foo.distrib";
  const std::string old = dir / "etc/old";
  const std::string leaving = dir / "etc/leaving";
  for (const std::string& path : {init, cron_real, old, leaving}) {
    write_file(path, "#!/bin/sh\n# " + path + "\n", 0755);
  }
  // The file at the undiverted name has a text of its own. Were it read in place of cron_real, the
  // digest in the request would differ and the test would fail.
  write_file(cron, "#!/bin/sh\n# the diverting package's\n", 0755);
  write_file(info + "foo.md5sums", md5sums_line(script) + "\n");
  write_file(info + "foo.postinst", "#!/bin/sh\n", 0755);
  // A diversion takes three lines: the name given up, the name used instead, and the package that
  // diverts. It is bar's, so foo's own file is the one at cron_real.
  write_file(admin / "diversions", cron + "\n" + cron_real + "\nbar\n");
  // Each conffile line holds a path, a digest or the word newconffile, and perhaps a flag. The
  // word newconffile alone is no reason to leave a file out: cron has it and is reported, while
  // leaving has it too and is dropped for remove-on-upgrade.
  write_file(admin / "status",
             "Package: foo\nStatus: install ok installed\nArchitecture: all\n"
             "Conffiles:\n " +
                 init + " 0123456789abcdef0123456789abcdef\n " + cron + " newconffile\n " + old +
                 " 0123456789abcdef0123456789abcdef obsolete\n " + leaving +
                 " newconffile remove-on-upgrade\n\n");
  // The order is part of what is tested, since the vectors are compared element by element: the
  // listed file, the conffiles in the order of the status file, then the postinst. The diverted
  // one is named by the path where it really lies.
  const std::vector<std::string> expected = {
      request_line("foo", script, digest, 'F'),
      request_line("foo", init, test::sha1sum_of(init), 'F'),
      request_line("foo", cron_real, test::sha1sum_of(cron_real), 'F'),
      request_line("foo", info + "foo.postinst", test::sha1sum_of(info + "foo.postinst"), 'F')};
  // Both commands must give the same result. "all" finds foo through its stanza in the status
  // file, where it is "install ok installed"; "package" is told the name.
  for (const char* command : {"package", "all"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {"--verbose", command};
    if (std::string(command) == "package") {
      args.emplace_back("foo");
    }
    const tool_run run = run_tool(args);
    EXPECT_EQ(run.process.status, 0);
    EXPECT_EQ(run.requests, expected);
    EXPECT_NE(run.process.err.find("kelvo-report: foo: " + old +
                                   ": not reported: obsolete "
                                   "conffile\n"),
              std::string::npos)
        << run.process.err;
    EXPECT_NE(run.process.err.find("kelvo-report: foo: " + leaving +
                                   ": not reported: conffile removed on upgrade\n"),
              std::string::npos)
        << run.process.err;
    // Besides the line for each file, a summary counts them by reason, one of each here.
    EXPECT_NE(run.process.err.find("kelvo-report: not reported: 1 obsolete conffile, 1 conffile "
                                   "removed on upgrade\n"),
              std::string::npos)
        << run.process.err;
  }
  // The file list holds the conffiles itself: nothing is added to it.
  ASSERT_EQ(::unlink((info + "foo.md5sums").c_str()), 0);
  write_file(info + "foo.list", script + "\n");
  const tool_run from_list = run_tool({"package", "foo"});
  // The status file still names init and cron, but the list does not, so they are absent here: the
  // script from the list and the postinst are all that is sent.
  EXPECT_EQ(from_list.requests, (std::vector<std::string>{expected.front(), expected.back()}));
}

// A manifest's entries for paths its file list does not give the package are not sent: each is
// named under --verbose and counted in the summary.
TEST_F(ReportTool, ManifestEntriesThatAreNotThePackagesAreNamedAndCounted) {
  write_file(admin / "diversions", "");
  const std::string relative = script.substr(1);
  const std::string line = "H 40 " + digest + " R " + std::to_string(relative.size()) + " ";
  write_file(info + "foo.digsigsums", line + relative + "\n" + line + relative + "/../tool\n" +
                                          "H 40 " + digest + " R 8 bin/sudo\n");
  write_file(info + "foo.list", script + "\n");
  const tool_run run = run_tool({"--verbose", "package", "foo"});
  EXPECT_EQ(run.process.status, 0);
  EXPECT_EQ(run.requests, std::vector<std::string>{request_line("foo", script, digest, 'F')});
  for (const std::string& path : {script + "/../tool", std::string("/bin/sudo")}) {
    EXPECT_NE(run.process.err.find("kelvo-report: foo: " + path +
                                   ": not reported: not a file of the package\n"),
              std::string::npos)
        << run.process.err;
  }
  EXPECT_NE(run.process.err.find("kelvo-report: not reported: 2 not a file of the package\n"),
            std::string::npos)
      << run.process.err;
}

// As dpkg reads them: a file list's or Conffiles line's path without its leading "/" is the
// absolute path (never a file of the current directory), and a Conffiles line without a hash,
// for which dpkg refuses the status file, is said and left out.
TEST_F(ReportTool, RelativeDatabasePathsAreAbsoluteAndAConffileWithoutAHashIsLeftOut) {
  write_file(admin / "diversions", "");
  const std::string conffile = dir / "etc/rel";
  write_file(conffile, "#!/bin/sh\n# conffile\n", 0755);
  // The same relative paths under the working directory would give other digests.
  test::scratch_dir cwd;
  write_file(cwd / script.substr(1), "#!/bin/sh\n# the working directory's\n", 0755);
  write_file(cwd / conffile.substr(1), "#!/bin/sh\n# the working directory's\n", 0755);
  write_file(info + "foo.list", "./" + script.substr(1) + "\n");
  const std::vector<std::string> from_list{request_line("foo", script, digest, 'F')};
  write_file(admin / "status", "Package: foo\nStatus: install ok installed\nConffiles:\n " +
                                   conffile.substr(1) + " newconffile\n " + dir / "etc/no-hash" +
                                   "\n " + dir / "etc/flag-only" + " obsolete\n\n");
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  const tool_run listed = run_tool({"--quiet", "package", "foo"});
  write_file(info + "foo.md5sums", md5sums_line(script) + "\n");
  const tool_run with_conffiles = run_tool({"--quiet", "package", "foo"});
  std::filesystem::current_path(was);

  EXPECT_EQ(listed.process.status, 0) << listed.process.err;
  EXPECT_EQ(listed.requests, from_list);
  EXPECT_EQ(with_conffiles.process.status, 4);
  EXPECT_EQ(
      with_conffiles.requests,
      (std::vector<std::string>{request_line("foo", script, digest, 'F'),
                                request_line("foo", conffile, test::sha1sum_of(conffile), 'F')}));
  EXPECT_EQ(with_conffiles.process.err, "kelvo-report: Left out " + dir / "etc/no-hash" +
                                            ": a Conffiles line of foo without a hash\n" +
                                            "kelvo-report: Left out " + dir / "etc/flag-only" +
                                            ": a Conffiles line of foo without a hash\n");
}

// A listed file that is not there is missing, counted in one line and named under --verbose, and
// costs nothing else; one that is there but cannot be opened fails the run (exit 4).
TEST_F(ReportTool, MissingFilesAreCountedAndFilesThatCannotBeOpenedAreLeftOut) {
  const std::string gone = dir / "gone";
  const std::string loop = dir / "loop";
  ASSERT_EQ(::symlink("loop", loop.c_str()), 0);
  write_file(admin / "diversions", "");
  // Under a directory that is not there (ENOENT), and under a regular file (ENOTDIR).
  write_file(info + "foo.list",
             script + "\n" + gone + "\n" + dir / "no/dir/file" + "\n" + script + "/inside\n");
  const tool_run missing = run_tool({"--quiet", "package", "foo"});
  EXPECT_EQ(missing.process.status, 0);
  EXPECT_EQ(missing.process.err,
            "kelvo-report: 3 listed files are missing (--verbose names them)\n");
  const tool_run named = run_tool({"--quiet", "--verbose", "package", "foo"});
  for (const std::string& path : {gone, script + "/inside"}) {
    EXPECT_NE(named.process.err.find("kelvo-report: foo: " + path + ": missing\n"),
              std::string::npos)
        << named.process.err;
  }

  write_file(info + "foo.list", script + "\n" + loop + "\n");
  const tool_run unreadable = run_tool({"--quiet", "package", "foo"});
  EXPECT_EQ(unreadable.process.status, 4);
  EXPECT_EQ(unreadable.process.err, "kelvo-report: Left out " + loop + ": cannot be opened (" +
                                        std::strerror(ELOOP) + ")\n");
  EXPECT_EQ(unreadable.requests,
            std::vector<std::string>{request_line("foo", script, digest, 'F')});
}

// A disk that fails after a file's first page: the file is left out, never reported as without
// a digest, and the run's status is the worst of its packages', whichever comes first.
TEST_F(ReportTool, ReadErrorsAfterTheFirstPageLeaveTheFileOut) {
  constexpr std::uint32_t rest = 4321;  // the second read asks for exactly this
  const std::string big = dir / "big";
  // The interpreter line is 10 bytes long, so 10 fewer are filled in: 10 + 4096 + 4321 - 10 = 8417
  // bytes. After a first read of 4096 bytes exactly 4321 are left, the size at which reads are
  // made to fail. Changing the first line's length means changing the 10.
  write_file(big, "#!/bin/sh\n" + std::string(4096 + rest - 10, '#'), 0755);
  write_file(info + "foo.list", big + "\n");
  // A run with no failing reads comes first. It proves that the file is normally reported, so that
  // its absence below can be put down to the read error.
  const test::run_result plain =
      test::run_program({KELVO_REPORT, "--dry-run", "--quiet", "package", "foo"});
  ASSERT_EQ(plain.out, request_line("foo", big, test::sha1sum_of(big), 'F')) << plain.err;
  // The function returns an empty string when all went well, or else what was wrong; the result
  // also says when the check could not be made here.
  const std::string found = test::check_with_reads_failing(rest, [&] {
    const std::string said = "Left out " + big + ": read error\n";
    // An absent package alone would give status 2, and the read error gives 4. With absent placed
    // before and after foo, the run must end with 4 both times, so neither the first nor the last
    // result simply wins.
    for (const std::vector<std::string>& packages :
         {std::vector<std::string>{"foo"}, {"foo", "absent"}, {"absent", "foo"}}) {
      std::vector<std::string> argv = {KELVO_REPORT, "--dry-run", "--quiet", "package"};
      argv.insert(argv.end(), packages.begin(), packages.end());
      const test::run_result run = test::run_program(argv);
      // Standard output must be empty as well: under --dry-run a request would be printed there,
      // so this is where a file reported in spite of the error would show.
      if (run.status != 4 || !run.out.empty() || run.err.find(said) == std::string::npos) {
        return testing::PrintToString(packages) + ": exit status " + std::to_string(run.status) +
               ", output \"" + run.out + "\", messages \"" + run.err + "\"";
      }
    }
    return std::string();
  });
  // The prefix "skip: " is six characters long; substr(6) leaves the reason alone for the message.
  if (found.rfind("skip: ", 0) == 0) {
    GTEST_SKIP() << found.substr(6);
  }
  EXPECT_EQ(found, "");
}

// Each file is named, and the way to read them all is said once.
TEST_F(ReportTool, UnreadableFilesFailTheRunForAnotherUserWhoIsToldToRunAsRoot) {
  const std::string secret = dir / "secret";
  const std::string other = dir / "other";
  write_file(secret, "#!/bin/sh\n", 0000);
  write_file(other, "#!/bin/sh\n", 0000);
  write_file(info + "foo.list", secret + "\n");
  write_file(info + "bar.list", other + "\n" + secret + "\n");
  write_file(admin / "diversions", "");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(admin.path().c_str(), 0755), 0);
  const test::scratch_dir bin;
  ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
  const std::string tool_copy = bin / "kelvo-report";
  write_file(tool_copy, test::read_file(KELVO_REPORT), 0755);
  const std::optional<std::string> found = test::check_as_other_user([&] {
    const test::run_result run =
        test::run_program({tool_copy, "--dry-run", "--quiet", "package", "foo", "bar"});
    const std::string why = std::string(": cannot be opened (") + std::strerror(EACCES) + ")\n";
    const std::string said = "kelvo-report: Left out " + secret + why + "kelvo-report: Left out " +
                             other + why + "kelvo-report: Left out " + secret + why +
                             "kelvo-report: run as root to read every file\n";
    if (run.status != 4) {
      return "exit status " + std::to_string(run.status) + ", not 4: " + run.err;
    }
    return run.err == said ? std::string() : "the messages are: " + run.err;
  });
  if (!found) {
    GTEST_SKIP() << "no user here for whom file modes hold";
  }
  EXPECT_EQ(*found, "");
}

// A manifest that another user may not read: no manifest to a report, which takes the file list;
// left out by verify, which checks nothing of it.
TEST_F(ReportTool, ManifestWithoutReadPermissionIsNoManifestToAReportAndLeftOutByVerify) {
  write_file(
      info + "foo.digsigsums",
      "H 40 " + digest + " R " + std::to_string(script.size() - 1) + " " + script.substr(1) + "\n",
      0000);
  write_file(info + "foo.list", script + "\n");
  write_file(admin / "diversions", "");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(admin.path().c_str(), 0755), 0);
  const test::scratch_dir bin;
  ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
  const std::string tool_copy = bin / "kelvo-report";
  write_file(tool_copy, test::read_file(KELVO_REPORT), 0755);
  const std::optional<std::string> found = test::check_as_other_user([&] {
    const test::run_result report = test::run_program({tool_copy, "--dry-run", "package", "foo"});
    if (report.status != 0 || report.err != "No digsigsums file\n" ||
        report.out != request_line("foo", script, digest, 'F')) {
      return "the report: exit status " + std::to_string(report.status) + ": " + report.err;
    }
    const test::run_result check = test::run_program({tool_copy, "verify", "package", "foo"});
    const std::string said = "kelvo-report: Left out " + info +
                             "foo.digsigsums: cannot be opened (" + std::strerror(EACCES) + ")\n";
    if (check.status != 4) {
      return "verify: exit status " + std::to_string(check.status) + ", not 4: " + check.err;
    }
    return check.err.substr(0, said.size()) == said ? std::string()
                                                    : "verify's messages are: " + check.err;
  });
  if (!found) {
    GTEST_SKIP() << "no user here for whom file modes hold";
  }
  EXPECT_EQ(*found, "");
}

// A database as most machines have one: installed packages without a manifest, each with an
// md5sums list or a file list, and some files missing.
class WholeMachine : public ReportTool {
 protected:
  void SetUp() override {
    ReportTool::SetUp();
    std::string status;
    for (int p = 0; p < packages; ++p) {
      const std::string name = "pkg" + std::to_string(p);
      status += "Package: " + name + "\nStatus: install ok installed\nArchitecture: all\n\n";
      const std::string gone = dir / ("gone" + std::to_string(p));
      const std::string md5 = "0123456789abcdef0123456789abcdef  ";
      std::string listed;
      for (const std::string& path : {script, gone}) {
        listed += (p % 2 == 0 ? path : md5 + path.substr(1)) + "\n";
      }
      write_file(info + name + (p % 2 == 0 ? ".list" : ".md5sums"), listed);
    }
    write_file(admin / "status", status);
    write_file(admin / "diversions", "");
  }
  static constexpr int packages = 5;
  const std::string missing = "kelvo-report: 5 listed files are missing (--verbose names them)\n";
};

// The same note for each package is one line for the run; a run of one package keeps its own.
TEST_F(WholeMachine, PackagesWithoutAManifestAreCountedInOneLine) {
  const std::string counted =
      "kelvo-report: 5 packages have no digsigsums manifest; their files' own digests were sent\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"all"}, counted + missing},
      {{"package", "pkg0", "pkg1", "pkg2", "pkg3", "pkg4"}, counted + missing},
      // One that is not installed is no package without a manifest, and says so alone.
      {{"package", "pkg0", "nosuch", "pkg1"},
       "kelvo-report: nosuch: not installed: no digsigsums, md5sums or list file in " +
           admin.path() +
           "/info\n"
           "kelvo-report: 2 packages have no digsigsums manifest; their files' own digests were "
           "sent\n"
           "kelvo-report: 2 listed files are missing (--verbose names them)\n"},
      {{"package", "pkg1"},
       "No digsigsums file\nkelvo-report: 1 listed file is missing (--verbose names them)\n"},
      {{"--quiet", "all"}, missing},
      {{"--dry-run", "all"},
       "kelvo-report: 5 packages have no digsigsums manifest; their files' own digests were "
       "written as request lines\n" +
           missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(command_line(c.args, {}));
    const tool_run run = run_tool(c.args);
    EXPECT_EQ(run.process.err, c.err);
  }
}

// The service that goes away ends the sending, said once, however many files were to come.
TEST_F(WholeMachine, AServiceThatClosesIsSaidInOneLineAndExits3) {
  const test::run_result run = test::run_program(
      {KELVO_HASH_PEER, "--close-after", "2", "--", KELVO_REPORT, "--quiet", "all"},
      {{"DPKG_ROOT", std::nullopt}});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err,
            "kelvo-report: the hash service closed the channel after 2 requests; 3 files were not "
            "reported\n" +
                missing);
  // The third request reached the service, which closed the channel on it.
  EXPECT_EQ(run.out, request_line("pkg0", script, digest, 'F') +
                         request_line("pkg1", script, digest, 'F') +
                         request_line("pkg2", script, digest, 'F'));
}

// The bounds of --jobs: its two ends report what any other number does.
TEST_F(ReportTool, JobsFromOneTo1024AreAccepted) {
  write_file(info + "foo.list", script + "\n");
  write_file(admin / "diversions", "");
  // "all" reports what this file says is installed; "package" in the other tests does without it.
  write_file(admin / "status", "Package: foo\nStatus: install ok installed\nArchitecture: all\n\n");
  for (const char* jobs : {"1", "1024"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    // There is one package, so 1024 jobs are far more than there is work for, and it must still be
    // reported just once. The values just outside the range, 0 and 1025, are among the wrong
    // usages above.
    const tool_run run = run_tool({"--quiet", "--jobs", jobs, "all"});
    EXPECT_EQ(run.process.status, 0);
    EXPECT_EQ(run.process.err, "");
    EXPECT_EQ(run.requests, std::vector<std::string>{request_line("foo", script, digest, 'F')});
  }
}

// A file of several MiB is read ahead of its hashing where CPUs are to spare (one job) and in
// turn where every CPU runs a worker: the same request either way.
TEST_F(ReportTool, BigFilesGetTheSameDigestWithOrWithoutReadingAhead) {
  const std::string big = dir / "big";
  write_file(big, "#!/bin/sh\n" + std::string(std::size_t{3} << 20, '#'), 0755);
  write_file(info + "foo.list", big + "\n");
  // The expected digest is computed apart from the tool, so both runs are held to the right value
  // and not merely to each other.
  const std::vector<std::string> expected{request_line("foo", big, test::sha1sum_of(big), 'F')};
  for (const char* jobs : {"1", "1024"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    const tool_run run = run_tool({"--quiet", "--jobs", jobs, "package", "foo"});
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    EXPECT_EQ(run.requests, expected);
  }
}

TEST_F(ReportTool, OptionsMayFollowTheCommand) {
  write_file(info + "foo.list", script + "\n");
  write_file(admin / "diversions", "");
  write_file(admin / "status", "Package: foo\nStatus: install ok installed\nArchitecture: all\n\n");
  // The same options on either side of the command; the requests of the first run are the measure
  // for the second.
  const tool_run before = run_tool({"--quiet", "--jobs", "2", "all"});
  const tool_run after = run_tool({"all", "--quiet", "--jobs", "2"});
  EXPECT_EQ(after.process.status, 0);
  EXPECT_EQ(after.process.err, "");
  EXPECT_EQ(after.requests, before.requests);
  // Here the options follow a package name. They must still be read as options, not as two more
  // packages: the output is foo's request alone, and no message comes.
  const tool_run package = run_tool({"package", "foo", "-q", "--dry-run"});
  EXPECT_EQ(package.process.out, request_line("foo", script, digest, 'F'));
  EXPECT_EQ(package.process.err, "");
}

TEST_F(ReportTool, FileModeIsOctalAndDecidesAlone) {
  // Any one execute bit is enough: "1" is the one for others alone. 100711 carries the bits of a
  // regular file above the permissions, as st_mode does, and they do no harm.
  for (const char* mode : {"755", "0755", "100711", "1"}) {
    const tool_run run = run_tool({"file", "foo", script, mode});
    EXPECT_EQ(run.process.status, 0) << mode;
    EXPECT_EQ(run.requests, std::vector<std::string>{request_line("foo", script, digest, 'T')})
        << mode;
  }
  // None of these has an execute bit; 4666 is set-user-ID without one. The script itself is 0755
  // on disk, so the mode that was given must have decided.
  for (const char* mode : {"644", "100644", "4666", "0"}) {
    // There is no channel here on purpose. An executable file would then end with status 1, so 0
    // and no message show that the tool stopped before it needed the service.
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
  // Two links that differ in their targets alone, so what the links themselves are like cannot
  // decide the outcome.
  ASSERT_EQ(::symlink(script.c_str(), to_script.c_str()), 0);
  ASSERT_EQ(::symlink(readable.c_str(), to_readable.c_str()), 0);

  const tool_run linked = run_tool({"file", "foo", to_script});
  EXPECT_EQ(linked.process.status, 0);
  // The request holds the path as it was given, the link, with the digest of the file behind it.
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
  EXPECT_EQ(run.process.err, "kelvo-report: Cannot stat a file " + missing + "\n");
  EXPECT_EQ(run.process.out, "");
  EXPECT_TRUE(run.requests.empty());
}

// KELVO_HASH_TIMEOUT reaches the report's channel: a service that stalls fails the request in
// time (exit 3, as for a closed channel); a mistyped limit is said and waits as before.
TEST_F(ReportTool, ATimeLimitEndsTheWaitForAStalledService) {
  const test::time_limit limit(20);
  test::peer_faults stalling;
  stalling.before_ack = [](const void*) { ::sleep(1); };
  const tool_run stalled =
      run_tool({"file", "foo", script}, true, stalling, {{"KELVO_HASH_TIMEOUT", "100"}});
  EXPECT_EQ(stalled.process.status, 3);
  EXPECT_EQ(stalled.process.err, "Read error (-1)\n");
  const tool_run mistyped =
      run_tool({"file", "foo", script}, true, stalling, {{"KELVO_HASH_TIMEOUT", "100ms"}});
  EXPECT_EQ(mistyped.process.status, 0);
  EXPECT_EQ(mistyped.process.err,
            "kelvo-report: KELVO_HASH_TIMEOUT environment variable is invalid; no time limit.\n");
  EXPECT_EQ(mistyped.requests.size(), 1U);
}

TEST_F(ReportTool, FileExitStatusIsTheResultNegated) {
  // Executable, so it gets past the check of the mode, but with neither "#!" nor an ELF header
  // there is nothing to take a digest of.
  const std::string plain = dir / "plain";
  write_file(plain, "echo no interpreter line\n", 0755);
  // The statuses are kept apart: 1 without a service, 2 without a digest, 3 when the service does
  // not acknowledge the request, 0 when all is done. Scripts can tell them apart, so they must not
  // be renumbered.
  EXPECT_EQ(run_tool({"file", "foo", script}, false).process.status, 1);
  const tool_run no_digest = run_tool({"file", "foo", plain});
  EXPECT_EQ(no_digest.process.status, 2);
  EXPECT_EQ(no_digest.process.err,
            "kelvo-report: " + plain + ": no digest: not a \"#!\" script or ELF32 file\n");
  EXPECT_TRUE(no_digest.requests.empty());
  // The mode is given, so the directory is not turned away for its own mode; it is refused when
  // its digest is to be taken.
  const tool_run directory = run_tool({"file", "foo", dir.path(), "755"});
  EXPECT_EQ(directory.process.status, 2);
  EXPECT_EQ(directory.process.err,
            "kelvo-report: " + dir.path() + ": no digest: not a regular file\n");
  // --dry-run prints the request instead of sending it, so the missing channel that gave 1 above
  // does not matter.
  const tool_run dry_run = run_tool({"--dry-run", "file", "foo", script}, false);
  EXPECT_EQ(dry_run.process.status, 0);
  EXPECT_EQ(dry_run.process.out, request_line("foo", script, digest, 'T'));
  // The channel itself is valid this time, which sets 3 apart from 1: the peer goes away without
  // an answer, and the tool must not take the request as delivered.
  const tool_run unacknowledged = run_tool({"file", "foo", script}, true, {.close_after = 0});
  EXPECT_EQ(unacknowledged.process.status, 3);
  EXPECT_EQ(unacknowledged.process.err, "Read error (0)\n");
  EXPECT_EQ(unacknowledged.process.out, "");
}

// A name is resolved where its package's files are read: inside the image. Its info directory is
// an absolute link there, whose target on the host holds other files (a plain name's list, or
// another architecture's): neither may decide what the name stands for.
TEST(ReportRoot, NamesAreResolvedInsideTheImage) {
  for (const char* host_file : {"libfoo.list", "libfoo:i386.list"}) {
    SCOPED_TRACE(std::string("the host's link target holds ") + host_file);
    const test::scratch_dir scratch;
    const std::string image = scratch / "image";
    const std::string info = scratch / "info";  // the link's target, in the image and on the host
    write_file(info + "/" + host_file, "/usr/bin/tool\n");
    write_file(image + info + "/libfoo:amd64.list", "/usr/bin/tool\n");
    write_file(image + "/var/lib/dpkg/diversions", "");
    ASSERT_EQ(::symlink(info.c_str(), (image + "/var/lib/dpkg/info").c_str()), 0);
    write_file(image + "/usr/bin/tool", "#!/bin/sh\n# image\n", 0755);
    const test::run_result run = test::run_program(
        {KELVO_REPORT, "--dry-run", "--quiet", "--root", image, "package", "libfoo"},
        {{"DPKG_ROOT", {}}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, request_line("libfoo:amd64", "/usr/bin/tool",
                                    test::sha1sum_of(image + "/usr/bin/tool"), 'F'));
    EXPECT_EQ(run.err, "");
  }
}

// An image's status and diversions files are read inside it, as its info files are: an absolute
// link there leads to the image's file, never the host's, though the host has a file by that name
// with other packages and diversions.
TEST(ReportRoot, TheImagesStatusAndDiversionsAreReadInsideIt) {
  const test::scratch_dir scratch;
  const std::string image = scratch / "image";
  // The links' target: a path that the host and the image both have.
  const std::string host_db = scratch / "host-db";
  const auto status_of = [](const std::string& package) {
    return "Package: " + package + "\nStatus: install ok installed\nArchitecture: all\n\n";
  };
  write_file(host_db + "/status", status_of("hostpkg"));
  write_file(host_db + "/diversions", "/usr/bin/tool\n/usr/bin/tool.host\nother\n");
  write_file(image + host_db + "/status", status_of("imagepkg"));
  write_file(image + host_db + "/diversions", "/usr/bin/tool\n/usr/bin/tool.distrib\nother\n");
  // Both packages have files in the image: only its status database tells which is installed.
  for (const char* package : {"hostpkg", "imagepkg"}) {
    write_file(image + "/var/lib/dpkg/info/" + package + ".list", "/usr/bin/tool\n");
  }
  for (const char* name : {"status", "diversions"}) {
    ASSERT_EQ(::symlink((host_db + "/" + name).c_str(), (image + "/var/lib/dpkg/" + name).c_str()),
              0);
  }
  for (const char* name : {"tool", "tool.distrib", "tool.host"}) {
    write_file(image + "/usr/bin/" + name, std::string("#!/bin/sh\n# ") + name + "\n", 0755);
  }
  const test::run_result run = test::run_program(
      {KELVO_REPORT, "--dry-run", "--quiet", "--root", image, "all"}, {{"DPKG_ROOT", {}}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, request_line("imagepkg", "/usr/bin/tool.distrib",
                                  test::sha1sum_of(image + "/usr/bin/tool.distrib"), 'F'));
  EXPECT_EQ(run.err, "");
}

// Three databases and three roots, so that each request shows which admin directory was read
// (the path listed) and under which root (the digest of the file read).
class ReportLocation : public testing::Test {
 protected:
  // Three databases with a list each, and three places where each listed path can be read: /,
  // root_1 and root_2. That makes nine listed files, and since each holds its own full path as
  // text, no two digests agree. A request made from the wrong list or under the wrong root
  // therefore cannot pass for the right one.
  void SetUp() override {
    for (const std::string& admin_dir : {admin_a, admin_dir_of(root_1), admin_dir_of(root_2)}) {
      write_file(admin_dir + "/info/foo.list", listed_path(admin_dir) + "\n");
      write_file(admin_dir + "/diversions", "");  // none, and no message about it
      // The maintainer script lies beside the list, in the database itself. Its text names the
      // admin directory, so its digest too tells which database was read.
      write_file(admin_dir + "/info/foo.preinst", "#!/bin/sh\n# " + admin_dir + "\n", 0755);
      for (const std::string& root : {std::string(), root_1, root_2}) {
        // Text of its own for each root and list.
        write_file(root + listed_path(admin_dir), "#!/bin/sh\n# " + root + listed_path(admin_dir),
                   0755);
      }
    }
  }

  static std::string admin_dir_of(const std::string& root) { return root + "/var/lib/dpkg"; }
  // The file that admin_dir's list names, by an absolute path that no host has.
  std::string listed_path(const std::string& admin_dir) const {
    // With the scratch directory at /s, the database /s/root1/var/lib/dpkg lists
    // /s/files/root1/var/lib/dpkg, and /s/admin lists /s/files/admin. Read under root_1, the
    // latter is the file /s/root1/s/files/admin. admin_dir must begin with the scratch path, as
    // that many characters are cut off.
    return scratch / "files" + admin_dir.substr(scratch.path().size());
  }
  // The requests of kelvo-report package foo with that database and that root ("": /).
  std::vector<std::string> expected(const std::string& admin_dir, const std::string& root) const {
    const std::string preinst = admin_dir + "/info/foo.preinst";
    // A database that is the root's own belongs to the installed system, so its script is named as
    // seen from inside the root, /var/lib/dpkg/info/foo.preinst. One that lies elsewhere keeps its
    // full path, even when a root is given. The comparison is by text, so callers pass both
    // arguments in their plain spelling, without trailing slashes.
    const bool admin_in_root = !root.empty() && admin_dir == admin_dir_of(root);
    return {
        request_line("foo", listed_path(admin_dir), digest_of(root + listed_path(admin_dir)), 'F'),
        request_line("foo", admin_in_root ? "/var/lib/dpkg/info/foo.preinst" : preinst,
                     digest_of(preinst), 'F')};
  }
  // Each file's digest, taken once.
  std::string digest_of(const std::string& path) const {
    // operator[] adds an empty string for a new path, and empty stands for "not yet taken". The
    // digest is not taken again, so a file must not change once it has been asked for.
    std::string& digest = digests_[path];
    if (digest.empty()) {
      digest = test::sha1sum_of(path);
    }
    return digest;
  }
  // mutable because expected and digest_of are const but fill it on the way.
  mutable std::map<std::string, std::string> digests_;

  // Declared before the paths that are made from it, since members are built in this order.
  test::scratch_dir scratch;
  const std::string admin_a = scratch / "admin";
  const std::string root_1 = scratch / "root1";
  const std::string root_2 = scratch / "root2";
  // Nothing creates this one; file below exists but is no directory. Between them they give the
  // tests both ways in which a place can fail to be a directory.
  const std::string missing = scratch / "missing";
  const std::string file = admin_a + "/info/foo.list";
};

// However the root and the admin directory are spelt (trailing or doubled slashes, ".", a
// relative path, a symbolic link to the root), every file gets the one name.
TEST_F(ReportLocation, EverySpellingOfOnePlaceGivesTheSameRequests) {
  // A link to the root has another name for the same directory, so comparing the texts of the two
  // paths would not be enough to see that admin_1 lies inside it.
  const std::string link = scratch / "link-to-root1";
  ASSERT_EQ(::symlink(root_1.c_str(), link.c_str()), 0);
  const std::string admin_1 = admin_dir_of(root_1);
  const std::vector<std::vector<std::string>> spellings = {
      {"--root", root_1},
      {"--root", root_1 + "/"},
      {"--root", root_1 + "//./"},
      {"--root", "root1"},
      {"--root", "./root1/"},
      {"--root", link},
      {"--root", link, "--admindir", admin_1},
      {"--root", root_1, "--admindir", admin_1 + "//"},
      {"--root", root_1, "--admindir", "root1/var//lib/./dpkg/"},
  };
  for (const std::vector<std::string>& spelling : spellings) {
    // The relative spellings need the scratch directory as working directory. sh -c takes the
    // first word after the script as $0, here that directory, and the rest as "$@", the tool and
    // its arguments. exec puts the tool in the shell's place, so the status is the tool's own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", scratch.path()};
    std::vector<std::string> tool = {KELVO_REPORT};
    tool.insert(tool.end(), spelling.begin(), spelling.end());
    tool.insert(tool.end(), {"package", "foo"});
    for (const std::string& word : test::project_command(tool)) {
      argv.push_back(word);
    }
    SCOPED_TRACE(command_line(spelling, {}));
    // run_with_peer is called directly, as run_tool would put the tool and not the shell first.
    // Both variables are unset, so that the options alone decide.
    const tool_run run =
        test::run_with_peer(argv, {{"DPKG_ROOT", std::nullopt}, {"DPKG_ADMINDIR", std::nullopt}});
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    // The expected value is the same for all the spellings and is made from the plain one.
    EXPECT_EQ(run.requests, expected(admin_1, root_1));
  }
}

TEST_F(ReportLocation, OptionsOverTheEnvironmentAndTheRootsDatabaseUnlessOneIsGiven) {
  // What is given on the command line and in the environment, then the two answers to it.
  // expected() turns these into requests: admin_dir decides which path is listed, and root where
  // that path is read.
  struct location_case {
    std::vector<std::string> options;
    std::vector<test::env_change> env;
    std::string admin_dir;  // read
    std::string root;       // read under ("": /)
  };
  const std::string admin_1 = admin_dir_of(root_1);
  const std::string admin_2 = admin_dir_of(root_2);
  // --root also sets the admin directory to the root's own, so the order of the options matters:
  // --root then --admindir reads admin_a under root_1, while the reverse reads root_1's database.
  // A root of "/" is the same as none. With DPKG_ROOT at root_1 and DPKG_ADMINDIR at admin_a, the
  // request names the path that admin_a lists but carries the digest of the copy under root_1.
  const location_case cases[] = {
      {{"--admindir", admin_a}, {}, admin_a, ""},
      {{"--admindir=" + admin_a}, {}, admin_a, ""},
      {{}, {{"DPKG_ADMINDIR", admin_a}}, admin_a, ""},
      {{"--root", root_1}, {}, admin_1, root_1},
      {{"--root=" + root_1 + "/"}, {}, admin_1, root_1},
      {{}, {{"DPKG_ROOT", root_1}}, admin_1, root_1},
      {{"--root", root_1, "--admindir", admin_a}, {}, admin_a, root_1},
      // The last of the two wins, as for dpkg-query.
      {{"--admindir", admin_a, "--root", root_1}, {}, admin_1, root_1},
      {{"--root", "/", "--admindir", admin_a}, {}, admin_a, ""},
      // With --root the database is the root's, whatever DPKG_ADMINDIR says.
      {{"--root", root_1}, {{"DPKG_ADMINDIR", admin_a}}, admin_1, root_1},
      // As dpkg --root sets them for what it runs; and another database beside.
      {{}, {{"DPKG_ROOT", root_1}, {"DPKG_ADMINDIR", admin_1}}, admin_1, root_1},
      {{}, {{"DPKG_ROOT", root_1}, {"DPKG_ADMINDIR", admin_a}}, admin_a, root_1},
      {{"--root", root_2}, {{"DPKG_ROOT", root_1}, {"DPKG_ADMINDIR", admin_1}}, admin_2, root_2},
      {{"--admindir", admin_a}, {{"DPKG_ADMINDIR", admin_2}}, admin_a, ""},
      {{"--admindir", admin_a}, {{"DPKG_ROOT", root_1}}, admin_a, root_1},
      // What the options override is not looked at.
      {{"--root", root_1}, {{"DPKG_ROOT", missing}}, admin_1, root_1},
      {{"--admindir", admin_a}, {{"DPKG_ADMINDIR", missing}}, admin_a, ""},
      // Empty variables count as unset.
      {{}, {{"DPKG_ROOT", ""}, {"DPKG_ADMINDIR", admin_a}}, admin_a, ""},
      {{}, {{"DPKG_ROOT", root_1}, {"DPKG_ADMINDIR", ""}}, admin_1, root_1},
  };
  for (const location_case& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"package", "foo"});
    SCOPED_TRACE(command_line(args, c.env));
    // This process has a DPKG_ADMINDIR of its own for the tool to inherit, so it is unset first;
    // the case's changes come after it and can set it again. run_tool does the same for DPKG_ROOT.
    std::vector<test::env_change> env = {{"DPKG_ADMINDIR", std::nullopt}};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const tool_run run = run_tool(args, true, {}, env);
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    // The one line that a package without digsigsums gets. Any word about a missing directory that
    // was overridden would make the comparison fail.
    EXPECT_EQ(run.process.err, "No digsigsums file\n");
    EXPECT_EQ(run.requests, expected(c.admin_dir, c.root));
  }
}

TEST_F(ReportLocation, RootOrAdminDirThatIsNoDirectoryExits64WithOneLine) {
  // err is the middle of the message, what was refused and by which name; the loop adds the
  // program's name before it and "is not a directory" after it.
  struct refused_case {
    std::vector<std::string> args;
    std::vector<test::env_change> env;
    std::string err;
  };
  // An existing root with no database in it. The root itself is accepted, and it is the admin
  // directory derived from it that is refused.
  const std::string empty_root = scratch / "empty-root";
  test::make_dirs(empty_root);
  const std::string prefix = "kelvo-report: ";
  // The message names the source of the bad value, so that the user knows what to correct: "the
  // root" for the option, DPKG_ROOT for the variable. A database derived from the root is called
  // "the admin directory" even where the root came from the environment. A bad root stops the file
  // command as well, though a bad admin directory does not, as the next test shows.
  const refused_case cases[] = {
      {{"--root", missing, "package", "foo"}, {}, "the root " + missing},
      {{"--root=" + file, "package", "foo"}, {}, "the root " + file},
      {{"--root", missing, "file", "foo", file, "755"}, {}, "the root " + missing},
      {{"package", "foo"}, {{"DPKG_ROOT", missing}}, "DPKG_ROOT " + missing},
      {{"file", "foo", file}, {{"DPKG_ROOT", file}}, "DPKG_ROOT " + file},
      {{"--admindir", missing, "package", "foo"}, {}, "the admin directory " + missing},
      {{"--admindir=" + file, "package", "foo"}, {}, "the admin directory " + file},
      {{"package", "foo"}, {{"DPKG_ADMINDIR", file}}, "DPKG_ADMINDIR " + file},
      {{"package", "foo"}, {{"DPKG_ADMINDIR", missing}}, "DPKG_ADMINDIR " + missing},
      {{"--root", empty_root, "package", "foo"},
       {},
       "the admin directory " + empty_root + "/var/lib/dpkg"},
      {{"package", "foo"},
       {{"DPKG_ROOT", empty_root}},
       "the admin directory " + empty_root + "/var/lib/dpkg"},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(command_line(c.args, c.env));
    std::vector<test::env_change> env = {{"DPKG_ADMINDIR", std::nullopt}};
    env.insert(env.end(), c.env.begin(), c.env.end());
    // A channel is there, but the places are checked before anything is sent, so the list of
    // requests stays empty.
    const tool_run run = run_tool(c.args, true, {}, env);
    EXPECT_EQ(run.process.status, 64);
    EXPECT_EQ(run.process.err, prefix + c.err + " is not a directory\n");
    EXPECT_EQ(run.process.out, "");
    EXPECT_TRUE(run.requests.empty());
  }
}

TEST_F(ReportLocation, FileUnderARootIsReadThereAndNamedAsGiven) {
  const std::string tool = "/usr/bin/kelvo-test-tool";
  const std::string data = "/usr/bin/kelvo-test-data";
  write_file(root_1 + tool, "#!/bin/sh\necho root 1\n", 0755);
  write_file(root_1 + data, "#!/bin/sh\necho not executable\n", 0644);
  const std::string tool_request = request_line("foo", tool, test::sha1sum_of(root_1 + tool), 'T');
  // A relative PATH is still a path of the installed system: a file beside the root whose name
  // the root's name begins must not be read in its place.
  const std::string relative = tool.substr(1);
  write_file(root_1 + relative, "#!/bin/sh\necho beside the root\n", 0755);
  const std::string relative_request =
      request_line("foo", relative, test::sha1sum_of(root_1 + tool), 'T');
  struct file_case {
    std::vector<std::string> args;
    std::vector<test::env_change> env;
    int status;
    std::vector<std::string> requests;
    std::string err;
  };
  const file_case cases[] = {
      {{"--root", root_1, "file", "foo", tool, "755"}, {}, 0, {tool_request}, ""},
      // Without a mode, the mode of the file under the root.
      {{"--root", root_1, "file", "foo", tool}, {}, 0, {tool_request}, ""},
      {{"--root", root_1, "file", "foo", data}, {}, 0, {}, ""},
      {{"file", "foo", tool}, {{"DPKG_ROOT", root_1}}, 0, {tool_request}, ""},
      // No database is read for one file.
      {{"--root", root_1, "--admindir", missing, "file", "foo", tool}, {}, 0, {tool_request}, ""},
      {{"--root", root_1, "file", "foo", relative, "755"}, {}, 0, {relative_request}, ""},
      {{"--root", root_1, "file", "foo", relative}, {}, 0, {relative_request}, ""},
      {{"--root", root_1, "file", "foo", tool + "-missing"},
       {},
       2,
       {},
       "kelvo-report: Cannot stat a file " + root_1 + tool + "-missing\n"},
  };
  for (const file_case& c : cases) {
    SCOPED_TRACE(command_line(c.args, c.env));
    const tool_run run = run_tool(c.args, true, {}, c.env);
    EXPECT_EQ(run.process.status, c.status);
    EXPECT_EQ(run.requests, c.requests);
    EXPECT_EQ(run.process.err, c.err);
  }
}

TEST_F(ReportLocation, FileUnderARootFollowsItsLinksInsideIt) {
  // An absolute link in the image, to a file that no host has.
  const std::string link = "/usr/bin/kelvo-test-link";
  const std::string real = "/usr/lib/kelvo-test-link-real";
  // The test means something only if the host lacks this file: a tool that followed the link from
  // / must find nothing there.
  ASSERT_NE(::access(real.c_str(), F_OK), 0);
  write_file(root_1 + real, "#!/bin/sh\necho in the image\n", 0755);
  // symlink makes no directories, so the one for the link has to exist first; the file it leads to
  // lies in /usr/lib.
  test::make_dirs(root_1 + "/usr/bin");
  ASSERT_EQ(::symlink(real.c_str(), (root_1 + link).c_str()), 0);
  // The name is the link as given, and the digest is that of the target as found inside the root.
  const std::string request = request_line("foo", link, test::sha1sum_of(root_1 + real), 'T');
  // Without a mode the link must be followed inside the root to read the mode and again to read
  // the contents; with one, the contents are all that is needed. Both ways have to end at the same
  // file.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--root", root_1, "file", "foo", link},
        std::vector<std::string>{"--root", root_1, "file", "foo", link, "755"}}) {
    const tool_run run = run_tool(args);
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    EXPECT_EQ(run.requests, std::vector<std::string>{request});
  }
}

}  // namespace
}  // namespace kelvo
