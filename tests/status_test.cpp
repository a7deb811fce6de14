// SPDX-License-Identifier: GPL-2.0-or-later
// dpkg's status database: which packages have files on the machine, named and ordered as
// dpkg-query shows them. dpkg-query itself is the oracle, on crafted status files in scratch admin
// directories and on this machine's own database (read only); where dpkg refuses a text, the
// reading is stated case by case.
#include "pkgdb/status.h"

#include <unistd.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkgdb/whole_file.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace kelvo {
namespace {

// Holds the package reader to a list of names, compared entry by entry so that order counts as
// well as content. For texts dpkg-query accepts, the expected list is its own output, filtered by
// state; for the rest it is written out in the case table. Text goes straight into the parser with
// amd64 passed in as the native architecture. The path through a directory on disk is compared
// only where the build's own architecture matches. The last tests pin down the name used for a
// package's info files and the result for a missing status file.
constexpr const char dpkg_query[] = "/usr/bin/dpkg-query";

// Keeps the reader's order, so comparing the result with another list checks the sorting too.
std::vector<std::string> shown_names(const std::vector<installed_package>& packages) {
  std::vector<std::string> names;
  names.reserve(packages.size());
  for (const installed_package& package : packages) {
    names.push_back(package.shown);
  }
  return names;
}

// A newline at the end adds no empty last entry: "a\nb\n" gives two lines. Blank lines in between
// stay, as empty strings.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// What dpkg-query lists for the admin directory: the packages whose state leaves files on the
// machine, as ${binary:Package}.
std::vector<std::string> dpkg_query_lists(const std::string& admin_dir) {
  // The doubled backslash passes a backslash and an n to dpkg-query, which turns them into a line
  // end itself. The state stands first so that the first space on each line divides it from the
  // name.
  const test::run_result run = test::run_program({dpkg_query, "--admindir=" + admin_dir, "-W", "-f",
                                                  "${db:Status-Status} ${binary:Package}\\n"});
  // A fatal assertion cannot be used in a function that returns a value, so a failed run is
  // recorded here and the output is still parsed.
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> names;
  for (const std::string& line : lines_of(run.out)) {
    const std::size_t space = line.find(' ');
    const std::string state = line.substr(0, space);
    // Whole words are compared, so "not-installed" and "half-installed" do not pass as
    // "installed". "installed zlib1g:amd64" splits at position 9 and adds "zlib1g:amd64".
    if (state == "unpacked" || state == "half-configured" || state == "triggers-awaited" ||
        state == "triggers-pending" || state == "installed") {
      names.push_back(line.substr(space + 1));
    }
  }
  return names;
}

// One paragraph as dpkg writes it, with the fields dpkg wants for a package that has files.
std::string paragraph(const std::string& package, const std::string& state,
                      const std::string& architecture, const std::string& extra = "") {
  // The text ends with a single newline, so callers put one more "\n" between two paragraphs to
  // get the blank line that separates them. Without it the fields of both would run together.
  std::string text = "Package: " + package + "\nStatus: install ok " + state + "\n";
  // An empty architecture leaves the field out altogether instead of writing one without a value.
  if (!architecture.empty()) {
    text += "Architecture: " + architecture + "\n";
  }
  if (state == "triggers-pending") {
    text += "Triggers-Pending: some-trigger\n";
  }
  if (state == "triggers-awaited") {
    text += "Triggers-Awaited: other\n";
  }
  // extra goes between other fields, so it must consist of complete lines, each with its own
  // newline.
  return text + "Maintainer: m <m@example.org>\nVersion: 1.0\n" + extra +
         "Description: d\n more text\n .\n";
}

struct oracle_case {
  // Becomes the last part of the test's name, so it must be unique in its table and hold only
  // letters, digits and underscores.
  const char* name;
  // A std::string, not a C string, because some cases carry NUL bytes that would cut a C string
  // short.
  std::string text;
};

// The case's name alone: the default would print the record's bytes, pointers included, into
// the name of the test.
void PrintTo(const oracle_case& c, std::ostream* out) { *out << c.name; }

class StatusAgainstDpkgQuery : public testing::TestWithParam<oracle_case> {};

TEST_P(StatusAgainstDpkgQuery, ListsWhatDpkgQueryLists) {
  if (::access(dpkg_query, X_OK) != 0) {
    GTEST_SKIP() << "no dpkg-query";
  }
  // The crafted files take amd64 as the native architecture; so must the oracle.
  const test::run_result machine = test::run_program({"/usr/bin/dpkg", "--print-architecture"});
  if (machine.out != "amd64\n") {
    GTEST_SKIP() << "the crafted files name amd64 as the native architecture, this dpkg "
                 << machine.out;
  }
  const test::scratch_dir admin;
  test::write_file(admin / "status", GetParam().text);
  test::make_dirs(admin / "info");
  test::make_dirs(admin / "updates");
  test::write_file(admin / "arch", "amd64\ni386\n");
  const std::vector<std::string> expected = dpkg_query_lists(admin.path());
  ASSERT_FALSE(expected.empty()) << "dpkg-query refused the text: the case is no oracle case";
  // The reader with amd64 as the native architecture, whatever this build's is, so that a
  // build for another one (under an emulator) is held to the same oracle.
  EXPECT_EQ(shown_names(installed_packages_from_text(GetParam().text, "amd64")), expected);
  if (std::string(native_architecture) == "amd64") {
    std::vector<installed_package> packages;
    ASSERT_EQ(read_installed_packages(admin.path().c_str(), packages), read_complete);
    EXPECT_EQ(shown_names(packages), expected);
  }
}

// In every_state only d-unpacked to h-installed may come back, five of eight. libboth is given as
// i386, arm64, amd64, so the order among architectures cannot simply be that of the text. For the
// sorting case, folding first and then comparing bytes gives a, b+plus, b-upper, b.dot, b0;
// unfolded, the capital B would come before a. The NUL bytes are added as single characters, since
// a literal converted to a string would end at them.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusAgainstDpkgQuery,
    testing::Values(
        oracle_case{"every_state", paragraph("a-not", "not-installed", "") + "\n" +
                                       paragraph("b-conf", "config-files", "amd64") + "\n" +
                                       paragraph("c-half", "half-installed", "amd64") + "\n" +
                                       paragraph("d-unpacked", "unpacked", "amd64") + "\n" +
                                       paragraph("e-halfconf", "half-configured", "amd64") + "\n" +
                                       paragraph("f-awaited", "triggers-awaited", "amd64") + "\n" +
                                       paragraph("g-pending", "triggers-pending", "amd64") + "\n" +
                                       paragraph("h-installed", "installed", "amd64")},
        oracle_case{"architectures_and_multi_arch",
                    paragraph("zlib1g", "installed", "amd64", "Multi-Arch: same\n") + "\n" +
                        paragraph("zlib1g", "installed", "i386", "Multi-Arch: same\n") + "\n" +
                        paragraph("foreign-tool", "installed", "i386") + "\n" +
                        paragraph("foreign-tool-m", "installed", "i386", "Multi-Arch: foreign\n") +
                        "\n" + paragraph("indep", "installed", "all", "Multi-Arch: foreign\n") +
                        "\n" + paragraph("native", "installed", "amd64", "Multi-Arch: allowed\n") +
                        "\n" + paragraph("libboth", "installed", "i386", "Multi-Arch: same\n") +
                        "\n" + paragraph("libboth", "installed", "arm64", "Multi-Arch: same\n") +
                        "\n" + paragraph("libboth", "installed", "amd64", "Multi-Arch: same\n")},
        oracle_case{"names_sorted_bytewise_and_folded_to_lower_case",
                    paragraph("b+plus", "installed", "amd64") + "\n" +
                        paragraph("B-upper", "installed", "amd64") + "\n" +
                        paragraph("b.dot", "installed", "amd64") + "\n" +
                        paragraph("b0", "installed", "amd64") + "\n" +
                        paragraph("a", "installed", "amd64")},
        oracle_case{"field_names_in_any_case_values_continued_and_padded",
                    "package: lower\nSTATUS: install ok\n installed\narchitecture:    i386   \n"
                    "Maintainer: m\nVersion: 1\nDescription: d\n\n"
                    "Package:   spaced  \nStatus:\tinstall ok Installed\nMulti-Arch: SAME\n"
                    "Architecture: amd64\nMaintainer: m\nVersion: 1\nDescription: d\n"},
        oracle_case{"several_blank_lines_and_no_architecture",
                    "\n\n" + paragraph("first", "installed", "amd64") + "\n\n\n" +
                        paragraph("no-arch", "unpacked", "") + "\n"},
        // A NUL byte ends the value it stands in, and the reading goes on with the next line.
        oracle_case{"nul_inside_values",
                    paragraph("first", "installed", "amd64") + "\n" +
                        paragraph("second", "installed", "amd64",
                                  std::string("Homepage: x") + '\0' + "y\n") +
                        "\nPackage: third" + std::string(1, '\0') + "junk\n" +
                        "Status: install ok installed\nArchitecture: amd64\nMaintainer: m\n"
                        "Version: 1\nDescription: d\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Status, ThisMachinesDatabaseListsAsDpkgQueryDoes) {
  if (::access(dpkg_query, X_OK) != 0 || ::access("/var/lib/dpkg/status", R_OK) != 0) {
    GTEST_SKIP() << "no dpkg database here";
  }
  // Which packages get ":ARCH" depends on the native architecture: a build for another one (a
  // cross build run under an emulator) names this machine's packages differently by design.
  const test::run_result machine = test::run_program({"/usr/bin/dpkg", "--print-architecture"});
  if (machine.out != std::string(KELVO_NATIVE_ARCH) + "\n") {
    GTEST_SKIP() << "this build is for " << KELVO_NATIVE_ARCH << ", this machine's dpkg for "
                 << machine.out;
  }
  std::vector<installed_package> packages;
  ASSERT_EQ(read_installed_packages("/var/lib/dpkg", packages), read_complete);
  EXPECT_EQ(shown_names(packages), dpkg_query_lists("/var/lib/dpkg"));
  for (const installed_package& package : packages) {
    // dpkg files a package's list under its name, with the architecture for Multi-Arch: same.
    EXPECT_EQ(::access(("/var/lib/dpkg/info/" + package.info_name + ".list").c_str(), F_OK), 0)
        << package.shown << " as " << package.info_name;
  }
}

struct lenient_case {
  const char* name;
  std::string text;
  // The expected names in order, written by hand. An empty list is a real expectation here: no
  // package in the text counts.
  std::vector<std::string> shown;
};

void PrintTo(const lenient_case& c, std::ostream* out) { *out << c.name; }

class StatusWhereDpkgRefuses : public testing::TestWithParam<lenient_case> {};

// Needs neither dpkg nor a file, and the native architecture is passed in, so it runs without a
// skip whatever the build or machine.
TEST_P(StatusWhereDpkgRefuses, ReadsOn) {
  const lenient_case& c = GetParam();
  EXPECT_EQ(shown_names(installed_packages_from_text(c.text, "amd64")), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusWhereDpkgRefuses,
    testing::Values(
        lenient_case{"crlf_lines",
                     "Package: a\r\nStatus: install ok installed\r\nArchitecture: i386\r\n\r\n"
                     "Package: b\r\nStatus: install ok installed\r\n",
                     {"a:i386", "b"}},
        lenient_case{
            "last_line_without_newline", "Package: a\nStatus: install ok installed", {"a"}},
        lenient_case{"nul_alone_on_a_line",
                     "Package: a\nStatus: install ok installed\n\n" + std::string(1, '\0') +
                         "\nPackage: b\nStatus: install ok installed\n",
                     {"a", "b"}},
        lenient_case{"first_of_two_equal_fields",
                     "Package: a\nStatus: install ok installed\nStatus: install ok not-installed\n",
                     {"a"}},
        lenient_case{"lines_that_are_no_fields_and_continuations_before_any",
                     " continued\nno colon here\nPackage: a\nStatus: install ok installed\n",
                     {"a"}},
        lenient_case{"paragraph_without_package_or_status",
                     "Status: install ok installed\n\nPackage: b\n\nPackage: c\nStatus:\n",
                     {}},
        lenient_case{"same_name_and_architecture_twice_the_later_counts",
                     "Package: a\nStatus: install ok installed\n\n"
                     "Package: a\nStatus: install ok config-files\n\n"
                     "Package: b\nStatus: install ok config-files\n\n"
                     "Package: b\nStatus: install ok unpacked\n",
                     {"b"}},
        lenient_case{"multi_arch_same_of_all_shows_no_architecture",
                     "Package: a\nStatus: install ok installed\nArchitecture: all\n"
                     "Multi-Arch: same\n",
                     {"a"}},
        // Multi-Arch: same for one architecture and not for the other (dpkg-query: "mixed
        // non-coinstallable and coinstallable package instances"), the qualified one first in
        // the file and by architecture: the one shown without an architecture still leads.
        lenient_case{"qualified_name_before_the_plain_one",
                     "Package: a\nStatus: install ok installed\nArchitecture: alpha\n"
                     "Multi-Arch: same\n\n"
                     "Package: a\nStatus: install ok installed\nArchitecture: amd64\n",
                     {"a", "a:alpha"}},
        lenient_case{"status_with_fewer_than_three_words",
                     "Package: a\nStatus: installed\n\nPackage: b\nStatus: install ok\n",
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Status, InfoNameCarriesTheArchitectureOnlyForMultiArchSame) {
  const std::vector<installed_package> packages = installed_packages_from_text(
      "Package: tool\nStatus: install ok installed\nArchitecture: i386\n\n"
      "Package: lib\nStatus: install ok installed\nArchitecture: i386\nMulti-Arch: same\n\n"
      "Package: lib\nStatus: install ok installed\nArchitecture: amd64\nMulti-Arch: same\n\n"
      "Package: data\nStatus: install ok installed\nArchitecture: all\n",
      "amd64");
  // Stops the test on a wrong count, since the loop below indexes packages by the length of the
  // expected list.
  ASSERT_EQ(packages.size(), 4U);
  // Pairs of shown name and info name. tool shows i386 because that is not the native
  // architecture, yet its info name stays plain. lib carries its architecture in both, even for
  // the native amd64, and amd64 sorts before i386 although the text has them the other way round.
  // An architecture of all adds nothing.
  const std::vector<std::pair<std::string, std::string>> expected = {{"data", "data"},
                                                                     {"lib:amd64", "lib:amd64"},
                                                                     {"lib:i386", "lib:i386"},
                                                                     {"tool:i386", "tool"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(packages[i].shown, expected[i].first);
    EXPECT_EQ(packages[i].info_name, expected[i].second);
  }
}

// As dpkg splits a Conffiles line: from its end, the flags, then the hash; the path is all that
// comes before, spaces included. A line of one word has no hash (dpkg refuses the status file):
// it comes with an empty hash for the caller to say.
TEST(Status, ConffilesLinesAreSplitFromTheirEnd) {
  std::vector<std::string> seen;
  scan_conffiles(
      "\n /etc/with space/x.conf 0123456789abcdef0123456789abcdef\n"
      " /etc/two  spaces  newconffile obsolete\n"
      "   /etc/padded\tnewconffile remove-on-upgrade obsolete  \n"
      " etc/relative 0123\n"
      " /etc/no-hash\n"
      " /etc/flag-only obsolete\n"
      " obsolete\n",
      [](void* context, const conffile& entry) {
        static_cast<std::vector<std::string>*>(context)->push_back(
            std::string(entry.path) + "|" + std::string(entry.hash) + "|" +
            (entry.obsolete ? "o" : "") + (entry.remove_on_upgrade ? "r" : ""));
      },
      &seen);
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(seen, (std::vector<std::string>{"/etc/with space/x.conf|" + md5 + "|",
                                            "/etc/two  spaces|newconffile|o",
                                            "/etc/padded|newconffile|or", "etc/relative|0123|",
                                            "/etc/no-hash||", "/etc/flag-only||o"}));
}

TEST(Status, MissingFileGivesTheReadersCode) {
  const test::scratch_dir admin;
  std::vector<installed_package> packages{{"x", "", "x", "x", ""}};
  EXPECT_EQ(read_installed_packages(admin.path().c_str(), packages), read_cannot_open);
  EXPECT_TRUE(packages.empty());
}

}  // namespace
}  // namespace kelvo
