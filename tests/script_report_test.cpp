// SPDX-License-Identifier: GPL-2.0-or-later
// The maintainer-script report: reference digests of the new scripts in ADMIN_DIR/tmp.ci, from
// the package's manifest when it carries one, else computed from the scripts. The admin
// directory is a scratch one that DPKG_ADMINDIR names.
#include "report/script_report.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest/file_digest.h"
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

// A manifest line as the writer lays it out, naming the installed script of package foo.
std::string manifest_line(const std::string& digest, const std::string& script,
                          const std::string& package = "foo") {
  const std::string path = "var/lib/dpkg/info/" + package + "." + script;
  return "H 40 " + digest + " R " + std::to_string(path.size()) + " " + path + "\n";
}

std::string r_entry(const std::string& script, const std::string& package = "foo") {
  const std::string path = "var/lib/dpkg/info/" + package + "." + script;
  return "R " + std::to_string(path.size()) + " " + path;
}

test::report_run report(const char* package = "foo") {
  return test::run_report([package] { return report_maintainer_scripts(package); });
}

struct lookup_result {
  int result;
  std::string digest;
};

lookup_result lookup(const char* script, const char* package = "foo") {
  char digest[hex_digest_size] = {};
  const int result = lookup_script_digest(package, script, digest);
  return {result, result == 0 ? std::string(digest) : std::string()};
}

// A fresh admin directory for each test.
class ScriptReport : public testing::Test {
 protected:
  const test::scratch_admin_dir admin;
  const std::string tmp_ci = admin / "tmp.ci/";
};

TEST_F(ScriptReport, WithoutManifestTheScriptsThemselvesAreHashed) {
  write_file(tmp_ci + "preinst", "#!/bin/sh\necho pre\n", 0755);
  write_file(tmp_ci + "postinst", "#!/bin/sh\necho post\n", 0755);
  const test::report_run run = report();
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(
      run.requests,
      (std::vector<std::string>{
          request_line("foo", tmp_ci + "preinst", test::sha1sum_of(tmp_ci + "preinst"), 'T'),
          request_line("foo", tmp_ci + "postinst", test::sha1sum_of(tmp_ci + "postinst"), 'T')}));
  EXPECT_EQ(run.err, "") << "a script the package does not have is silent";
  EXPECT_EQ(lookup("prerm").result, -2);
  EXPECT_EQ(lookup("postrm").result, -2);
}

TEST_F(ScriptReport, ScriptWithoutADigestIsSkippedAndTheOthersGoOn) {
  write_file(tmp_ci + "preinst", "#!/bin/sh\n", 0755);
  write_file(tmp_ci + "postrm", "echo not a script\n", 0755);
  EXPECT_EQ(lookup("postrm").result, -3);
  const test::report_run run = report();
  ASSERT_EQ(run.requests.size(), 1U);
  EXPECT_EQ(run.requests[0],
            request_line("foo", tmp_ci + "preinst", test::sha1sum_of(tmp_ci + "preinst"), 'T'));
}

TEST_F(ScriptReport, TheManifestAloneDecides) {
  // Listed scripts are reported with the declared digest, present or not; scripts on disk that
  // the manifest does not list are not reported.
  write_file(tmp_ci + "digsigsums", manifest_line(digest_a, "preinst") +
                                        manifest_line(digest_b, "postrm") +
                                        manifest_line(digest_b, "prerm", "other"));
  write_file(tmp_ci + "prerm", "#!/bin/sh\n", 0755);
  write_file(tmp_ci + "postinst", "#!/bin/sh\n", 0755);
  const test::report_run run = report();
  EXPECT_EQ(run.requests,
            (std::vector<std::string>{request_line("foo", tmp_ci + "preinst", digest_a, 'T'),
                                      request_line("foo", tmp_ci + "postrm", digest_b, 'T')}));
  // The request's bytes as the peer reads them, its length field counted here.
  const std::string name = "foo::" + admin.path() + "/tmp.ci/preinst";
  EXPECT_EQ(run.requests[0],
            "hash: H 40 " + digest_a + " T " + std::to_string(name.size()) + " " + name + "\n");
  EXPECT_EQ(lookup("prerm").result, -5);
}

TEST_F(ScriptReport, ManifestNamesTheInstalledScriptWhateverTheAdminDir) {
  // A manifest names a script where dpkg installs it, var/lib/dpkg/info/foo.preinst; the same
  // name under the admin directory read is some other file's.
  const test::scratch_dir other;
  const std::string under_admin = other.path().substr(1) + "/info/foo.preinst";
  write_file(other / "tmp.ci/digsigsums",
             "H 40 " + digest_b + " R " + std::to_string(under_admin.size()) + " " + under_admin +
                 "\n" + manifest_line(digest_a, "preinst"));
  char digest[hex_digest_size] = {};
  ASSERT_EQ(lookup_script_digest_in(other.path().c_str(), "foo", "preinst", digest),
            script_digest_found);
  EXPECT_EQ(std::string(digest), digest_a);
  // The admin directory given, not DPKG_ADMINDIR's (whose tmp.ci is empty), was read.
  EXPECT_EQ(lookup("preinst").result, -2);
}

TEST_F(ScriptReport, AdminDirThatIsNoDirectoryIsSaidOnceAndNothingIsSent) {
  write_file(tmp_ci + "preinst", "#!/bin/sh\n", 0755);
  const std::string file = tmp_ci + "preinst";
  for (const std::string& admin_dir : {admin / "missing", file}) {
    const test::scoped_env env("DPKG_ADMINDIR", admin_dir);
    const test::report_run run = report();
    EXPECT_EQ(run.result, -2) << admin_dir;
    EXPECT_EQ(run.err, "DPKG_ADMINDIR " + admin_dir + " is not a directory\n");
    EXPECT_TRUE(run.requests.empty()) << admin_dir;

    // Without a channel that comes first, and alone.
    const test::scoped_env no_channel("KELVO_HASH_FDS", std::nullopt);
    test::stderr_capture err;
    EXPECT_EQ(report_maintainer_scripts("foo"), scripts_no_channel) << admin_dir;
    EXPECT_EQ(err.text(), "No KELVO_HASH_FDS environment\n");
  }
}

struct manifest_case {
  const char* name;
  std::string manifest;
  int result;
  std::string digest;
};

void PrintTo(const manifest_case& c, std::ostream* out) { *out << c.name; }

class ManifestLookup : public ScriptReport, public testing::WithParamInterface<manifest_case> {};

TEST_P(ManifestLookup, FindsTheDeclaredDigest) {
  const manifest_case& c = GetParam();
  write_file(tmp_ci + "digsigsums", c.manifest);
  write_file(tmp_ci + "preinst", "#!/bin/sh\n", 0755);
  const test::stderr_capture err;
  const lookup_result found = lookup("preinst");
  EXPECT_EQ(found.result, c.result);
  EXPECT_EQ(found.digest, c.digest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestLookup,
    testing::Values(
        manifest_case{"plain", manifest_line(digest_a, "preinst"), 0, digest_a},
        manifest_case{"leading_slash_matches_nothing",
                      "H 40 " + digest_a + " R 31 /var/lib/dpkg/info/foo.preinst\n", -5, ""},
        manifest_case{"crlf_keeps_the_carriage_return",
                      "H 40 " + digest_a + " " + r_entry("preinst") + "\r\n", -5, ""},
        manifest_case{"empty_line_is_passed", "\n\n" + manifest_line(digest_a, "preinst"), 0,
                      digest_a},
        manifest_case{"earlier_lines_digest", "H 40 " + digest_b + "\n" + r_entry("preinst") + "\n",
                      0, digest_b},
        manifest_case{"empty_digest_field", "H 40  " + r_entry("preinst") + "\n", 0, ""},
        manifest_case{"rejected_digest_keeps_the_earlier_one",
                      "H 40 " + digest_b + "\nH 41 " + digest_a + "a " + r_entry("preinst") + "\n",
                      0, digest_b},
        manifest_case{"first_of_two_entries_wins",
                      manifest_line(digest_a, "preinst") + manifest_line(digest_b, "preinst"), 0,
                      digest_a},
        manifest_case{"entry_before_any_digest_is_not_reported", r_entry("preinst") + "\n", -5, ""},
        manifest_case{"entry_after_rejected_digests_only",
                      "H 41 " + digest_a + "a " + r_entry("preinst") + "\n", -5, ""},
        manifest_case{"other_package_of_the_same_script", manifest_line(digest_a, "preinst", "fo"),
                      -5, ""},
        manifest_case{"empty_manifest", "", -5, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptReport, EmptyDigestLeavesTwoSpacesBeforeTheFlagLetter) {
  write_file(tmp_ci + "digsigsums", "H 40  " + r_entry("preinst") + "\n");
  const test::report_run run = report();
  const std::string name = "foo::" + admin.path() + "/tmp.ci/preinst";
  EXPECT_EQ(run.requests, std::vector<std::string>{"hash: H 40  T " + std::to_string(name.size()) +
                                                   " " + name + "\n"});
}

TEST_F(ScriptReport, RejectedEntryBeforeAllScriptsIsReportedOncePerLookup) {
  const std::string rejected = "H 41 " + digest_a + "a tail";
  std::string manifest = "H 40 " + digest_b + "\n" + rejected + "\n";
  for (const char* script : {"preinst", "prerm", "postinst", "postrm"}) {
    manifest += r_entry(script) + "\n";
  }
  write_file(tmp_ci + "digsigsums", manifest);
  const test::report_run run = report();
  EXPECT_EQ(run.requests.size(), 4U);
  EXPECT_EQ(run.err, "Bad entry tail\nBad entry tail\nBad entry tail\nBad entry tail\n");
  for (const std::string& request : run.requests) {
    EXPECT_NE(request.find(digest_b), std::string::npos) << request;
  }
}

TEST_F(ScriptReport, NoLookupReusesTheDigestThePreviousOneLeft) {
  // prerm's entry comes before any digest: it must not be sent with preinst's digest, which
  // is what the shared buffer holds when its lookup starts.
  write_file(tmp_ci + "digsigsums", r_entry("prerm") + "\n" + manifest_line(digest_a, "preinst"));
  const test::report_run run = report();
  EXPECT_EQ(run.requests,
            std::vector<std::string>{request_line("foo", tmp_ci + "preinst", digest_a, 'T')});
}

TEST_F(ScriptReport, EmptyManifestSendsNothingEvenWithScriptsPresent) {
  write_file(tmp_ci + "digsigsums", "");
  write_file(tmp_ci + "preinst", "#!/bin/sh\n", 0755);
  const test::report_run run = report();
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(run.requests.empty());
}

TEST_F(ScriptReport, ManifestThatOpensButCannotBeLoadedReportsNoScript) {
  // A manifest of 2 GiB or more (a sparse file) opens but yields no text.
  write_file(tmp_ci + "digsigsums", "");
  ASSERT_EQ(::truncate((tmp_ci + "digsigsums").c_str(), off_t{1} << 31), 0);
  write_file(tmp_ci + "preinst", "#!/bin/sh\n", 0755);
  for (const char* script : {"preinst", "prerm", "postinst", "postrm"}) {
    EXPECT_EQ(lookup(script).result, -4) << script;
  }
  std::vector<script_finding> findings;
  const test::report_run run = test::run_report([&findings] {
    return report_maintainer_scripts(
        "foo",
        [](void* context, const script_finding& finding) {
          static_cast<std::vector<script_finding>*>(context)->push_back(finding);
        },
        &findings);
  });
  EXPECT_TRUE(run.requests.empty());
  ASSERT_EQ(findings.size(), 4U);
  for (const script_finding& finding : findings) {
    EXPECT_EQ(finding.result, -4) << finding.script;
    EXPECT_EQ(finding.verdict, digest_verdict::read_error) << finding.script;
  }
}

TEST_F(ScriptReport, ManifestThatCannotBeOpenedCountsAsAbsent) {
  ASSERT_EQ(::chmod(admin.path().c_str(), 0755), 0) << "the other user must reach tmp.ci";
  write_file(tmp_ci + "digsigsums", manifest_line(digest_a, "preinst"), 0000);
  write_file(tmp_ci + "preinst", "#!/bin/sh\necho mine\n", 0755);
  const std::string expected = test::sha1sum_of(tmp_ci + "preinst");
  const std::optional<std::string> found = test::check_as_other_user([&expected] {
    const lookup_result lookup_found = lookup("preinst");
    if (lookup_found.result != 0) {
      return "the lookup gave " + std::to_string(lookup_found.result) + ", not 0";
    }
    return lookup_found.digest == expected
               ? std::string()
               : "the digest is " + lookup_found.digest + ", not the script's";
  });
  if (!found) {
    GTEST_SKIP() << "no user here for whom file modes hold";
  }
  EXPECT_EQ(*found, "");
}

// How often files in a directory were opened, by name: open and close events alternate, so the
// kernel merges none of them.
std::map<std::string, int> opens_in(int inotify_fd) {
  std::map<std::string, int> opens;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(inotify_fd, buffer, sizeof buffer);
    if (got <= 0) {
      return opens;
    }
    for (ssize_t at = 0; at < got;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      if ((event.mask & IN_OPEN) != 0 && event.len > 0) {
        ++opens[buffer + at + sizeof event];
      }
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
}

TEST_F(ScriptReport, TheManifestIsLoadedOncePerRun) {
  write_file(tmp_ci + "digsigsums",
             manifest_line(digest_a, "preinst") + manifest_line(digest_b, "prerm") +
                 manifest_line(digest_a, "postinst") + manifest_line(digest_b, "postrm"));
  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify_fd, 0);
  ASSERT_GE(::inotify_add_watch(inotify_fd, tmp_ci.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
  const test::report_run run = report();
  const std::map<std::string, int> opens = opens_in(inotify_fd);
  ::close(inotify_fd);
  EXPECT_EQ(run.requests.size(), 4U);
  EXPECT_EQ(opens, (std::map<std::string, int>{{"digsigsums", 1}}));
}

// Manifests whose lookups meet long lines, blocks of many lines, rejected entries and a NUL: the
// one load of a run must give what four loads give, which the lookups, each loading for itself,
// show.
TEST_F(ScriptReport, OneLoadGivesWhatFourLoadsGive) {
  const std::string rejected = "H 41 " + digest_a + "a ";
  std::string filler;       // lines of other files, each with its digest
  std::string other_paths;  // lines of other files that take the digest before them
  for (int i = 0; i < 6000; ++i) {
    const std::string entry = "R 18 usr/share/f" + std::to_string(i) + "\n";
    filler += "H 40 " + std::string(40, static_cast<char>('0' + i % 10)) + " " + entry;
    other_paths += entry;
  }
  const std::string long_line = "H 40 " + digest_b + " R 9 " + std::string(200000, 'x') + "\n";
  const std::vector<std::string> manifests = {
      // The bad entry is met by every lookup; prerm's entry comes alone, far behind its digest.
      rejected + "head\n" + filler + manifest_line(digest_a, "preinst") + "H 40 " + digest_b +
          "\n" + other_paths + r_entry("prerm") + "\n" + filler + rejected + r_entry("postinst") +
          "\n",
      // Lines longer than a block, around and after the entries; postrm behind a NUL.
      long_line + manifest_line(digest_a, "postinst") + long_line + "H 40 " + digest_b + " " +
          r_entry("preinst") + "\n" + long_line + std::string(1, '\0') +
          manifest_line(digest_a, "postrm"),
      // A line of entries that a cut anywhere but between two lines would misread: each "S H R"
      // is an "S" entry that takes the "H" and "R" after it.
      [&] {
        std::string line;
        for (int i = 0; i < 60000; ++i) {
          line += "S H R ";
        }
        return line + "H 40 " + digest_a + " " + r_entry("preinst") + "\n" +
               manifest_line(digest_b, "postinst");
      }(),
      // No newline at the end; an empty digest field.
      filler + "H 40  " + r_entry("postrm"),
  };
  for (const std::string& manifest : manifests) {
    SCOPED_TRACE(manifest.size());
    write_file(tmp_ci + "digsigsums", manifest);
    std::vector<std::string> requests;
    std::string messages;
    {
      test::stderr_capture err;
      for (const char* script : {"preinst", "prerm", "postinst", "postrm"}) {
        const lookup_result found = lookup(script);
        if (found.result == 0) {
          requests.push_back(request_line("foo", tmp_ci + script, found.digest, 'T'));
        }
      }
      messages = err.text();
    }
    ASSERT_FALSE(requests.empty());
    const test::report_run run = report();
    EXPECT_EQ(run.requests, requests);
    EXPECT_EQ(run.err, messages);
  }
}

TEST_F(ScriptReport, WithoutAChannelNothingIsReadOrSent) {
  write_file(tmp_ci + "digsigsums", manifest_line(digest_a, "preinst"));
  write_file(tmp_ci + "preinst", "#!/bin/sh\n", 0755);
  test::open_watch watch(tmp_ci);
  ASSERT_TRUE(watch.watching());
  const test::scoped_env env("KELVO_HASH_FDS", std::nullopt);
  test::stderr_capture err;
  EXPECT_EQ(report_maintainer_scripts("foo"), scripts_no_channel);
  EXPECT_EQ(err.text(), "No KELVO_HASH_FDS environment\n");
  EXPECT_EQ(watch.opened(), "");
}

}  // namespace
}  // namespace kelvo
