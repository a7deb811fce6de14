// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-report verify: the files of every installed digsigsums manifest digested as they lie now
// and held against what the manifest declares, under a scratch root, with no hash service.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"

namespace kelvo {
namespace {

using test::write_file;

std::string manifest_line(const std::string& digest, const std::string& relative) {
  return "H 40 " + digest + " R " + std::to_string(relative.size()) + " " + relative + "\n";
}

// An installed system under a scratch root: foo declares five files and a script in its
// manifest, bar has an md5sums list only.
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
    write_file(info + "bar.md5sums", "0123456789abcdef0123456789abcdef  usr/bin/same\n");
    // Another package moved foo's file aside, and put its own in its place.
    write_file(admin + "/diversions", "/usr/bin/moved\n/usr/bin/moved.foo\nbaz\n");
    write_file(root + "/usr/bin/moved.foo", test::read_file(root + "/usr/bin/moved"), 0755);
    write_file(root + "/usr/bin/moved", "#!/bin/sh\necho the diverting package's\n", 0755);
    write_file(admin + "/status",
               "Package: foo\nStatus: install ok installed\n\n"
               "Package: bar\nStatus: install ok installed\n\n");
  }

  test::run_result verify(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {KELVO_REPORT, "--root", root};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_program(argv, {{"KELVO_HASH_FDS", std::nullopt},
                                    {"DPKG_ADMINDIR", std::nullopt},
                                    {"DPKG_ROOT", std::nullopt}});
  }

  test::scratch_dir scratch;
  const std::string root = scratch / "root";
  const std::string admin = root + "/var/lib/dpkg";
  const std::string info = admin + "/info/";
};

TEST_F(Verify, SaysWhatDiffersIsMissingOrHasNoDigestAndNeedsNoService) {
  const test::run_result matching = verify({"verify"});
  EXPECT_EQ(matching.status, 0) << matching.err;
  EXPECT_EQ(matching.out, "");
  EXPECT_EQ(matching.err,
            "kelvo-report: verify: 1 packages with a manifest, 6 files checked: 0 changed, 0 "
            "missing, 0 without a digest; 1 packages without a manifest, whose reference is the "
            "file itself\n");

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
            "kelvo-report: verify: 1 packages with a manifest, 6 files checked: 1 changed, 1 "
            "missing, 1 without a digest; 1 packages without a manifest, whose reference is the "
            "file itself\n");

  // --verbose names the files that match too, the diverted one by where it lies.
  const test::run_result verbose = verify({"verify", "--verbose", "package", "foo"});
  EXPECT_EQ(verbose.status, 2);
  EXPECT_EQ(verbose.out, "OK foo::/usr/bin/same\n" + expected +
                             "OK foo::/usr/bin/moved.foo\n"
                             "OK foo::/var/lib/dpkg/info/foo.postinst\n");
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
  EXPECT_EQ(run.err,
            said +
                "kelvo-report: verify: 1 packages with a manifest, 6 files checked: 0 changed, 0 "
                "missing, 0 without a digest; 0 packages without a manifest, whose reference is "
                "the file itself\n"
                "kelvo-report: verify: 8 manifest entries not checked: not a file of the package "
                "(--verbose names them)\n");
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

}  // namespace
}  // namespace kelvo
