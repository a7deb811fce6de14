// kelvo-digest: manifest lines for files, the manifest of a package build tree, and its usage.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest/file_digest.h"
#include "tests/support/elf32_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using kelvo::test::run_program;
using kelvo::test::run_result;

const std::string tool = KELVO_DIGEST;

// The line that print_digest_line writes for path, taken from hash_file without a buffer.
std::string line_of(const std::string& path) {
  kelvo::test::stderr_capture line;
  EXPECT_EQ(kelvo::hash_file(path.c_str(), nullptr, 0), 0) << path;
  return line.text();
}

std::string digest_of(const std::string& path) {
  char hex[kelvo::hex_digest_size] = {};
  EXPECT_EQ(kelvo::hash_file(path.c_str(), hex, sizeof hex), 0) << path;
  return hex;
}

std::string manifest_line(const std::string& digest, const std::string& path) {
  return "H 40 " + digest + " R " + std::to_string(path.size()) + " " + path + "\n";
}

std::string signed_elf32() {
  kelvo::test::elf32_image image;
  image.sections = {kelvo::test::signature_section(1000)};
  return kelvo::test::build_elf32(image);
}

TEST(DigestTool, WritesALineForEachFileWithADigestAndNamesTheOthers) {
  kelvo::test::scratch_dir dir;
  kelvo::test::write_file(dir / "script", "#!/bin/sh\nexit 0\n");
  kelvo::test::write_file(dir / "program", signed_elf32());
  kelvo::test::write_file(dir / "notes", "plain text\n");

  const run_result all = run_program({tool, dir / "program", dir / "script"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, line_of(dir / "program") + line_of(dir / "script"));
  EXPECT_EQ(all.err, "");

  const run_result some = run_program(
      {tool, dir / "notes", dir / "script", dir / "missing", "--", "-dashed", dir / "program"});
  EXPECT_EQ(some.status, 1);
  EXPECT_EQ(some.out, line_of(dir / "script") + line_of(dir / "program"));
  EXPECT_EQ(some.err, "kelvo-digest: " + dir / "notes" + ": no digest\n" + "kelvo-digest: " +
                          dir / "missing" + ": no digest\nkelvo-digest: -dashed: no digest\n");
}

TEST(DigestTool, RelativePathsFollowTheManifestRules) {
  kelvo::test::scratch_dir dir;
  kelvo::test::write_file(dir / "usr/bin/tool", "#!/bin/sh\n");
  const std::string digest = digest_of(dir / "usr/bin/tool");
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "cd \"$1\" && shift && exec \"$@\" ./usr/bin/tool usr/bin/tool",
                                   "sh", dir.path()};
  for (const std::string& word : kelvo::test::project_command({tool})) {
    argv.push_back(word);
  }
  const run_result run = run_program(argv);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, manifest_line(digest, "usr/bin/tool") + manifest_line(digest, "usr/bin/tool"));
}

TEST(DigestTool, WrongUsageShowsTheUsageAndExits64) {
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"--bogus"},
      {"-x", "file"},
      {"--package-tree"},
      {"--package", "name"},
      {"--package", "name", "file"},
      {"--package-tree", "dir", "file"},
      {"--package-tree", "one", "--package-tree", "two"},
      {"--package-tree", "dir", "--package"},
  };
  for (std::vector<std::string> arguments : wrong) {
    arguments.insert(arguments.begin(), tool);
    const run_result run = run_program(arguments);
    EXPECT_EQ(run.status, 64) << arguments.size() - 1 << " arguments";
    EXPECT_EQ(run.err.rfind("Usage: kelvo-digest FILE...\n", 0), 0U) << run.err;
    EXPECT_EQ(run.out, "");
  }
  const run_result help = run_program({tool, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out, run_program({tool}).err);
}

// A package build tree: the files dpkg-deb packs and its control area in DEBIAN.
class PackageTree : public testing::Test {
 protected:
  void SetUp() override {
    write("usr/bin/tool", "#!/bin/sh\necho tool\n", 0755);
    write("usr/lib/libthing.so", signed_elf32());
    write("usr/share/doc/thing/README", "no digest here\n");
    write("usr/share/Zed", "#!/bin/true\n");
    write("usr/share/\xc3\xa9t\xc3\xa9", "#!/bin/true\n");
    write("usr/share/a b", "#!/bin/true\n");
    write("etc/thing/DEBIAN/hook", "#!/bin/sh\n");  // only the top DEBIAN is the control area
    ASSERT_EQ(::symlink("tool", (dir_ / "usr/bin/link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir_ / "usr/share/fifo").c_str(), 0644), 0);
    write("DEBIAN/control",
          "Package: thing\nVersion: 1.0\nArchitecture: all\nMaintainer: Kelvo <kelvo@localhost>\n"
          "Description: a package that carries its digests\n");
    write("DEBIAN/preinst", "#!/bin/sh\nexit 0\n", 0755);
    write("DEBIAN/postrm", "#!/bin/sh\nexit 0\n", 0755);
    write("DEBIAN/prerm", "not a script\n", 0755);
    ASSERT_EQ(::chmod((dir_ / "DEBIAN").c_str(), 0755), 0);
  }

  void write(const std::string& relative, const std::string& content, mode_t mode = 0644) {
    kelvo::test::write_file(dir_ / relative, content, mode);
  }

  // The manifest as it must come out: files in byte order, then the scripts that have a digest.
  std::string expected_manifest(const std::string& package) {
    std::string manifest;
    for (const char* path : {"etc/thing/DEBIAN/hook", "usr/bin/tool", "usr/lib/libthing.so",
                             "usr/share/Zed", "usr/share/a b", "usr/share/\xc3\xa9t\xc3\xa9"}) {
      manifest += manifest_line(digest_of(dir_ / path), path);
    }
    for (const char* script : {"preinst", "postrm"}) {
      manifest += manifest_line(digest_of(dir_ / ("DEBIAN/" + std::string(script))),
                                "var/lib/dpkg/info/" + package + "." + script);
    }
    return manifest;
  }

  std::string manifest() { return kelvo::test::read_file(dir_ / "DEBIAN/digsigsums"); }

  kelvo::test::scratch_dir dir_;
  kelvo::test::scratch_dir out_;
};

TEST_F(PackageTree, WritesTheManifestOfEveryFileAndScriptWithADigest) {
  const run_result run = run_program({tool, "--package-tree", dir_.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(manifest(), expected_manifest("thing"));

  // Run again (the old manifest is no input) with the name given and a trailing slash.
  const run_result named =
      run_program({tool, "--package", "other", "--package-tree", dir_.path() + "/"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(manifest(), expected_manifest("other"));
}

TEST_F(PackageTree, WithoutAPackageNameNothingIsWritten) {
  write("DEBIAN/control", "Version: 1.0\n\nPackage: not-the-first-paragraph\n");
  const run_result run = run_program({tool, "--package-tree", dir_.path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no Package field"), std::string::npos) << run.err;
  EXPECT_EQ(::access((dir_ / "DEBIAN/digsigsums").c_str(), F_OK), -1);
}

// dpkg-deb packs the tree into a real package that carries the manifest in its control area.
// Only files in scratch directories are touched; nothing is installed.
TEST_F(PackageTree, DpkgDebPacksTheManifestIntoTheControlArea) {
  if (::access("/usr/bin/dpkg-deb", X_OK) != 0) {
    GTEST_SKIP() << "dpkg-deb is not installed";
  }
  ASSERT_EQ(::unlink((dir_ / "usr/share/fifo").c_str()), 0);  // dpkg-deb packs no FIFO
  const run_result run = run_program({tool, "--package-tree", dir_.path()});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string deb = out_ / "thing.deb";
  const run_result built =
      run_program({"/usr/bin/dpkg-deb", "--root-owner-group", "--build", dir_.path(), deb});
  ASSERT_EQ(built.status, 0) << built.err;

  const run_result shown = run_program({"/usr/bin/dpkg-deb", "--info", deb, "digsigsums"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, expected_manifest("thing"));
  const run_result listed =
      run_program({"/bin/sh", "-c", "/usr/bin/dpkg-deb --ctrl-tarfile \"$1\" | tar -t", "sh", deb});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("./digsigsums\n"), std::string::npos) << listed.out;
}

}  // namespace
