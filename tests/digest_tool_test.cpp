// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-digest: manifest lines for files, the manifest of a package build tree, its usage and
// its bash completion.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "digest/file_digest.h"
#include "digest/original_interface.h"
#include "tests/support/elf32_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using kelvo::test::run_program;
using kelvo::test::run_result;

const std::string tool = KELVO_DIGEST;
const std::string try_help = "Try 'kelvo-digest --help' for more information.\n";

// The line that print_digest_line writes for path, taken from hash_file without a buffer.
std::string line_of(const std::string& path) {
  kelvo::test::stderr_capture line;
  EXPECT_EQ(kelvo::hash_file(path.c_str(), nullptr, 0), kelvo::hash_file_handed_over) << path;
  return line.text();
}

std::string digest_of(const std::string& path) {
  char hex[kelvo::hex_digest_size] = {};
  EXPECT_EQ(kelvo::hash_file(path.c_str(), hex, sizeof hex), kelvo::hash_file_handed_over) << path;
  return hex;
}

// Why the file digest finds no digest in path, in the words the tools use (with the error of a
// file that cannot be opened).
std::string no_digest_reason(const std::string& path) {
  std::uint8_t digest[kelvo::raw_digest_size];
  const kelvo::digest_verdict verdict = kelvo::digest_file_quiet(-1, path.c_str(), digest);
  const int error = errno;
  EXPECT_NE(verdict, kelvo::digest_verdict::has_digest) << path;
  std::string reason = kelvo::digest_verdict_text(verdict);
  if (verdict == kelvo::digest_verdict::cannot_open) {
    reason += std::string(" (") + std::strerror(error) + ")";
  }
  return reason;
}

std::string manifest_line(const std::string& digest, const std::string& path) {
  return "H 40 " + digest + " R " + std::to_string(path.size()) + " " + path + "\n";
}

using kelvo::test::signed_elf32;

// The command that runs the tool with arguments from directory, through the executable-runner
// prefix: the tool's relative paths are then the caller's.
std::vector<std::string> in_directory(const std::string& directory,
                                      const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh",
                                   directory};
  for (const std::string& word : kelvo::test::project_command({tool})) {
    argv.push_back(word);
  }
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// A directory level that, written into a manifest line unescaped, ends that line and begins a
// line of its own declaring an all-zero digest for the installed preinst of the package "thing":
// a script at usr/share/ + forged_level + "/" + forged_rest in a tree would be written as
//   H 40 <its digest> R 94 usr/share/x
//   H 40 0000000000000000000000000000000000000000 R 31 var/lib/dpkg/info/thing.preinst
// and the hook, which takes the first line that names the script, would report the forged digest
// in place of the one that the script's own line declares further down.
const std::string forged_level = "x\nH 40 0000000000000000000000000000000000000000 R 31 var";
const std::string forged_rest = "lib/dpkg/info/thing.preinst";
const std::string forged_shown =
    "x\\nH 40 0000000000000000000000000000000000000000 R 31 var/" + forged_rest;

TEST(DigestTool, WritesALineForEachFileWithADigestAndSaysWhyTheOthersHaveNone) {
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
  EXPECT_EQ(some.err,
            "kelvo-digest: " + dir / "notes" + ": no digest: " + no_digest_reason(dir / "notes") +
                "\nkelvo-digest: " + dir / "missing" +
                ": no digest: " + no_digest_reason(dir / "missing") +
                "\nkelvo-digest: -dashed: no digest: " + no_digest_reason("-dashed") + "\n");
}

TEST(DigestTool, RelativePathsFollowTheManifestRules) {
  kelvo::test::scratch_dir dir;
  kelvo::test::write_file(dir / "usr/bin/tool", "#!/bin/sh\n");
  const std::string digest = digest_of(dir / "usr/bin/tool");
  const run_result run = run_program(in_directory(dir.path(), {"./usr/bin/tool", "usr/bin/tool"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, manifest_line(digest, "usr/bin/tool") + manifest_line(digest, "usr/bin/tool"));
}

// "Cannot be opened" alone leaves the builder to guess; the error says which fault it is.
TEST(DigestTool, AFileThatCannotBeOpenedIsNamedWithTheReason) {
  kelvo::test::scratch_dir dir;
  kelvo::test::write_file(dir / "plain", "#!/bin/sh\n");
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  struct open_case {
    std::string path;
    std::string reason;
  };
  const std::vector<open_case> cases = {
      {"/nonexist", "No such file or directory"},
      {dir / "loop", "Too many levels of symbolic links"},
      {dir / "plain/below", "Not a directory"},
  };
  for (const open_case& file : cases) {
    const run_result run = run_program({tool, file.path});
    EXPECT_EQ(run.status, 1) << file.path;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "kelvo-digest: " + file.path + ": no digest: cannot be opened (" +
                           file.reason + ")\n");
  }
}

// Written as it is, the name would forge a line of its own; it is refused, and the other files
// still get their lines.
TEST(DigestTool, AFileNameWithANewlineIsRefusedNotForged) {
  kelvo::test::scratch_dir dir;
  const std::string forged = dir / forged_level + "/" + forged_rest;
  kelvo::test::write_file(forged, "#!/bin/sh\n");
  kelvo::test::write_file(dir / "script", "#!/bin/sh\nexit 0\n");

  const run_result run = run_program({tool, forged, dir / "script"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, line_of(dir / "script"));
  EXPECT_EQ(run.err, "kelvo-digest: \"" + dir / forged_shown +
                         "\": a file name with a newline cannot be written as a manifest line\n");
}

TEST(DigestTool, WrongUsageNamesTheFaultAndPointsAtHelp) {
  struct usage_case {
    std::vector<std::string> arguments;
    std::string fault;
  };
  std::vector<usage_case> cases = {
      {{}, "no FILE and no --package-tree given"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--bogus=1", "file"}, "unknown option --bogus=1"},
      {{"-x", "file"}, "unknown option -x"},
      {{"-hx"}, "unknown option -x"},
      {{"--pack", "dir"}, "ambiguous option --pack (--package, --package-tree)"},
      {{"--help=yes"}, "option --help takes no value"},
      {{"--package-tree"}, "option --package-tree needs a value"},
      {{"--package-tree="}, "option --package-tree needs a value"},
      {{"--package-tree", "dir", "--package"}, "option --package needs a value"},
      {{"--package", "name"}, "--package needs --package-tree"},
      {{"--package", "name", "file"}, "--package needs --package-tree"},
      {{"--no-empty", "file"}, "--no-empty needs --package-tree"},
      {{"--package-tree", "dir", "file"}, "FILE arguments and --package-tree exclude each other"},
      {{"--package-tree", "one", "--package-tree", "two"}, "--package-tree given twice"},
      {{"--package-tree=dir", "--package=a", "--package", "b"}, "--package given twice"},
  };
  // The names that dpkg refuses, as kelvo-report refuses them: each would put a script's path
  // elsewhere than under dpkg's info directory, or name a file that dpkg never reads.
  for (const auto& [name, shown] :
       std::vector<std::pair<std::string, std::string>>{{"Bad Name", "Bad Name"},
                                                        {"a\nb", "\"a\\nb\""},
                                                        {"Upper", "Upper"},
                                                        {"-dash", "-dash"},
                                                        {"+plus", "+plus"},
                                                        {"../escape", "../escape"},
                                                        {"a/b", "a/b"},
                                                        {"under_score", "under_score"},
                                                        {"a:Arch", "a:Arch"},
                                                        {"a:", "a:"}}) {
    cases.push_back({{"--package-tree", "dir", "--package", name},
                     "--package " + shown +
                         ": not a package name that dpkg accepts (lowercase letters, digits, "
                         "\"+\", \"-\" and \".\", the first a letter or digit)"});
  }
  for (const usage_case& usage : cases) {
    std::vector<std::string> argv = usage.arguments;
    argv.insert(argv.begin(), tool);
    const run_result run = run_program(argv);
    EXPECT_EQ(run.status, 64) << usage.fault;
    EXPECT_EQ(run.err, "kelvo-digest: " + usage.fault + "\n" + try_help);
    EXPECT_EQ(run.out, "");
  }
}

TEST(DigestTool, HelpAndVersionGoToStandardOutput) {
  const run_result help = run_program({tool, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Usage: kelvo-digest [--] FILE...\n", 0), 0U) << help.out;
  for (const std::vector<std::string>& same :
       {std::vector<std::string>{tool, "-h"},
        {tool, "file", "--help"},
        {tool, "--package-tree", "dir", "-h", "--version"}}) {
    const run_result run = run_program(same);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, help.out);
  }

  const run_result version = run_program({tool, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.out, std::string("kelvo-digest ") + KELVO_VERSION + "\n");
}

// Output that cannot be written (a full disk, a closed descriptor) is said with the reason and
// makes the exit status 1, the last buffered block included.
TEST(DigestTool, LostStandardOutputIsSaidAndExits1) {
  const kelvo::test::scratch_dir dir;
  kelvo::test::write_file(dir / "script", "#!/bin/sh\n");
  for (const auto& [redirection, error] : {std::pair{">/dev/full", ENOSPC}, {"<&- >&-", EBADF}}) {
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{tool, dir / "script"}, {tool, "--help"}, {tool, "--version"}}) {
      SCOPED_TRACE(testing::PrintToString(argv) + " " + redirection);
      const run_result run = kelvo::test::run_with_output(redirection, argv);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, std::string("kelvo-digest: cannot write standard output: ") +
                             std::strerror(error) + "\n");
    }
  }
}

// The entries of a directory, and the content of each regular file in it.
std::vector<std::string> listing_of(const std::string& directory) {
  std::vector<std::string> entries;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) {
    ADD_FAILURE() << "cannot list " << directory;
    return entries;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    std::string path = directory;
    path += '/';
    path += name;
    struct stat status {};
    ::lstat(path.c_str(), &status);
    std::string shown = name;
    shown +=
        S_ISREG(status.st_mode) ? ": " + kelvo::test::read_file(path) : " (not a regular file)";
    entries.push_back(shown);
  }
  ::closedir(listing);
  std::sort(entries.begin(), entries.end());
  return entries;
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

  // The warning for the fixture's prerm, which is no script.
  std::string prerm_warning() {
    return "kelvo-digest: " + dir_ / "DEBIAN/prerm" +
           ": no digest: " + no_digest_reason(dir_ / "DEBIAN/prerm") +
           ": the hook will not report it\n";
  }

  std::string manifest() { return kelvo::test::read_file(dir_ / "DEBIAN/digsigsums"); }
  bool has_manifest() { return ::access((dir_ / "DEBIAN/digsigsums").c_str(), F_OK) == 0; }

  // What the tool says when it removes an earlier manifest that it could not rewrite.
  std::string removed_message() {
    return "kelvo-digest: removed " + dir_ / "DEBIAN/digsigsums" +
           ": the earlier manifest, which no longer describes the tree\n";
  }

  kelvo::test::scratch_dir dir_;
  kelvo::test::scratch_dir out_;
};

TEST_F(PackageTree, WritesTheManifestOfEveryFileAndScriptWithADigest) {
  const run_result run = run_program({tool, "--package-tree", dir_.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, prerm_warning());
  EXPECT_EQ(manifest(), expected_manifest("thing"));
  struct stat status {};
  ASSERT_EQ(::lstat((dir_ / "DEBIAN/digsigsums").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644U);
  EXPECT_EQ(listing_of(dir_ / "DEBIAN").size(), 5U) << "a temporary file was left behind";

  // Run again (the old manifest is no input) with the name given and a trailing slash.
  const run_result named =
      run_program({tool, "--package=other", "--package-tree=" + dir_.path() + "/"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(manifest(), expected_manifest("other"));
}

// A file that cannot be hashed would be left out of the manifest without a word, so that the
// hook then reported nothing for it: the tree is refused instead.
TEST_F(PackageTree, AFileThatCannotBeOpenedWritesNoManifest) {
  write("usr/share/secret", "#!/bin/sh\necho hidden\n", 0000);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string secret = dir_ / "usr/share/secret";
  const std::string manifest_path = dir_ / "DEBIAN/digsigsums";
  // The other user runs a copy of the tool: the build tree may be out of its reach (a checkout
  // under a directory of mode 0700).
  const kelvo::test::scratch_dir bin;
  ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
  const std::string tool_copy = bin / "kelvo-digest";
  kelvo::test::write_file(tool_copy, kelvo::test::read_file(tool), 0755);
  const std::optional<std::string> found = kelvo::test::check_as_other_user([&] {
    const run_result run = run_program({tool_copy, "--package-tree", dir_.path()});
    struct stat status {};
    if (run.status != 1) {
      return "exit status " + std::to_string(run.status) + ", not 1: " + run.err;
    }
    if (run.err.find("kelvo-digest: cannot hash " + secret +
                     ": cannot be opened (Permission denied)\n") == std::string::npos) {
      return "the unreadable file is not named: " + run.err;
    }
    if (::lstat(manifest_path.c_str(), &status) == 0) {
      return std::string("a manifest was written");
    }
    return std::string();
  });
  if (!found) {
    GTEST_SKIP() << "no user here for whom file modes hold";
  }
  EXPECT_EQ(*found, "");
}

// The manifest is part of the package: every user reads it, whatever the builder's umask.
TEST_F(PackageTree, TheManifestIsMode0644WhateverTheUmask) {
  for (const char* umask : {"077", "000", "022"}) {
    SCOPED_TRACE(std::string("umask ") + umask);
    std::vector<std::string> argv = {"/bin/sh", "-c", "umask \"$1\" && shift && exec \"$@\"", "sh",
                                     umask};
    for (const std::string& word : kelvo::test::project_command({tool})) {
      argv.push_back(word);
    }
    argv.insert(argv.end(), {"--package-tree", dir_.path()});
    const run_result run = run_program(argv);
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat status {};
    ASSERT_EQ(::lstat((dir_ / "DEBIAN/digsigsums").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644U);
  }
}

TEST_F(PackageTree, RelativeTreePathsWorkFromAnyDirectory) {
  const std::string parent = dir_.path().substr(0, dir_.path().rfind('/'));
  const std::string name = dir_.path().substr(parent.size() + 1);
  struct place {
    std::string directory;
    std::string tree;
  };
  for (const place& from : {place{parent, "./" + name}, place{dir_.path(), "."},
                            place{dir_.path(), "./"}, place{out_.path(), "../" + name}}) {
    ::unlink((dir_ / "DEBIAN/digsigsums").c_str());
    const run_result run = run_program(in_directory(from.directory, {"--package-tree", from.tree}));
    EXPECT_EQ(run.status, 0) << from.tree << ": " << run.err;
    EXPECT_EQ(manifest(), expected_manifest("thing")) << from.tree;
  }
}

TEST_F(PackageTree, WithoutAPackageNameNothingIsWritten) {
  write("DEBIAN/control", "Version: 1.0\n\nPackage: not-the-first-paragraph\n");
  const run_result run = run_program({tool, "--package-tree", dir_.path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kelvo-digest: " + dir_ / "DEBIAN/control" +
                         ": no Package field; name the package with --package\n");
  EXPECT_EQ(::access((dir_ / "DEBIAN/digsigsums").c_str(), F_OK), -1);
}

// dpkg-deb refuses to pack such a name; the manifest could only carry it as a line break, which
// can forge the line of a maintainer script (forged_level above).
TEST_F(PackageTree, ANameWithANewlineRefusesTheTree) {
  struct newline_case {
    std::string what;
    std::string make;   // made under usr/share in the tree
    std::string shown;  // the entry with the newline as the message names it, under usr/share
  };
  const std::vector<newline_case> cases = {
      {"a directory level that forges the preinst's line", forged_level + "/" + forged_rest,
       "x\\nH 40 0000000000000000000000000000000000000000 R 31 var"},
      {"a file without a digest", "doc/a\nb", "doc/a\\nb"},
      {"an empty directory", "c\nd/", "c\\nd"},
  };
  for (const newline_case& name : cases) {
    const std::string made = dir_ / "usr/share/" + name.make;
    if (made.back() == '/') {
      kelvo::test::make_dirs(made);
    } else {
      kelvo::test::write_file(made, "#!/bin/sh\n");
    }
    const std::vector<std::string> control_area = listing_of(dir_ / "DEBIAN");

    const run_result run = run_program({tool, "--package-tree", dir_.path()});
    EXPECT_EQ(run.status, 1) << name.what;
    EXPECT_EQ(run.err, "kelvo-digest: \"" + dir_ / "usr/share/" + name.shown +
                           "\": a file name with a newline cannot be written as a manifest line\n")
        << name.what;
    EXPECT_EQ(listing_of(dir_ / "DEBIAN"), control_area) << name.what << ": something was written";
    // The entry that holds the newline goes, so that the next case meets only its own.
    kelvo::test::remove_tree(dir_ / "usr/share/" +
                             name.make.substr(0, name.make.find('/', name.make.find('\n'))));
  }
}

// A builder who misses the exit status would otherwise pack the manifest of an earlier tree:
// every refusal after the control area is open removes it, and says so.
TEST_F(PackageTree, ARefusedTreeRemovesTheEarlierManifest) {
  struct refusal_case {
    std::string what;
    std::function<void()> make;
    std::string said;  // before the removal
  };
  const std::string control = dir_ / "DEBIAN/control";
  const std::vector<refusal_case> cases = {
      {"a name with a newline", [&] { write("usr/share/a\nb", "#!/bin/sh\n"); },
       "kelvo-digest: \"" + dir_ / "usr/share/a\\nb" +
           "\": a file name with a newline cannot be written as a manifest line\n"},
      {"no Package field", [&] { write("DEBIAN/control", "Version: 1.0\n"); },
       "kelvo-digest: " + control + ": no Package field; name the package with --package\n"},
      {"a Package field that dpkg refuses", [&] { write("DEBIAN/control", "Package: Bad_Name\n"); },
       "kelvo-digest: the Package field Bad_Name is not a package name that dpkg accepts; name "
       "the package with --package\n"},
  };
  const std::string good_control = kelvo::test::read_file(control);
  for (const refusal_case& refusal : cases) {
    ASSERT_EQ(run_program({tool, "--package-tree", dir_.path()}).status, 0) << refusal.what;
    ASSERT_TRUE(has_manifest());
    refusal.make();
    const run_result run = run_program({tool, "--package-tree", dir_.path()});
    EXPECT_EQ(run.status, 1) << refusal.what;
    EXPECT_EQ(run.err, refusal.said + removed_message()) << refusal.what;
    EXPECT_FALSE(has_manifest()) << refusal.what << ": the earlier manifest is still there";
    ::unlink((dir_ / "usr/share/a\nb").c_str());
    write("DEBIAN/control", good_control);
  }
}

// The names dpkg accepts are taken as they are, an architecture qualifier included; those it
// refuses are a wrong usage that touches nothing.
TEST_F(PackageTree, PackageNamesAreThoseThatDpkgAccepts) {
  for (const char* name : {"a", "0ad", "g++", "lib.x-1", "thing:amd64"}) {
    const run_result run = run_program({tool, "--package-tree", dir_.path(), "--package", name});
    EXPECT_EQ(run.status, 0) << name << ": " << run.err;
    EXPECT_EQ(manifest(), expected_manifest(name));
  }
  const std::vector<std::string> control_area = listing_of(dir_ / "DEBIAN");
  const run_result bad =
      run_program({tool, "--package-tree", dir_.path(), "--package", "Bad Name"});
  EXPECT_EQ(bad.status, 64);
  EXPECT_EQ(listing_of(dir_ / "DEBIAN"), control_area);
  EXPECT_EQ(::access((dir_ / "var").c_str(), F_OK), -1);
}

// --no-empty is for tools that run over every package of a build: a package without a script or
// ELF32 file gets no manifest at all (an earlier one goes without a word), the others theirs.
TEST_F(PackageTree, NoEmptyWritesNoManifestWhereNothingHasADigest) {
  const run_result full = run_program({tool, "--no-empty", "--package-tree", dir_.path()});
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(manifest(), expected_manifest("thing"));

  kelvo::test::scratch_dir bare;
  kelvo::test::write_file(bare / "usr/share/doc/bare/README", "text\n");
  kelvo::test::write_file(bare / "DEBIAN/control", "Package: bare\n");
  kelvo::test::write_file(bare / "DEBIAN/postinst", "no script\n", 0755);
  const std::string warning = "kelvo-digest: " + bare / "DEBIAN/postinst" +
                              ": no digest: " + no_digest_reason(bare / "DEBIAN/postinst") +
                              ": the hook will not report it\n";
  const run_result empty = run_program({tool, "--package-tree", bare.path()});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(kelvo::test::read_file(bare / "DEBIAN/digsigsums"), "");

  const run_result none = run_program({tool, "--package-tree", bare.path(), "--no-empty"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.err, warning);
  EXPECT_EQ(::access((bare / "DEBIAN/digsigsums").c_str(), F_OK), -1);
}

// Today's fault: the manifest was opened through the link and overwrote the file it names.
TEST_F(PackageTree, ASymlinkAtTheManifestIsReplacedNotWrittenThrough) {
  kelvo::test::write_file(out_ / "victim", "outside the tree\n");
  ASSERT_EQ(::symlink((out_ / "victim").c_str(), (dir_ / "DEBIAN/digsigsums").c_str()), 0);

  const run_result run = run_program({tool, "--package-tree", dir_.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(kelvo::test::read_file(out_ / "victim"), "outside the tree\n");
  struct stat status {};
  ASSERT_EQ(::lstat((dir_ / "DEBIAN/digsigsums").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(manifest(), expected_manifest("thing"));
}

// Nothing in the control area is followed: a maintainer script that is a symbolic link gets no
// line (even when it leads to a script), a warning says so, and the tree still gets its manifest.
TEST_F(PackageTree, MaintainerScriptsWithoutADigestAreNamed) {
  ASSERT_EQ(::symlink("../usr/bin/tool", (dir_ / "DEBIAN/postinst").c_str()), 0);
  const run_result run = run_program({tool, "--package-tree", dir_.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, prerm_warning() + "kelvo-digest: " + dir_ / "DEBIAN/postinst" +
                         ": no digest: not a regular file: the hook will not report it\n");
  EXPECT_EQ(manifest(), expected_manifest("thing"));
}

// A control area that is a symbolic link would put the manifest outside the tree.
TEST_F(PackageTree, AControlAreaThatIsASymlinkIsRefused) {
  ASSERT_EQ(::rename((dir_ / "DEBIAN").c_str(), (out_ / "control").c_str()), 0);
  ASSERT_EQ(::symlink((out_ / "control").c_str(), (dir_ / "DEBIAN").c_str()), 0);
  const std::vector<std::string> outside = listing_of(out_ / "control");

  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{tool, "--package-tree", dir_.path()},
        {tool, "--package-tree", dir_.path(), "--package", "thing"}}) {
    const run_result run = run_program(argv);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kelvo-digest: " + dir_ / "DEBIAN" +
                           ": a symbolic link; the control area must be a directory in the tree\n");
    EXPECT_EQ(listing_of(out_ / "control"), outside);
  }
}

// A manifest that cannot be written whole (here a file size limit stops it) leaves no partial
// manifest and no temporary file; an earlier manifest, which describes another tree, is removed
// and said to be. Killed by the limit mid-write, the tool leaves no partial manifest either (and
// cannot remove the earlier one).
TEST_F(PackageTree, AFailedWriteLeavesNoPartialManifest) {
  for (int i = 0; i < 300; ++i) {  // well above the 8 KiB limit
    write("usr/share/scripts/script-" + std::to_string(i), "#!/bin/sh\n");
  }
  struct write_case {
    std::string what;
    bool earlier_manifest;
    bool killed;  // SIGXFSZ left to end the process, instead of failing the write
  };
  for (const write_case& attempt : {write_case{"no earlier manifest", false, false},
                                    write_case{"an earlier manifest", true, false},
                                    write_case{"killed, no earlier manifest", false, true},
                                    write_case{"killed, an earlier manifest", true, true}}) {
    ::unlink((dir_ / "DEBIAN/digsigsums").c_str());
    if (attempt.earlier_manifest) {
      write("DEBIAN/digsigsums", manifest_line(std::string(40, '1'), "usr/bin/tool"));
    }
    const std::vector<std::string> control_area = listing_of(dir_ / "DEBIAN");
    const std::string limit = attempt.killed ? "ulimit -f 8" : "ulimit -f 8 && trap '' XFSZ";
    std::vector<std::string> argv = {"/bin/bash", "-c", limit + " && exec \"$@\"", "bash"};
    for (const std::string& word :
         kelvo::test::project_command({tool, "--package-tree", dir_.path()})) {
      argv.push_back(word);
    }
    const run_result run = run_program(argv);

    if (attempt.killed) {
      EXPECT_EQ(run.status, 128 + SIGXFSZ) << attempt.what << ": " << run.err;
      // Killed, it may leave its temporary file behind, and nothing else.
      for (const std::string& entry : listing_of(dir_ / "DEBIAN")) {
        if (entry.rfind(".digsigsums.", 0) == 0) {
          ::unlink((dir_ / "DEBIAN/" + entry.substr(0, entry.find(':'))).c_str());
        }
      }
      EXPECT_EQ(listing_of(dir_ / "DEBIAN"), control_area) << attempt.what;
    } else {
      EXPECT_EQ(run.status, 1) << attempt.what;
      EXPECT_EQ(run.err, prerm_warning() + "kelvo-digest: cannot write " +
                             dir_ / "DEBIAN/digsigsums" + ": " + std::strerror(EFBIG) + "\n" +
                             (attempt.earlier_manifest ? removed_message() : ""))
          << attempt.what;
      std::vector<std::string> without_manifest = control_area;
      std::erase_if(without_manifest,
                    [](const std::string& entry) { return entry.rfind("digsigsums:", 0) == 0; });
      EXPECT_EQ(listing_of(dir_ / "DEBIAN"), without_manifest) << attempt.what;
    }
  }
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

// The completion's answer for the words typed so far (the last one being completed), in
// directory.
std::string completions(const std::string& directory, const std::vector<std::string>& words) {
  std::string script = "cd \"$1\" && . \"$2\" && COMP_WORDS=(";
  for (std::size_t i = 0; i < words.size(); ++i) {
    script += " \"${" + std::to_string(i + 3) + "}\"";
  }
  script += ") && COMP_CWORD=" + std::to_string(words.size() - 1) +
            " && _kelvo_digest && printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
  const std::string completion = std::string(KELVO_SOURCE_DIR) + "/completion/kelvo-digest";
  std::vector<std::string> argv = {"/bin/bash", "-c", script, "bash", directory, completion};
  argv.insert(argv.end(), words.begin(), words.end());
  const run_result run = run_program(argv);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  return run.out;
}

TEST(DigestToolCompletion, OffersOptionsFilesAndTreeDirectories) {
  kelvo::test::scratch_dir dir;
  kelvo::test::write_file(dir / "pkg-file", "");
  kelvo::test::write_file(dir / "-dashed", "");
  kelvo::test::make_dirs(dir / "pkgroot");
  const std::string all_options = "--help\n--no-empty\n--package\n--package-tree\n--version\n-h\n";
  struct completion_case {
    std::vector<std::string> words;
    std::string offered;
  };
  const std::vector<completion_case> cases = {
      {{"kelvo-digest", "-"}, all_options},
      {{"kelvo-digest", "--package"}, "--package\n--package-tree\n"},
      {{"kelvo-digest", "pkg"}, "pkg-file\npkgroot\n"},
      {{"kelvo-digest", "--package-tree", ""}, "pkgroot\n"},
      {{"kelvo-digest", "--package-tree", "="}, "pkgroot\n"},
      {{"kelvo-digest", "--package-tree", "=", ""}, "pkgroot\n"},
      {{"kelvo-digest", "--package-tree", "=", "pk"}, "pkgroot\n"},
      {{"kelvo-digest", "--package", ""}, "\n"},
      {{"kelvo-digest", "--package-tree", "pkgroot", "--package="}, "\n"},
      {{"kelvo-digest", "--", "-"}, "-dashed\n"},
  };
  for (const completion_case& typed : cases) {
    std::string shown;
    for (const std::string& word : typed.words) {
      shown += "[" + word + "]";
    }
    EXPECT_EQ(completions(dir.path(), typed.words), typed.offered) << shown;
  }
}

}  // namespace
