// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-report for many packages: each package exactly as it is reported alone, in order; the
// same bytes on standard output, standard error and the channel for every --jobs; names as
// dpkg-query shows them; --verbose, --quiet, --dry-run, the progress line and the exit status.
// The database is a scratch admin directory, and this machine's own one, read only.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkgdb/status.h"
#include "report/channel.h"
#include "report/environment_entry_points.h"
#include "report/package_report.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"
#include "tests/support/test_peer.h"

namespace kelvo {
namespace {

using test::request_line;
using test::write_file;

struct tool_run {
  test::run_result process;
  std::string channel;  // every request the peer read, in order
};

// kelvo-report with args under a fresh test peer, DPKG_ROOT unset; with merged, standard error
// goes to standard output (as a 2>&1 capture sees them).
tool_run run_tool(const std::vector<std::string>& args, test::peer_faults faults = {},
                  bool merged = false) {
  std::vector<std::string> argv = {KELVO_REPORT};
  argv.insert(argv.end(), args.begin(), args.end());
  if (merged) {
    std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
    for (const std::string& word : test::project_command(argv)) {
      shell.push_back(word);
    }
    argv = shell;
  }
  test::program_run program = test::run_with_peer(argv, {{"DPKG_ROOT", {}}}, faults);
  tool_run run{std::move(program.process), {}};
  for (const std::string& line : program.requests) {
    run.channel += line;
  }
  return run;
}

std::string md5sums_line(const std::string& path) {
  return "0123456789abcdef0123456789abcdef  " + path.substr(1);
}

std::string status_paragraph(const std::string& package, const std::string& architecture,
                             const std::string& extra = "") {
  return "Package: " + package + "\nStatus: install ok installed\nArchitecture: " + architecture +
         "\n" + extra + "Version: 1\n\n";
}

// A database of many packages that meets every path of the report: manifests (with an entry that
// has no digest, a rejected digest and an empty line), md5sums lists and file lists naming
// scripts of many sizes, files without a digest, missing files and directories, installed
// scripts, diversions between packages, a foreign and a Multi-Arch: same package.
class ManyPackages : public testing::Test {
 protected:
  void SetUp() override {
    std::string status;
    std::string diversions;
    for (int p = 0; p < packages; ++p) {
      const std::string name = package_name(p);
      const std::string files = dir / name;
      test::make_dirs(files);
      std::string listed;
      for (int f = 0; f < files_of(p); ++f) {
        const std::string path = files + "/f" + std::to_string(f);
        switch ((p + f) % 5) {
          case 0:
          case 1:
            write_file(path,
                       "#!/bin/sh\n" + std::string(static_cast<std::size_t>(f * 37 % 5000), 'x'),
                       0755);
            break;
          case 2:
            write_file(path, "plain data " + std::to_string(f) + "\n");
            break;
          case 3:
            break;  // listed, but missing
          default:
            test::make_dirs(path);
        }
        listed += (p % 3 == 1 ? md5sums_line(path) : path) + "\n";
      }
      if (p % 3 == 0) {
        write_file(info + name + ".digsigsums", "R 3 x/y\nH 40 " + std::string(40, 'a') +
                                                    " R 7 usr/bin/" + name + "\nH 41 " +
                                                    std::string(41, 'b') + " R 3 a/b\n\nR 3 c/d\n");
        write_file(info + name + ".list", "/x/y\n/usr/bin/" + name + "\n/a/b\n/c/d\n");
      } else {
        write_file(info + name + (p % 3 == 1 ? ".md5sums" : ".list"), listed);
      }
      if (p % 4 == 0) {
        write_file(info + name + ".postinst", "#!/bin/sh\n# " + name + "\n", 0755);
        write_file(info + name + ".prerm", "not a script\n", 0755);
      }
      if (p % 7 == 2) {
        // Another package's diversion of this one's first file.
        diversions.append(files).append("/f0\n").append(files).append("/f1\n");
        diversions.append(package_name(p + 1)).append("\n");
      }
      status += status_paragraph(name, "amd64");
    }
    write_file(admin / "diversions", diversions);
    // dpkg-query shows these as foreign-tool:i386 and libsame:amd64.
    write_file(info + "foreign-tool.list", dir / "p0/f0\n");
    write_file(info + "libsame:amd64.list", dir / "p0/f1\n");
    status += status_paragraph("foreign-tool", "i386") +
              status_paragraph("libsame", "amd64", "Multi-Arch: same\n");
    write_file(admin / "status", status);
  }

  static std::string package_name(int p) { return "p" + std::to_string(p); }
  // Some packages large enough that their files are shared out among the workers in batches.
  static int files_of(int p) { return p % 10 == 5 ? 300 : 50; }

  static constexpr int packages = 60;
  test::scratch_dir dir;
  const test::scratch_admin_dir admin;
  const std::string info = admin / "info/";
};

TEST_F(ManyPackages, EveryJobCountWritesAndSendsTheSameBytes) {
  const tool_run one = run_tool({"--jobs", "1", "all"});
  ASSERT_EQ(one.process.status, 0) << one.process.err;
  ASSERT_GT(one.channel.size(), 1000U);
  for (const char* jobs : {"2", "8", "16"}) {
    SCOPED_TRACE(jobs);
    const tool_run many = run_tool({"--jobs", jobs, "all"});
    EXPECT_EQ(many.process.status, one.process.status);
    EXPECT_EQ(many.process.err, one.process.err);
    EXPECT_EQ(many.process.out, one.process.out);
    EXPECT_EQ(many.channel, one.channel);
  }
  const tool_run verbose_one = run_tool({"-j1", "--verbose", "--dry-run", "all"}, {}, true);
  const tool_run verbose_many = run_tool({"-j8", "--verbose", "--dry-run", "all"}, {}, true);
  EXPECT_GT(verbose_one.process.out.size(), one.channel.size());
  EXPECT_EQ(verbose_many.process.out, verbose_one.process.out);
  EXPECT_EQ(verbose_one.channel, "");
}

// Narrow windows ahead (fewer files than one package has, two packages at most) still give what
// one thread gives: a package larger than the window is taken alone.
TEST_F(ManyPackages, NarrowWindowsAheadChangeNothing) {
  std::vector<std::string> names;
  names.reserve(packages);
  for (int p = 0; p < packages; ++p) {
    names.push_back(package_name(p));
  }
  std::vector<package_to_report> all;
  all.reserve(names.size());
  for (const std::string& name : names) {
    all.push_back({name.c_str(), nullptr});
  }
  // Whether any package was left short: a file left out, a request failed, no source.
  const auto report_with = [&](unsigned jobs, std::size_t files, std::size_t ahead) {
    return test::run_report([&] {
      hash_fds fds{};
      if (get_hash_fds(fds.read_fd, fds.write_fd) != hash_fds_read) {
        return -1;
      }
      package_run run;
      run.where = dpkg_location{admin.path().c_str(), ""};
      run.jobs = jobs;
      run.files_in_flight = files;
      run.packages_ahead = ahead;
      int short_packages = 0;
      const package_listener listener{
          nullptr, nullptr, nullptr,
          [](void* context, std::size_t, const package_outcome& outcome) {
            if (outcome.left_out > 0 || outcome.requests_failed > 0 ||
                outcome.status != package_reported) {
              ++*static_cast<int*>(context);
            }
          },
          &short_packages};
      report_packages(all.data(), all.size(), run, channel_target(fds), listener, standard_error());
      return short_packages;
    });
  };
  const test::report_run one = report_with(1, 16384, 0);
  ASSERT_EQ(one.result, 0);
  ASSERT_GT(one.requests.size(), 500U);
  for (const auto& [files, ahead] : {std::pair<std::size_t, std::size_t>{7, 2}, {1, 1}, {100, 3}}) {
    const test::report_run narrow = report_with(4, files, ahead);
    EXPECT_EQ(narrow.result, one.result);
    EXPECT_EQ(narrow.requests, one.requests) << files << " files, " << ahead << " packages";
    EXPECT_EQ(narrow.err, one.err);
  }
}

// A run of many packages lists the info directory once, at its start, and opens no file that
// the listing shows absent: a package whose file list appears during the run (here, as the
// first request is acknowledged, on one thread so that the later package is gathered after it)
// is not installed for the run. A run of a few packages opens each package's files in turn.
TEST(BatchReport, ContractManyPackagesAreLookedUpInOneListingFewAreOpenedInTurn) {
  const test::scratch_dir dir;
  const test::scratch_admin_dir admin;
  const std::string info = admin / "info/";
  write_file(admin / "diversions", "");
  const std::string script = dir / "tool";
  write_file(script, "#!/bin/sh\n", 0755);
  for (const int packages : {100, 10}) {
    SCOPED_TRACE(std::to_string(packages) + " packages");
    std::vector<std::string> args = {"--jobs", "1", "--quiet", "package"};
    for (int p = 0; p < packages; ++p) {
      args.push_back("p" + std::to_string(p));
      if (p + 1 < packages) {
        write_file(info + args.back() + ".list", script + "\n");
      }
    }
    const std::string late = info + args.back() + ".list";
    ::unlink(late.c_str());
    test::peer_faults faults;
    faults.before_ack = [](const void* path) {
      const auto& name = *static_cast<const std::string*>(path);
      if (::access(name.c_str(), F_OK) != 0) {
        write_file(name, "/nonexistent\n");
      }
    };
    faults.before_ack_context = &late;
    const tool_run run = run_tool(args, faults);
    const bool listed_once = packages >= 64;
    EXPECT_EQ(run.process.status, listed_once ? 2 : 0) << run.process.err;
    EXPECT_EQ(run.process.err.find(": not installed:") != std::string::npos, listed_once)
        << run.process.err;
    ::unlink(late.c_str());
  }
}

// In a root, the one listing of a run of many packages is of the root's info directory, read
// inside the root as each of its files is: here a link to an absolute path, which leads into the
// image, where the host has an empty directory of that name.
TEST(BatchReport, ManyPackagesInARootAreLookedUpInTheRootsListing) {
  const test::scratch_dir scratch;
  const std::string root = scratch / "root";
  const std::string admin = root + "/var/lib/dpkg";
  const std::string elsewhere = scratch / "info";
  test::make_dirs(elsewhere);
  test::make_dirs(admin);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (admin + "/info").c_str()), 0);
  write_file(admin + "/diversions", "");
  write_file(root + "/usr/bin/tool", "#!/bin/sh\n", 0755);
  std::vector<std::string> names;
  for (int p = 0; p < 64; ++p) {
    names.push_back("p" + std::to_string(p));
    write_file(root + elsewhere + "/" + names.back() + ".list", "/usr/bin/tool\n");
  }
  std::vector<package_to_report> all;
  all.reserve(names.size());
  for (const std::string& name : names) {
    all.push_back({name.c_str(), nullptr});
  }
  const test::report_run run = test::run_report([&] {
    hash_fds fds{};
    if (get_hash_fds(fds.read_fd, fds.write_fd) != hash_fds_read) {
      return -1;
    }
    package_run one_job;
    one_job.where = dpkg_location{admin.c_str(), root.c_str()};
    one_job.jobs = 1;
    one_job.quiet = true;
    report_packages(all.data(), all.size(), one_job, channel_target(fds), {}, standard_error());
    return 0;
  });
  EXPECT_EQ(run.result, 0);
  ASSERT_EQ(run.requests.size(), names.size()) << run.err;
  EXPECT_EQ(run.requests.back(),
            request_line("p63", "/usr/bin/tool", test::sha1sum_of(root + "/usr/bin/tool"), 'F'));
  EXPECT_EQ(run.err, "");
}

// The run's count of missing files, and its messages without that line, which ends them.
std::pair<std::size_t, std::string> missing_count_and_rest(std::string err) {
  const std::string head = "kelvo-report: ";
  const std::string tail = " listed files are missing (--verbose names them)\n";
  const std::size_t end = err.rfind(tail);
  if (end == std::string::npos || end + tail.size() != err.size()) {
    return {0, err};
  }
  const std::size_t start = err.rfind(head, end);
  const std::size_t count = std::stoul(err.substr(start + head.size(), end - start - head.size()));
  err.erase(start);
  return {count, err};
}

// The messages of a run of one package as a run of several says them: every line begins with
// the tool's name, and the "No digsigsums file" lines are left out, counted in the second.
std::pair<std::string, std::size_t> as_in_a_run_of_several(const std::string& err) {
  const std::string head = "kelvo-report: ";
  std::string said;
  std::size_t without_manifest = 0;
  for (std::size_t at = 0; at < err.size();) {
    std::size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(at, end - at);
    at = end;
    if (line == "No digsigsums file\n") {
      ++without_manifest;
    } else {
      said += (line.rfind(head, 0) == 0 ? "" : head) + line;
    }
  }
  return {said, without_manifest};
}

TEST_F(ManyPackages, EachPackageAsAloneInTheOrderGiven) {
  std::vector<std::string> names = {
      "p5", "p3", "missing", "p0", "p1", "foreign-tool:i386", "libsame:amd64"};
  tool_run alone_each;
  std::size_t missing_alone = 0;
  std::size_t without_manifest = 0;
  for (const std::string& name : names) {
    const tool_run alone = run_tool({"package", name});
    const auto [missing, rest] = missing_count_and_rest(alone.process.err);
    missing_alone += missing;
    const auto [said, no_manifest] = as_in_a_run_of_several(rest);
    alone_each.process.err += said;
    without_manifest += no_manifest;
    alone_each.channel += alone.channel;
  }
  std::vector<std::string> args = {"package"};
  args.insert(args.end(), names.begin(), names.end());
  const tool_run together = run_tool(args);
  EXPECT_EQ(together.process.status, 2);  // missing
  // Each package's messages as alone, then one count of the packages without a manifest and
  // one of the missing files at the end.
  const auto [missing_together, rest] = missing_count_and_rest(together.process.err);
  EXPECT_GT(without_manifest, 1U);
  EXPECT_EQ(rest, alone_each.process.err + "kelvo-report: " + std::to_string(without_manifest) +
                      " packages have no digsigsums manifest; their files' own digests were "
                      "sent\n");
  EXPECT_EQ(missing_together, missing_alone);
  EXPECT_GT(missing_alone, 0U);
  EXPECT_EQ(together.channel, alone_each.channel);
  // The foreign package's requests carry the name of its files.
  EXPECT_NE(together.channel.find(
                request_line("foreign-tool", dir / "p0/f0", test::sha1sum_of(dir / "p0/f0"), 'F')),
            std::string::npos);
}

TEST_F(ManyPackages, AllIsEveryPackageDpkgQueryShowsInItsOrder) {
  std::vector<std::string> args = {"package"};
  for (int p = 0; p < packages; ++p) {
    args.push_back(package_name(p));
  }
  args.push_back("foreign-tool:i386");
  args.push_back("libsame:amd64");
  std::sort(args.begin() + 1, args.end());
  if (::access("/usr/bin/dpkg-query", X_OK) == 0) {
    const test::run_result shown = test::run_program(
        {"/usr/bin/dpkg-query", "--admindir=" + admin.path(), "-W", "-f", "${binary:Package} "});
    std::string expected;
    for (std::size_t i = 1; i < args.size(); ++i) {
      expected += args[i] + " ";
    }
    EXPECT_EQ(shown.out, expected);
  }
  const tool_run all = run_tool({"all"});
  const tool_run listed = run_tool(args);
  EXPECT_EQ(all.process.err, listed.process.err);
  EXPECT_EQ(all.channel, listed.channel);
}

TEST_F(ManyPackages, TheLibraryCallSendsAndSaysTheSame) {
  const dpkg_location where{admin.path().c_str(), ""};
  for (const char* name : {"p0", "p1", "p2", "p4", "p9", "p16"}) {
    SCOPED_TRACE(name);
    const test::report_run library =
        test::run_report([&] { return report_package_files_at(where, name); });
    const tool_run tool = run_tool({"package", name});
    std::string channel;
    for (const std::string& line : library.requests) {
      channel += line;
    }
    EXPECT_EQ(tool.channel, channel);
    std::string own_lines_removed;
    for (std::size_t at = 0; at < tool.process.err.size();) {
      std::size_t end = tool.process.err.find('\n', at);
      end = end == std::string::npos ? tool.process.err.size() : end + 1;
      const std::string line = tool.process.err.substr(at, end - at);
      if (line.rfind("kelvo-report: ", 0) != 0) {
        own_lines_removed += line;
      }
      at = end;
    }
    EXPECT_EQ(own_lines_removed, library.err);
  }
}

TEST_F(ManyPackages, DryRunWritesTheChannelsBytesWithoutOne) {
  const tool_run sent = run_tool({"all"});
  const test::run_result dry = test::run_program({KELVO_REPORT, "--dry-run", "all"},
                                                 {{"KELVO_HASH_FDS", {}}, {"DPKG_ROOT", {}}});
  EXPECT_EQ(dry.status, sent.process.status);
  EXPECT_EQ(dry.out, sent.channel);
  // But for what became of the digests of the packages without a manifest.
  std::string said = sent.process.err;
  const std::string were_sent = "digests were sent\n";
  const std::size_t at = said.find(were_sent);
  ASSERT_NE(at, std::string::npos) << said;
  said.replace(at, were_sent.size(), "digests were written as request lines\n");
  EXPECT_EQ(dry.err, said);
}

// Once the service has closed the channel every further request would fail: nothing more is
// sent, and one line says what the closing cost, however many packages were still to come.
TEST_F(ManyPackages, AServiceThatClosesEndsTheSendingSaidInOneLine) {
  const std::vector<std::string> args = {"--quiet", "package", "p1", "p2", "p4"};
  const tool_run whole = run_tool(args);
  const auto requests =
      static_cast<std::size_t>(std::count(whole.channel.begin(), whole.channel.end(), '\n'));
  ASSERT_GT(requests, 3U);
  const auto [missing, said] = missing_count_and_rest(whole.process.err);
  EXPECT_GT(missing, 0U);
  EXPECT_EQ(said, "");
  for (const std::size_t close_after : {std::size_t{0}, std::size_t{1}, requests - 1}) {
    SCOPED_TRACE(close_after);
    const tool_run run = run_tool(args, {.close_after = static_cast<int>(close_after)});
    EXPECT_EQ(run.process.status, 3);
    // The request that met the closing reached the service (which printed it); no other did.
    std::size_t end = 0;
    for (std::size_t line = 0; line <= close_after; ++line) {
      end = whole.channel.find('\n', end) + 1;
    }
    EXPECT_EQ(run.channel, whole.channel.substr(0, end));
    EXPECT_EQ(missing_count_and_rest(run.process.err).second,
              "kelvo-report: the hash service closed the channel after " +
                  std::to_string(close_after) + (close_after == 1 ? " request; " : " requests; ") +
                  std::to_string(requests - close_after) +
                  (requests - close_after == 1 ? " file was" : " files were") + " not reported\n");
  }
}

TEST_F(ManyPackages, DryRunIntoAClosedPipeSaysSoAndFails) {
  std::vector<std::string> command = {"/bin/bash", "-c",
                                      "\"$@\" | true; echo \"status ${PIPESTATUS[0]}\"", "bash"};
  for (const std::string& word : test::project_command(
           {KELVO_REPORT, "--dry-run", "--quiet", "--admindir", admin.path(), "all"})) {
    command.push_back(word);
  }
  const test::run_result run = test::run_program(command);
  EXPECT_EQ(run.out, "status 4\n");
  // Said once, among the manifests' messages, which go on.
  const std::string said = "kelvo-report: cannot write standard output: Broken pipe\n";
  EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(said), run.err.rfind(said));
}

TEST(BatchReport, VerboseSaysWhyAndSumsUpAndQuietDropsTheManifestLine) {
  const test::scratch_admin_dir admin;
  const test::scratch_dir dir;
  const std::string script = dir / "tool";
  const std::string data = dir / "data";
  write_file(script, "#!/bin/sh\n", 0755);
  write_file(data, "text\n");
  write_file(admin / "info/foo.list",
             "/.\n" + dir.path() + "\n" + script + "\n" + data + "\n" + dir / "gone" + "\n");
  write_file(admin / "info/bar.digsigsums", "R 3 a/b\nH 40 " + std::string(40, 'c') + " R 3 c/d\n");
  write_file(admin / "info/bar.list", "/a/b\n/c/d\n");
  write_file(admin / "diversions", "");
  // A missing file is counted by default, and named with --verbose.
  const std::string missing = "kelvo-report: 1 listed file is missing (--verbose names them)\n";
  const std::string summary =
      "kelvo-report: 1 package has no digsigsums manifest; its files' own digests were sent\n"
      "kelvo-report: 1 listed file is missing\n"
      "kelvo-report: 3 packages, 7 listed paths, 2 requests sent\n"
      "kelvo-report: without a digest: 2 not a regular file, "
      "1 not a \"#!\" script or ELF32 file, 1 no digest declared in the manifest\n"
      "kelvo-report: failures: 1 package not found, 0 files left out, 0 requests failed\n";
  const tool_run verbose = run_tool({"--verbose", "package", "foo", "bar", "baz"});
  EXPECT_EQ(verbose.process.status, 2);
  EXPECT_EQ(verbose.process.err,
            "kelvo-report: foo: /.: no digest: not a regular file\n"
            "kelvo-report: foo: " +
                dir.path() +
                ": no digest: not a regular file\n"
                "kelvo-report: foo: " +
                data +
                ": no digest: not a \"#!\" script or ELF32 file\n"
                "kelvo-report: foo: " +
                dir / "gone" +
                ": missing\n"
                "kelvo-report: bar: /a/b: no digest: no digest declared in the manifest\n"
                "kelvo-report: baz: not installed: no digsigsums, md5sums or list file in " +
                admin.path() + "/info\n" + summary);
  const tool_run quiet = run_tool({"--quiet", "package", "foo", "bar", "baz"});
  EXPECT_EQ(quiet.process.err,
            "kelvo-report: baz: not installed: no digsigsums, md5sums or list "
            "file in " +
                admin.path() + "/info\n" + missing);
  EXPECT_EQ(quiet.channel, verbose.channel);
  EXPECT_EQ(quiet.channel, request_line("foo", script, test::sha1sum_of(script), 'F') +
                               request_line("bar", "/c/d", std::string(40, 'c'), 'F'));
}

TEST(BatchReport, AListThatCannotBeLoadedExits4) {
  const test::scratch_admin_dir admin;
  const test::scratch_dir dir;
  const std::string script = dir / "tool";
  write_file(script, "#!/bin/sh\n", 0755);
  test::make_dirs(admin / "info");
  ASSERT_EQ(::symlink("/proc/self/status", (admin / "info/foo.md5sums").c_str()), 0);
  write_file(admin / "info/foo.list", script + "\n");
  write_file(admin / "diversions", "");
  const tool_run run = run_tool({"--quiet", "package", "foo"});
  EXPECT_EQ(run.process.status, 4);
  EXPECT_EQ(run.process.err,
            "kelvo-report: Left out " + admin.path() + "/info/foo.md5sums: cannot be read\n");
  EXPECT_EQ(run.channel, request_line("foo", script, test::sha1sum_of(script), 'F'));
}

TEST(BatchReport, ProgressOnlyOnATerminalAndClearedAtTheEnd) {
  if (::access("/usr/bin/script", X_OK) != 0) {
    GTEST_SKIP() << "no script(1) for a terminal";
  }
  const test::scratch_admin_dir admin;
  const test::scratch_dir dir;
  const std::string script = dir / "tool";
  write_file(script, "#!/bin/sh\n", 0755);
  write_file(admin / "info/foo.list", script + "\n");
  write_file(admin / "diversions", "");
  std::string command;
  for (const std::string& word :
       test::project_command({KELVO_REPORT, "--quiet", "--dry-run", "--admindir", admin.path(),
                              "package", "foo", "foo"})) {
    command += "'" + word + "' ";
  }
  // Standard output to a file, standard error to the terminal that script(1) makes.
  const std::string out = dir / "out";
  const test::run_result on_terminal = test::run_program(
      {"/usr/bin/script", "-qec", command + ">" + out, "/dev/null"}, {{"TERM", "dumb"}});
  EXPECT_EQ(on_terminal.status, 0);
  EXPECT_NE(on_terminal.out.find("\rkelvo-report: 1 of 2 packages, 1 request line written\033[K"),
            std::string::npos)
      << on_terminal.out;
  EXPECT_TRUE(on_terminal.out.ends_with("\r\033[K")) << on_terminal.out;
  const std::string line = request_line("foo", script, test::sha1sum_of(script), 'F');
  EXPECT_EQ(test::read_file(out), line + line);
  const test::run_result not_terminal = test::run_program(test::project_command(
      {KELVO_REPORT, "--quiet", "--dry-run", "--admindir", admin.path(), "package", "foo", "foo"}));
  EXPECT_EQ(not_terminal.err, "");
}

TEST(BatchReport, ThisMachinesDatabaseIsTheSameForEveryJobCount) {
  if (::access("/var/lib/dpkg/status", R_OK) != 0) {
    GTEST_SKIP() << "no dpkg database here";
  }
  std::vector<std::string> args = {"--admindir", "/var/lib/dpkg", "--verbose", "--dry-run"};
  const char* const wrapper = std::getenv("KELVO_TEST_EXEC_WRAPPER");
  if (wrapper != nullptr && *wrapper != '\0') {
    // Under a runner such as memcheck the whole machine takes too long: its first 40 packages.
    std::vector<installed_package> installed;
    ASSERT_EQ(read_installed_packages("/var/lib/dpkg", installed), read_complete);
    args.push_back("package");
    for (std::size_t i = 0; i < installed.size() && i < 40; ++i) {
      args.push_back(installed[i].shown);
    }
  } else {
    args.push_back("all");
  }
  std::vector<std::string> one = {"-j1"};
  one.insert(one.end(), args.begin(), args.end());
  std::vector<std::string> eight = {"-j8"};
  eight.insert(eight.end(), args.begin(), args.end());
  const tool_run single = run_tool(one, {}, true);
  const tool_run parallel = run_tool(eight, {}, true);
  EXPECT_GT(single.process.out.size(), 1000U);
  EXPECT_EQ(parallel.process.status, single.process.status);
  EXPECT_TRUE(parallel.process.out == single.process.out) << "outputs differ";
}

}  // namespace
}  // namespace kelvo
