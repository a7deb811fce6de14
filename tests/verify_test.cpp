// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-report verify: the files of every installed digsigsums manifest digested as they lie now
// and held against what the manifest declares, under a scratch root, with no hash service.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"

namespace kelvo {
namespace {

using test::write_file;

// Runs kelvo-report's verify on a small dpkg system built in a scratch directory and compares its
// exit status, standard output and standard error with exact texts. SetUp records digests while
// the files are still as declared, so a test makes a difference by changing a file afterwards and
// calling verify() again. One test goes from a matching system to one with three kinds of
// difference; the other takes a one-job run as the reference for runs with 2 and 8 jobs.
std::string manifest_line(const std::string& digest, const std::string& relative) {
  return "H 40 " + digest + " R " + std::to_string(relative.size()) + " " + relative + "\n";
}

// An installed system under a scratch root: foo declares five files and a script in its
// manifest, bar has an md5sums list only, whose MD5 is that of one of them.
class Verify : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"/usr/bin/same", "/usr/bin/edited", "/usr/bin/gone",
                             "/usr/bin/now-text", "/usr/bin/moved"}) {
      write_file(root + file, std::string("#!/bin/sh\necho ") + file + "\n", 0755);
    }
    write_file(info + "foo.postinst", "#!/bin/sh\necho postinst\n", 0755);
    std::string manifest;
    for (const char* file : {"/usr/bin/same", "/usr/bin/edited", "/usr/bin/gone",
                             "/usr/bin/now-text", "/usr/bin/moved"}) {
      manifest += manifest_line(test::sha1sum_of(root + file), std::string(file).substr(1));
    }
    manifest +=
        manifest_line(test::sha1sum_of(info + "foo.postinst"), "var/lib/dpkg/info/foo.postinst");
    write_file(info + "foo.digsigsums", manifest);
    write_file(info + "foo.list",
               "/.\n/usr\n/usr/bin\n/usr/bin/same\n/usr/bin/edited\n/usr/bin/gone\n"
               "/usr/bin/now-text\n/usr/bin/moved\n");
    write_file(info + "bar.md5sums", "369f22fcee20175d50664a3c8e547d58  usr/bin/same\n");
    // Another package moved foo's file aside, and put its own in its place.
    write_file(admin + "/diversions", "/usr/bin/moved\n/usr/bin/moved.foo\nbaz\n");
    write_file(root + "/usr/bin/moved.foo", test::read_file(root + "/usr/bin/moved"), 0755);
    write_file(root + "/usr/bin/moved", "#!/bin/sh\necho the diverting package's\n", 0755);
    write_file(admin + "/status",
               "Package: foo\nStatus: install ok installed\n\n"
               "Package: bar\nStatus: install ok installed\n\n");
  }

  // Unsetting the three variables keeps the caller's environment from supplying a hash service or
  // another dpkg directory than the one under root.
  test::run_result verify(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {KELVO_REPORT, "--root", root};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_program(argv, {{"KELVO_HASH_FDS", std::nullopt},
                                    {"DPKG_ADMINDIR", std::nullopt},
                                    {"DPKG_ROOT", std::nullopt}});
  }

  // The summary's line, with the counts of a run in which nothing differs.
  // "N THING", in the singular for one.
  static std::string count(int n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  }
  static std::string summary(int with_manifest, int with_md5sums, int checked, int list_only,
                             const std::string& more = "") {
    return "kelvo-report: verify: " +
           count(with_manifest, "package with a manifest", "packages with a manifest") + ", " +
           std::to_string(with_md5sums) + " with MD5s of dpkg's, " +
           count(checked, "file checked", "files checked") +
           ": 0 changed, 0 missing, 0 without a digest; " +
           count(list_only, "package with only a file list, whose files were",
                 "packages with only a file list, whose files were") +
           " only looked for" + more + (checked == 0 ? "; no file was checked" : "") + "\n";
  }

  // Members are initialised in the order of declaration and each path is built from the one
  // before, so this order must stay.
  test::scratch_dir scratch;
  const std::string root = scratch / "root";
  const std::string admin = root + "/var/lib/dpkg";
  const std::string info = admin + "/info/";
};

TEST_F(Verify, SaysWhatDiffersIsMissingOrHasNoDigestAndNeedsNoService) {
  const test::run_result matching = verify({"verify"});
  EXPECT_EQ(matching.status, 0) << matching.err;
  EXPECT_EQ(matching.out, "");
  EXPECT_EQ(matching.err, summary(1, 1, 7, 0));

  write_file(root + "/usr/bin/edited", "#!/bin/sh\necho edited since\n", 0755);
  ASSERT_EQ(::unlink((root + "/usr/bin/gone").c_str()), 0);
  write_file(root + "/usr/bin/now-text", "no longer a script\n", 0755);
  const std::string expected =
      "CHANGED foo::/usr/bin/edited\n"
      "MISSING foo::/usr/bin/gone\n"
      "NO DIGEST foo::/usr/bin/now-text: not a \"#!\" script or ELF32 file\n";
  const test::run_result differing = verify({"verify", "all"});
  EXPECT_EQ(differing.status, 2);
  EXPECT_EQ(differing.out, expected);
  EXPECT_EQ(differing.err,
            "kelvo-report: verify: 1 package with a manifest, 1 with MD5s of dpkg's, 7 files "
            "checked: 1 changed, 1 missing, 1 without a digest; 0 packages with only a file "
            "list, whose files were only looked for\n");

  // --verbose names the files that match too, the diverted one by where it lies.
  const test::run_result verbose = verify({"verify", "--verbose", "package", "foo"});
  EXPECT_EQ(verbose.status, 2);
  EXPECT_EQ(verbose.out, "OK foo::/usr/bin/same\n" + expected +
                             "OK foo::/usr/bin/moved.foo\n"
                             "OK foo::/var/lib/dpkg/info/foo.postinst\n");

#ifdef KELVO_HAVE_MD5
  // bar's file against the MD5 of its md5sums list.
  write_file(root + "/usr/bin/same", "#!/bin/sh\necho changed since\n", 0755);
  const test::run_result md5 = verify({"verify", "package", "bar"});
  EXPECT_EQ(md5.status, 2);
  EXPECT_EQ(md5.out, "CHANGED bar::/usr/bin/same\n");
#endif
}

// A manifest speaks for its own package's files alone: an entry for another package's file, or
// for a path spelt to reach one, is never checked, never OK, named under --verbose and counted.
TEST_F(Verify, EntriesForFilesThatAreNotThePackagesAreNotChecked) {
  const std::string same = test::sha1sum_of(root + "/usr/bin/same");
  std::string manifest = test::read_file(info + "foo.digsigsums");
  const char* const foreign[] = {"usr/bin/others", "usr/share/foo/../../bin/same",
                                 "./usr/bin/same", "usr/bin//same",
                                 "/usr/bin/same",  "../../usr/bin/same",
                                 "usr/bin/same/",  "var/lib/dpkg/info/bar.postinst"};
  write_file(root + "/usr/bin/others", "#!/bin/sh\necho bar's\n", 0755);
  for (const char* path : foreign) {
    manifest += manifest_line(
        path == std::string("usr/bin/others") ? test::sha1sum_of(root + "/usr/bin/others") : same,
        path);
  }
  write_file(info + "foo.digsigsums", manifest);
  const test::run_result run = verify({"verify", "--verbose", "package", "foo"});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.out,
            "OK foo::/usr/bin/same\nOK foo::/usr/bin/edited\nOK foo::/usr/bin/gone\n"
            "OK foo::/usr/bin/now-text\nOK foo::/usr/bin/moved.foo\n"
            "OK foo::/var/lib/dpkg/info/foo.postinst\n");
  std::string said;
  for (const char* path : foreign) {
    said +=
        std::string("kelvo-report: foo: /") + path + ": not reported: not a file of the package\n";
  }
  EXPECT_EQ(run.err, said + summary(1, 0, 6, 0) +
                         "kelvo-report: verify: 8 manifest entries not checked: not a file of the "
                         "package\n");
}

TEST_F(Verify, EveryJobCountSaysTheSame) {
  // Many packages, each with a file that differs.
  std::string status;
  for (int p = 0; p < 40; ++p) {
    const std::string name = "p" + std::to_string(p);
    std::string manifest;
    std::string list;
    for (int f = 0; f < 20; ++f) {
      const std::string file = "/opt/" + name + "/f" + std::to_string(f);
      write_file(root + file, "#!/bin/sh\n# " + file + "\n", 0755);
      manifest += manifest_line(test::sha1sum_of(root + file), file.substr(1));
      list += file + "\n";
    }
    write_file(info + name + ".list", list);
    write_file(root + "/opt/" + name + "/f" + std::to_string(p % 20), "#!/bin/sh\n# changed\n");
    write_file(info + name + ".digsigsums", manifest);
    status += "Package: " + name + "\nStatus: install ok installed\n\n";
  }
  write_file(admin + "/status", status);
  const test::run_result one = verify({"verify", "--jobs", "1"});
  EXPECT_EQ(one.status, 2);
  EXPECT_NE(one.out.find("CHANGED p39::/opt/p39/f19\n"), std::string::npos) << one.out;
  for (const char* jobs : {"2", "8"}) {
    const test::run_result many = verify({"verify", "--jobs", jobs});
    EXPECT_EQ(many.status, one.status) << jobs;
    EXPECT_EQ(many.out, one.out) << jobs;
    EXPECT_EQ(many.err, one.err) << jobs;
  }
}

TEST_F(Verify, AnyOneFindingAloneFailsTheRun) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> change;
    std::string line;
  } cases[] = {
      {"edited",
       [](const std::string& root) {
         write_file(root + "/usr/bin/edited", "#!/bin/sh\necho edited since\n", 0755);
       },
       "CHANGED foo::/usr/bin/edited\n"},
      {"gone", [](const std::string& root) { ::unlink((root + "/usr/bin/gone").c_str()); },
       "MISSING foo::/usr/bin/gone\n"},
      {"now-text",
       [](const std::string& root) {
         write_file(root + "/usr/bin/now-text", "no longer a script\n", 0755);
       },
       "NO DIGEST foo::/usr/bin/now-text: not a \"#!\" script or ELF32 file\n"},
  };
  for (const auto& each : cases) {
    SetUp();  // everything as it was installed
    each.change(root);
    const test::run_result run = verify({"verify", "package", "foo"});
    EXPECT_EQ(run.status, 2) << each.what;
    EXPECT_EQ(run.out, each.line) << each.what;
  }
}

TEST_F(Verify, NamesThatAreNotInstalledOrRefusedAreNoPackagesWithoutAManifest) {
  const test::run_result nosuch = verify({"verify", "package", "nosuch"});
  EXPECT_EQ(nosuch.status, 2);
  EXPECT_EQ(nosuch.out, "");
  EXPECT_EQ(nosuch.err,
            "kelvo-report: nosuch: not installed: no digsigsums, md5sums or list file in " + admin +
                "/info\n" + summary(0, 0, 0, 0));

  // A refused name is said as such, and counted as neither.
  test::make_dirs(info);
  write_file(info + ".dot.list", "/usr/bin/same\n");
  const test::run_result refused = verify({"verify", "package", "foo", ".dot", "bar"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "kelvo-report: .dot: not a valid package name\n" + summary(1, 1, 7, 0));

  // A package with an md5sums list or a file list only is installed, without a manifest; the
  // file list's paths are looked for.
  write_file(info + "baz.list", "/usr/bin/same\n");
  const test::run_result listed = verify({"verify", "package", "bar", "baz"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, summary(0, 1, 2, 1));
}

TEST_F(Verify, AManifestThatIsThereButCannotBeOpenedIsLeftOut) {
  // The report keeps to its reading: no manifest, and the file list in its place.
  write_file(info + "foo.list", "/usr/bin/same\n");
  const std::string manifest = info + "foo.digsigsums";
  const struct {
    const char* kind;
    std::function<void()> make;
  } kinds[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(manifest.c_str(), 0644), 0); }},
      {"directory", [&] { test::make_dirs(manifest); }},
  };
  for (const auto& kind : kinds) {
    test::remove_tree(manifest);
    kind.make();
    const test::run_result check = verify({"verify"});
    EXPECT_EQ(check.status, 4) << kind.kind;
    EXPECT_EQ(check.out, "") << kind.kind;
    EXPECT_EQ(check.err, "kelvo-report: Left out " + manifest +
                             ": cannot be opened (not a regular file)\n" +
                             summary(0, 1, 1, 0, "; 1 manifest left out"))
        << kind.kind;

    const test::run_result report = verify({"--dry-run", "package", "foo"});
    EXPECT_EQ(report.status, 0) << kind.kind << report.err;
    EXPECT_EQ(report.err, "No digsigsums file\n") << kind.kind;
    EXPECT_NE(report.out.find("foo::/usr/bin/same\n"), std::string::npos) << kind.kind;
  }
}

TEST_F(Verify, EntriesAfterTheManifestsFirstEmptyLineAreNamedAndFailTheRun) {
  // What a report reads of the manifest ends at its first empty line: a file changed since
  // whose entry lies after it is not checked, and is not taken for checked.
  const std::string edited = test::sha1sum_of(root + "/usr/bin/edited");
  write_file(info + "foo.digsigsums",
             manifest_line(test::sha1sum_of(root + "/usr/bin/same"), "usr/bin/same") + "\n" +
                 manifest_line(edited, "usr/bin/edited") + "\n" +
                 manifest_line(edited, "usr/bin/gone"));
  write_file(root + "/usr/bin/edited", "#!/bin/sh\necho edited since\n", 0755);
  const test::run_result run = verify({"verify", "package", "foo"});
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.out,
            "UNCHECKED foo::/usr/bin/edited: after an empty line of the manifest\n"
            "UNCHECKED foo::/usr/bin/gone: after an empty line of the manifest\n");
  EXPECT_EQ(run.err, summary(1, 0, 1, 0, "; 2 entries after an empty line not checked"));

  // A manifest that ends in an empty line leaves nothing out.
  write_file(info + "foo.digsigsums",
             manifest_line(test::sha1sum_of(root + "/usr/bin/same"), "usr/bin/same") + "\n");
  const test::run_result ending = verify({"verify", "package", "foo"});
  EXPECT_EQ(ending.status, 0) << ending.err;
  EXPECT_EQ(ending.err, summary(1, 0, 1, 0));
}

// Without a root, the scripts a manifest names (var/lib/dpkg/info/PACKAGE.SCRIPT) are those of
// the admin directory in use, for a check and for a report alike.
TEST(VerifyAdminDir, ScriptEntriesAreThoseOfTheAdminDirectoryInUse) {
  test::scratch_dir scratch;
  const std::string admin = scratch / "admin";
  const std::string script = admin + "/info/kelvo-scratch-pkg.postinst";
  write_file(script, "#!/bin/sh\necho postinst\n", 0755);
  const std::string digest = test::sha1sum_of(script);
  write_file(admin + "/info/kelvo-scratch-pkg.digsigsums",
             manifest_line(digest, "var/lib/dpkg/info/kelvo-scratch-pkg.postinst"));
  write_file(admin + "/status", "");
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {KELVO_REPORT, "--admindir", admin});
    return test::run_program(args, {{"KELVO_HASH_FDS", std::nullopt},
                                    {"DPKG_ADMINDIR", std::nullopt},
                                    {"DPKG_ROOT", std::nullopt}});
  };
  const test::run_result report = run({"--dry-run", "package", "kelvo-scratch-pkg"});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(report.out, test::request_line("kelvo-scratch-pkg", script, digest, 'F'));
  const test::run_result matching = run({"verify", "-v", "package", "kelvo-scratch-pkg"});
  EXPECT_EQ(matching.status, 0) << matching.out << matching.err;
  EXPECT_EQ(matching.out, "OK kelvo-scratch-pkg::" + script + "\n");

  write_file(script, "#!/bin/sh\necho tampered\n", 0755);
  const test::run_result tampered = run({"verify", "package", "kelvo-scratch-pkg"});
  EXPECT_EQ(tampered.status, 2);
  EXPECT_EQ(tampered.out, "CHANGED kelvo-scratch-pkg::" + script + "\n");
}

}  // namespace
}  // namespace kelvo
