// SPDX-License-Identifier: GPL-2.0-or-later
// The package file report: every file of an installed package, from its manifest, else its
// md5sums list, else its file list, named under the diversions of other packages. The database
// is a scratch admin directory (DPKG_ADMINDIR) for the running system, or one under a scratch
// root.
#include "report/package_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "digest/file_digest.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/open_watch.h"
#include "tests/support/process.h"
#include "tests/support/test_peer.h"

namespace kelvo {
namespace {

using test::request_line;
using test::write_file;

const std::string digest_a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string digest_b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string too_long = digest_a + "a";

test::report_run report(const char* package = "foo") {
  return test::run_report([package] { return report_package_files(package); });
}

// The requests for files with these paths and digests, in this order.
std::vector<std::string> requests_for(const std::vector<std::pair<std::string, std::string>>& files,
                                      const std::string& package = "foo") {
  std::vector<std::string> lines;
  lines.reserve(files.size());
  for (const auto& [path, digest] : files) {
    lines.push_back(request_line(package, path, digest, 'F'));
  }
  return lines;
}

// A line of dpkg's md5sums list for an absolute path (the MD5 value is never read).
std::string md5sums_line(const std::string& path) {
  return "0123456789abcdef0123456789abcdef  " + path.substr(1);
}

class PackageReport : public testing::Test {
 protected:
  void SetUp() override {
    // An empty diversions file: no table, and no message to crowd the ones under test.
    write_file(diversions_path, "");
  }

  // A "#!" script in the scratch directory; its absolute path.
  std::string script(const std::string& name) {
    std::string path = dir / name;
    write_file(path, "#!/bin/sh\necho " + name + "\n", 0755);
    return path;
  }
  // A file without a digest.
  std::string data(const std::string& name) {
    std::string path = dir / name;
    write_file(path, "plain text " + name + "\n");
    return path;
  }
  std::string installed_script(const std::string& kind, const std::string& package = "foo") const {
    std::string path = info + package + "." + kind;
    write_file(path, "#!/bin/sh\n# " + package + " " + kind + "\n", 0755);
    return path;
  }
  static std::pair<std::string, std::string> hashed(const std::string& path) {
    return {path, test::sha1sum_of(path)};
  }

  test::scratch_dir dir;
  const test::scratch_admin_dir admin;
  const std::string info = admin / "info/";
  const std::string diversions_path = admin / "diversions";
};

TEST_F(PackageReport, WithoutAChannelNoSourceIsOpened) {
  write_file(info + "foo.digsigsums", "H 40 " + digest_a + " R 1 x\n");
  write_file(info + "foo.md5sums", md5sums_line(script("listed")) + "\n");
  write_file(info + "foo.list", script("listed") + "\n");
  test::open_watch watch(info);
  ASSERT_TRUE(watch.watching());
  const test::scoped_env env("KELVO_HASH_FDS", std::nullopt);
  test::stderr_capture err;
  EXPECT_EQ(report_package_files("foo"), package_no_channel);
  EXPECT_EQ(err.text(), "No KELVO_HASH_FDS environment\n");
  EXPECT_EQ(watch.opened(), "");
}

TEST_F(PackageReport, NoSourceAtAllGivesMinus2AfterOneMessage) {
  write_file(info + "bar.list", script("s") + "\n");
  const test::report_run run = report();
  EXPECT_EQ(run.result, -2);
  EXPECT_TRUE(run.requests.empty());
  EXPECT_EQ(run.err, "No digsigsums file\n");
}

struct manifest_case {
  const char* name;
  std::string manifest;
  std::vector<std::pair<std::string, std::string>> files;
  std::string err;
};

void PrintTo(const manifest_case& c, std::ostream* out) { *out << c.name; }

class ManifestSource : public PackageReport, public testing::WithParamInterface<manifest_case> {};

TEST_P(ManifestSource, DecidesAloneWhatIsReported) {
  const manifest_case& c = GetParam();
  write_file(info + "foo.digsigsums", c.manifest);
  // Neither list gives a file once the manifest has been read; the file list only says which
  // of the manifest's paths are the package's (all of them here).
  write_file(info + "foo.md5sums", md5sums_line(script("listed")) + "\n");
  write_file(info + "foo.list",
             script("listed") +
                 "\n/usr/bin/tool\n/usr/sbin/x\n/a/b\n/c/d\n/first\n/second\n/x\n"
                 "/y\n/a b c d\n/b\n/z\n");
  installed_script("preinst");
  installed_script("postrm");
  // The diversions file is read only when there is something to report.
  ASSERT_EQ(::unlink(diversions_path.c_str()), 0);

  const test::report_run run = report();
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.requests, requests_for(c.files));
  EXPECT_EQ(run.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestSource,
    testing::Values(
        manifest_case{"written_layout_then_a_line_with_an_r_entry_only",
                      "H 40 " + digest_a + " R 12 usr/bin/tool\nR 9 usr/sbin/x\n",
                      {{"/usr/bin/tool", digest_a}, {"/usr/sbin/x", digest_a}},
                      "No diversions file\n"},
        manifest_case{"ends_at_its_first_empty_line",
                      "H 40 " + digest_a + " R 3 a/b\n\nH 40 " + digest_b + " R 3 c/d\n",
                      {{"/a/b", digest_a}},
                      "No diversions file\n"},
        manifest_case{"r_entry_before_any_h_entry_is_left_out",
                      "R 5 first\nH 40 " + digest_b + " R 6 second",
                      {{"/second", digest_b}},
                      "No diversions file\n"},
        manifest_case{"rejected_h_entry_keeps_the_current_digest",
                      "H 40 " + digest_a + " R 1 x\nH 41 " + too_long + " R 1 y\n",
                      {{"/x", digest_a}, {"/y", digest_a}},
                      "Bad entry R 1 y\nNo diversions file\n"},
        manifest_case{"r_entry_after_only_rejected_h_entries_is_left_out",
                      "H 41 " + too_long + " R 1 y\n",
                      {},
                      "Bad entry R 1 y\n"},
        manifest_case{"short_digest_and_path_with_spaces_unchanged",
                      "H 12 0123456789ab R 7 a b c d\n",
                      {{"/a b c d", "0123456789ab"}},
                      "No diversions file\n"},
        // Sent as it is declared, two spaces before the flag letter, as the hook sends it.
        manifest_case{"empty_digest_field_is_sent_empty",
                      "H 40  R 1 b\n",
                      {{"/b", ""}},
                      "No diversions file\n"},
        manifest_case{"empty", "", {}, ""},
        manifest_case{
            "no_r_entry_before_the_empty_line", "H 40 " + digest_a + "\n\nR 1 z\n", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A manifest speaks for the package's own files alone: those its file list holds (read as dpkg
// reads it) and its maintainer scripts, under its info name or its name without the
// architecture. Any other entry, or one spelt to reach a file by another path, is not sent.
TEST_F(PackageReport, ManifestEntriesForFilesThatAreNotThePackagesAreNotSent) {
  const std::vector<std::string> owned = {"usr/bin/tool", "etc/rel", "srv/dir",
                                          "var/lib/dpkg/info/foo.postinst",
                                          "var/lib/dpkg/info/foo.prerm"};
  const std::vector<std::string> not_owned = {"usr/bin/sudo",
                                              "usr/share/evil/../../bin/sudo",
                                              "../../x",
                                              "usr/bin/./tool",
                                              "usr//bin/tool",
                                              "/usr/bin/tool",
                                              "usr/bin/tool/",
                                              ".",
                                              "srv/dir/",
                                              "usr/bin/tool/..",
                                              "var/lib/dpkg/info/bar.postinst",
                                              "var/lib/dpkg/info/foo.config",
                                              "var/lib/dpkg/info/foo:i386.postinst",
                                              "var/lib/dpkg/info/foo.list"};
  for (const char* package : {"foo", "foo:amd64"}) {
    SCOPED_TRACE(package);
    const std::string name = package;
    std::string manifest;
    const auto declare = [&manifest](const std::string& digest, const std::string& path) {
      manifest.append("H 40 ").append(digest).append(" R ").append(std::to_string(path.size()));
      manifest.append(" ").append(path).append("\n");
    };
    std::vector<std::pair<std::string, std::string>> expected;
    for (const std::string& path : not_owned) {
      declare(digest_b, path);
    }
    for (const std::string& path : owned) {
      declare(digest_a, path);
      // A script's entry names the script of the admin directory in use, under its info name.
      const std::string script = "var/lib/dpkg/info/foo.";
      expected.emplace_back(
          path.starts_with(script) ? info + name + "." + path.substr(script.size()) : "/" + path,
          digest_a);
    }
    write_file(info + name + ".digsigsums", manifest);
    // dpkg's reading: a relative line, a trailing "/" and a "./" are its /etc/rel and /srv/dir.
    write_file(info + name + ".list", "/.\n/usr\n/usr/bin\n/usr/bin/tool\netc/rel\n/srv/dir/\n");
    const test::report_run run = report(package);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.requests, requests_for(expected, name));
    EXPECT_EQ(run.err, "");
  }
}

struct md5sums_case {
  const char* name;
  // The md5sums text, given the scripts s1 and s2, the data file d and the missing file m.
  std::function<std::string(const std::string& s1, const std::string& s2, const std::string& d,
                            const std::string& m)>
      text;
  std::vector<const char*> reported;  // of s1 and s2, in order
};

void PrintTo(const md5sums_case& c, std::ostream* out) { *out << c.name; }

class Md5sumsSource : public PackageReport, public testing::WithParamInterface<md5sums_case> {};

TEST_P(Md5sumsSource, HashesTheFileThatEachLineNames) {
  const md5sums_case& c = GetParam();
  const std::string s1 = script("s1");
  const std::string s2 = script("s2");
  write_file(info + "foo.md5sums", c.text(s1, s2, data("d"), dir / "m"));
  write_file(info + "foo.list", s1 + "\n");  // never consulted

  const test::report_run run = report();
  EXPECT_EQ(run.result, 0);
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* name : c.reported) {
    files.push_back(hashed(dir / name));
  }
  EXPECT_EQ(run.requests, requests_for(files));
  EXPECT_EQ(run.err, "No digsigsums file\n");
}

const std::string md5_of_32 = "0123456789abcdef0123456789abcdef";

INSTANTIATE_TEST_SUITE_P(
    Lines, Md5sumsSource,
    testing::Values(
        md5sums_case{"dpkg_layout_only_files_with_a_digest_last_line_without_newline",
                     [](auto& s1, auto& s2, auto& d, auto& m) {
                       return md5sums_line(s1) + "\n" + md5sums_line(d) + "\n" + md5sums_line(m) +
                              "\n" + md5sums_line(s2);
                     },
                     {"s1", "s2"}},
        md5sums_case{"index_33_becomes_the_slash_whatever_stands_there",
                     [](auto& s1, auto&, auto&, auto&) {
                       return std::string(33, '?') + "Z" + s1.substr(1) + "\n";
                     },
                     {"s1"}},
        md5sums_case{"line_of_33_characters_adds_nothing_and_leaves_the_next_line_alone",
                     // Taking index 33 of this line would join it to the next line's path.
                     [](auto& s1, auto&, auto&, auto&) { return md5_of_32 + " \n" + s1.substr(1); },
                     {}},
        // Index 33 is this line's last character: the path is the root directory.
        md5sums_case{"line_of_34_characters_names_the_root_directory",
                     [](auto&, auto&, auto&, auto&) { return md5_of_32 + "  \n"; },
                     {}},
        md5sums_case{"text_ends_at_its_first_nul",
                     [](auto& s1, auto& s2, auto&, auto&) {
                       return md5sums_line(s1) + "\n" + std::string(1, '\0') + md5sums_line(s2);
                     },
                     {"s1"}},
        md5sums_case{"a_file_listed_twice_is_reported_twice",
                     [](auto& s1, auto& s2, auto&, auto&) {
                       return md5sums_line(s1) + "\n" + md5sums_line(s2) + "\n" + md5sums_line(s1) +
                              "\n";
                     },
                     {"s1", "s2", "s1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackageReport, InstalledScriptsFollowInTheirOwnOrder) {
  const std::string s1 = script("s1");
  write_file(info + "foo.md5sums", md5sums_line(s1) + "\n");
  // Written in another order; config is no maintainer script of this report.
  const std::string postrm = installed_script("postrm");
  const std::string prerm = installed_script("prerm");
  const std::string postinst = installed_script("postinst");
  const std::string preinst = installed_script("preinst");
  installed_script("config");
  installed_script("preinst", "foobar");

  const test::report_run run = report();
  EXPECT_EQ(run.requests, requests_for({hashed(s1), hashed(preinst), hashed(postinst),
                                        hashed(prerm), hashed(postrm)}));
}

TEST_F(PackageReport, Md5sumsWithoutAFileThatHasADigestEndsTheSearch) {
  write_file(info + "foo.md5sums", md5sums_line(data("d")) + "\n");
  write_file(info + "foo.list", script("s1") + "\n");
  const test::report_run run = report();
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(run.requests.empty());
}

TEST_F(PackageReport, FileListLinesAreUsedUnchanged) {
  const std::string s1 = script("s1");
  const std::string s2 = script("s2");
  const std::string postinst = installed_script("postinst");
  write_file(info + "foo.prerm", "echo no interpreter line\n", 0755);
  // A line of one character adds nothing, even where it names a script from the working
  // directory.
  script("s");
  write_file(info + "foo.list", "/\ns\n\n/.\n" + dir.path() + "\n" + s1 + "\n" + data("d") + "\n" +
                                    postinst + "\n" + s2);
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const test::report_run run = report();
  std::filesystem::current_path(cwd);

  EXPECT_EQ(run.result, 0);
  // The listed postinst under its listed path, then again as the installed script.
  EXPECT_EQ(run.requests,
            requests_for({hashed(s1), hashed(postinst), hashed(s2), hashed(postinst)}));
  EXPECT_EQ(run.err, "No digsigsums file\n");
}

TEST_F(PackageReport, ManifestEntriesAreNamedWhereAnotherPackageDivertedThem) {
  write_file(info + "foo.digsigsums", "H 40 " + digest_a + " R 5 opt/a\n" +  //
                                          "R 5 opt/b\nR 5 opt/c\nR 10 opt/a.real\n");
  write_file(info + "foo.list", "/opt\n/opt/a\n/opt/b\n/opt/c\n/opt/a.real\n");
  write_file(diversions_path,
             "/opt/a\n/opt/a.real\nbar\n"   // another package's: applies
             "/opt/b\n/opt/b.foo\nfoo\n"    // foo's own: passed over
             "/opt/b\n/opt/b.bar\nbar\n"    // the next one of the same path applies
             "/opt/b\n/opt/b.baz\nbaz\n"    // the first that applies wins
             "/opt/c\n/opt/c.foo\nfoo\n");  // foo's only diversion of it: none applies
  const test::report_run run = report();
  EXPECT_EQ(run.requests, requests_for({{"/opt/a.real", digest_a},
                                        {"/opt/b.bar", digest_a},
                                        {"/opt/c", digest_a},
                                        {"/opt/a.real", digest_a}}));
  EXPECT_EQ(run.err, "");
}

TEST_F(PackageReport, ListedFileIsHashedWhereAnotherPackageDivertedIt) {
  // moved: bar's diversion renamed foo's file and bar put its own file in its place.
  // renamed: diverted with nothing left at the listed path.  own: foo's own diversion.
  const std::string moved = script("moved");
  const std::string moved_to = script("moved.foo");
  const std::string renamed = dir / "renamed";
  const std::string renamed_to = script("renamed.foo");
  const std::string own = script("own");
  script("own.foo");
  write_file(diversions_path, moved + "\n" + moved_to + "\nbar\n" + renamed + "\n" + renamed_to +
                                  "\nbar\n" + own + "\n" + own + ".foo\nfoo\n");
  write_file(info + "foo.list", moved + "\n" + renamed + "\n" + own + "\n");

  const test::report_run run = report();
  EXPECT_EQ(run.requests, requests_for({hashed(moved_to), hashed(renamed_to), hashed(own)}));
  EXPECT_NE(test::sha1sum_of(moved), test::sha1sum_of(moved_to));
}

TEST_F(PackageReport, FailedRequestsEndNothing) {
  write_file(info + "foo.digsigsums", "H 40 " + digest_a + " R 1 x\nR 1 y\nR 1 z\n");
  write_file(info + "foo.list", "/x\n/y\n/z\n");
  // Every acknowledgement read fails (the read descriptor is a pipe's writing end), yet every
  // request is written, in order.
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const std::string fds = std::to_string(channel[1]) + ":" + std::to_string(channel[1]);
  int result = 0;
  std::string err;
  {
    const test::scoped_env env("KELVO_HASH_FDS", fds);
    test::stderr_capture capture;
    result = report_package_files("foo");
    err = capture.text();
  }
  ::close(channel[1]);
  std::string sent;
  char chunk[4096];
  for (ssize_t got = 0; (got = ::read(channel[0], chunk, sizeof chunk)) > 0;) {
    sent.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(channel[0]);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(sent, request_line("foo", "/x", digest_a, 'F') +
                      request_line("foo", "/y", digest_a, 'F') +
                      request_line("foo", "/z", digest_a, 'F'));
  EXPECT_EQ(err,
            "Read error (-1)\nLeft out /x: the request failed\n"
            "Read error (-1)\nLeft out /y: the request failed\n"
            "Read error (-1)\nLeft out /z: the request failed\n");
}

TEST_F(PackageReport, RunningOutOfMemoryLeavesOutOneFileOrOneDiversionAtMost) {
  write_file(info + "foo.digsigsums",
             "H 40 " + digest_a + " R 1 x\nH 40 " + digest_b + " R 1 y\nR 1 z\n");
  write_file(info + "foo.list", "/x\n/y\n/z\n");
  write_file(diversions_path, "/y\n/y.bar\nbar\n");
  const std::vector<std::string> full =
      requests_for({{"/x", digest_a}, {"/y.bar", digest_b}, {"/z", digest_b}});
  const std::string undiverted = request_line("foo", "/y", digest_b, 'F');

  long fail_at = 1;
  for (;; ++fail_at) {
    const test::alloc_fault fault(fail_at);
    const test::report_run run = report();
    if (!fault.fired()) {
      EXPECT_EQ(run.requests, full);
      break;
    }
    EXPECT_EQ(fault.live_blocks(), 0U) << "allocation " << fail_at;
    if (run.result == -2) {
      // The manifest's text or list head: no other source.
      EXPECT_TRUE(run.requests.empty()) << "allocation " << fail_at;
      continue;
    }
    ASSERT_EQ(run.result, 0) << "allocation " << fail_at;
    if (run.err.find("Left out " + info + "foo.list: out of memory\n") != std::string::npos ||
        run.err.find("Left out " + info + "foo.digsigsums: out of memory\n") != std::string::npos) {
      // Without the file list, no entry is known to be the package's; without the manifest's
      // text, the file list stands in, and its files are not there: none is sent.
      EXPECT_TRUE(run.requests.empty()) << "allocation " << fail_at << ":\n" << run.err;
      continue;
    }
    // What is sent is the full report, with one request missing or /y named as it was listed.
    std::vector<std::string> seen = run.requests;
    for (std::string& line : seen) {
      if (line == undiverted) {
        line = full[1];
      }
    }
    bool one_missing = false;
    for (std::size_t skip = 0; skip < full.size(); ++skip) {
      std::vector<std::string> expected = full;
      expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(skip));
      one_missing = one_missing || seen == expected;
    }
    EXPECT_TRUE(seen == full || one_missing) << "allocation " << fail_at;
  }
  EXPECT_GT(fail_at, 6) << "the texts, the nodes' block, the paths and the diversions are "
                           "allocations, each failed in turn";
}

TEST_F(PackageReport, ManifestWithoutAListHeadIsLeftOutAndNothingStandsInForIt) {
  write_file(info + "foo.digsigsums", "H 40 " + digest_a + " R 1 x\n");
  const std::string listed = script("listed");
  write_file(info + "foo.md5sums", md5sums_line(listed) + "\n");
  // Find the allocation of the manifest's list head by its messages: the fixed one, and the one
  // that says what was left out.
  const std::string messages =
      "Cannot create list\nLeft out " + info + "foo.digsigsums: out of memory\n";
  for (long fail_at = 1; fail_at < 10; ++fail_at) {
    const test::alloc_fault fault(fail_at);
    const test::report_run run = report();
    if (run.err != messages) {
      continue;
    }
    // The md5sums list gives the files' own digests, not the declared ones.
    EXPECT_EQ(run.result, -2);
    EXPECT_TRUE(run.requests.empty());
    EXPECT_EQ(fault.live_blocks(), 0U);
    return;
  }
  ADD_FAILURE() << "no allocation failure gave \"Cannot create list\"";
}

// An installed system under a scratch root, with a database in it or elsewhere.
enum class admin_at { in_root, outside, beside_with_the_roots_name_as_prefix };

struct root_case {
  const char* name;
  const char* source;  // the info file that lists foo's files
  admin_at admin;
};

void PrintTo(const root_case& c, std::ostream* out) { *out << c.name; }

class PackageAtRoot : public testing::TestWithParam<root_case> {
 protected:
  // A script at path in the root, whose text tells it from any other.
  void install(const std::string& path) const {
    write_file(root + path, "#!/bin/sh\n# " + path + " under the root\n", 0755);
  }

  test::scratch_dir scratch;
  const std::string root = scratch / "root";
};

TEST_P(PackageAtRoot, ReadsUnderTheRootAndNamesPathsAsTheInstalledSystemSeesThem) {
  const root_case& c = GetParam();
  const std::string admin = c.admin == admin_at::in_root   ? root + "/var/lib/dpkg"
                            : c.admin == admin_at::outside ? scratch / "admin"
                                                           : root + "-admin";
  // Paths no host has: read outside the root, they would give no request at all.
  const std::string tool = "/usr/bin/kelvo-test-tool";
  const std::string moved = "/usr/bin/kelvo-test-moved";
  const std::string moved_to = moved + ".distrib";
  install(tool);
  install(moved);  // bar's file, in the place of foo's
  install(moved_to);
  write_file(admin + "/diversions", moved + "\n" + moved_to + "\nbar\n");
  const std::string preinst = admin + "/info/foo.preinst";
  write_file(preinst, "#!/bin/sh\n# foo preinst\n", 0755);
  const std::string source = c.source;
  const auto r_entry = [](const std::string& path) {
    return "R " + std::to_string(path.size() - 1) + " " + path.substr(1) + "\n";
  };
  const std::string listed =
      source == "digsigsums" ? "H 40 " + digest_a + " " + r_entry(tool) + r_entry(moved)
      : source == "md5sums"  ? md5sums_line(tool) + "\n" + md5sums_line(moved) + "\n"
                             : tool + "\n" + moved + "\n";
  write_file(admin + "/info/foo." + source, listed);
  if (source == "digsigsums") {
    write_file(admin + "/info/foo.list", tool + "\n" + moved + "\n");
  }

  const dpkg_location where{admin.c_str(), root.c_str()};
  const test::report_run run =
      test::run_report([&where] { return report_package_files_at(where, "foo"); });
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.err, source == "digsigsums" ? "" : "No digsigsums file\n");
  if (source == "digsigsums") {
    // Declared digests: nothing is read, the names are those of the installed system.
    EXPECT_EQ(run.requests, requests_for({{tool, digest_a}, {moved_to, digest_a}}));
    return;
  }
  // The installed script is named without the root only when the admin directory lies under it.
  const std::string preinst_name =
      c.admin == admin_at::in_root ? "/var/lib/dpkg/info/foo.preinst" : preinst;
  EXPECT_EQ(run.requests, requests_for({{tool, test::sha1sum_of(root + tool)},
                                        {moved_to, test::sha1sum_of(root + moved_to)},
                                        {preinst_name, test::sha1sum_of(preinst)}}));
  EXPECT_NE(test::sha1sum_of(root + moved), test::sha1sum_of(root + moved_to));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackageAtRoot,
    testing::Values(root_case{"md5sums_admin_in_root", "md5sums", admin_at::in_root},
                    root_case{"list_admin_in_root", "list", admin_at::in_root},
                    root_case{"digsigsums_admin_in_root", "digsigsums", admin_at::in_root},
                    root_case{"md5sums_admin_outside", "md5sums", admin_at::outside},
                    root_case{"list_admin_beside_the_root", "list",
                              admin_at::beside_with_the_roots_name_as_prefix}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileEntryList, AppendCopiesAndAMillionEntriesAreReleasedWithoutRecursion) {
  file_entry_list list(file_entry_new());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->path, nullptr);
  EXPECT_EQ(list->digest, nullptr);
  EXPECT_EQ(list->next, nullptr);

  std::string path = "/first";
  file_entry* tail = file_entry_append(list.get(), path.c_str(), "d1");
  ASSERT_NE(tail, nullptr);
  path[1] = 'X';
  EXPECT_STREQ(list->next->path, "/first");
  EXPECT_STREQ(list->next->digest, "d1");
  for (int i = 0; i < 1'000'000; ++i) {
    tail = file_entry_append(tail, "/p", "d");
    ASSERT_NE(tail, nullptr);
  }
  EXPECT_EQ(tail->next, nullptr);
  list.reset();  // a recursive release would exhaust the stack here
}

// The image's database is read inside the image too: an installed script that is an absolute
// link leads to the image's file, which is the one that runs there, never to the host's.
TEST(PackageInImage, InstalledScriptThatLinksOutIsReadInsideTheImage) {
  const test::scratch_dir scratch;
  const std::string root = scratch / "image";
  const std::string admin = root + "/var/lib/dpkg";
  const std::string host_file = scratch / "host-script";
  write_file(host_file, "#!/bin/sh\necho the host's\n", 0755);
  write_file(root + host_file, "#!/bin/sh\necho the image's\n", 0755);
  test::make_dirs(admin + "/info");
  ASSERT_EQ(::symlink(host_file.c_str(), (admin + "/info/foo.postinst").c_str()), 0);
  write_file(admin + "/info/foo.list", "/.\n");
  write_file(admin + "/diversions", "");
  const dpkg_location where{admin.c_str(), root.c_str()};
  const test::report_run run =
      test::run_report([&where] { return report_package_files_at(where, "foo"); });
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.requests,
            std::vector<std::string>{request_line("foo", "/var/lib/dpkg/info/foo.postinst",
                                                  test::sha1sum_of(root + host_file), 'F')});
  // Its list too: a link to a list outside the image names nothing of the image's.
  ASSERT_EQ(::unlink((admin + "/info/foo.list").c_str()), 0);
  write_file(scratch / "host-list", host_file + "\n");
  ASSERT_EQ(::symlink((scratch / "host-list").c_str(), (admin + "/info/foo.list").c_str()), 0);
  const test::report_run through_link =
      test::run_report([&where] { return report_package_files_at(where, "foo"); });
  EXPECT_EQ(through_link.result, -2);
}

TEST(PackageInImage, AbsoluteLinkLeadsToTheImagesFileNotTheHosts) {
  const test::scratch_dir scratch;
  const std::string root = scratch / "image";
  const std::string admin = root + "/var/lib/dpkg";
  // No host has these: read outside the image, the link names nothing.
  const std::string link = "/usr/bin/kelvo-test-tool";
  const std::string real = "/usr/lib/kelvo-test-tool-real";
  ASSERT_NE(::access(real.c_str(), F_OK), 0);
  write_file(root + real, "#!/bin/sh\necho inside the image\n", 0755);
  test::make_dirs(root + "/usr/bin");
  ASSERT_EQ(::symlink(real.c_str(), (root + link).c_str()), 0);
  write_file(admin + "/info/foo.list", link + "\n");
  write_file(admin + "/diversions", "");
  const dpkg_location where{admin.c_str(), root.c_str()};
  const test::report_run run =
      test::run_report([&where] { return report_package_files_at(where, "foo"); });
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.requests, std::vector<std::string>{
                              request_line("foo", link, test::sha1sum_of(root + real), 'F')});
}

}  // namespace
}  // namespace kelvo
