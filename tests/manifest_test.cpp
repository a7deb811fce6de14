// SPDX-License-Identifier: GPL-2.0-or-later
#include "pkgdb/manifest.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ownership.h"
#include "digest/file_digest.h"
#include "digest/original_interface.h"
#include "pkgdb/original_interface.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using namespace std::string_literals;

// Small manifest texts are run through scan_manifest, and what it hands on, prints and leaves
// behind is compared with what is expected. scan() copies a text into its own block, marks the
// digest buffer as unset and passes record_file as the action, with a recorder as its context. The
// results come back as a scan_outcome that holds its own strings, since the text is cut up by the
// scan and gone afterwards. A table covers scans that run to their end; separate tests cover an
// action that ends the scan and the bytes of the digest buffer.
const std::string d40 = "0123456789abcdef0123456789abcdef01234567";
// One byte longer than the longest digest the cases expect to be accepted.
const std::string d41 = d40 + "8";

// The text as the whole-file reader hands it over: the bytes and one NUL, in a block of exactly
// that size, so that a read past the terminator is an error under AddressSanitizer.
kelvo::heap_text loaded_text(const std::string& bytes) {
  kelvo::heap_text text = kelvo::heap_alloc_text(bytes.size() + 1);
  // Copied by size, not as a C string: some cases hold a NUL in the middle, and the bytes after it
  // must be there for scan() to check.
  std::memcpy(text.get(), bytes.data(), bytes.size());
  text.get()[bytes.size()] = '\0';
  return text;
}

// What record_file is given as its context. The text runs from text_begin up to but not including
// text_end; scan() sets text_end one past the terminator, so that an empty path at the very end
// still counts as inside.
struct recorder {
  const char* text_begin = nullptr;
  const char* text_end = nullptr;
  std::string end_at;  // on_file ends the scan at this path, when not empty
  std::vector<std::string> calls;
  // Once false it stays false, so one stray path among many is enough to fail.
  bool paths_inside_text = true;
};

// Records "path|digest", or "path|-" when no "H" entry has been accepted yet.
bool record_file(void* context, const char* path, const char* current_digest) {
  auto& calls = *static_cast<recorder*>(context);
  calls.paths_inside_text =
      calls.paths_inside_text && path >= calls.text_begin && path < calls.text_end;
  const std::string digest = kelvo::digest_is_set(current_digest) ? current_digest : "-";
  // The path points into the text being scanned, so it is copied here to outlive it.
  calls.calls.push_back(std::string(path) + "|" + digest);
  // True ends the scan. The test for an empty end_at matters because a path can be empty too:
  // without it "R 0 " would match and end a scan that should run on.
  return !calls.end_at.empty() && calls.end_at == path;
}

// result is what scan_manifest returned: true when the action ended the scan, false when the text
// ran out.
struct scan_outcome {
  bool result = false;
  std::vector<std::string> calls;
  std::string messages;
  std::string digest;  // the buffer after the scan, "-" when never set
};

scan_outcome scan(const std::string& bytes, bool stop_at_empty_line,
                  const std::string& end_at = "") {
  const kelvo::test::time_limit limit(10);  // a scan that stops advancing fails here
  kelvo::heap_text text = loaded_text(bytes);
  char digest[kelvo::current_digest_size];
  // Must come before the scan: record_file reads this buffer on each call, and a path met before
  // the first accepted "H" entry is told as "-" only because of this mark.
  kelvo::mark_no_digest_yet(digest);
  recorder calls{text.get(), text.get() + bytes.size() + 1, end_at, {}, true};

  scan_outcome outcome;
  {
    // The capture spans only the scan, and its text is taken before it goes out of scope, so the
    // checks below report outside it.
    kelvo::test::stderr_capture capture;
    outcome.result =
        kelvo::scan_manifest(text.get(), digest, stop_at_empty_line, &record_file, &calls);
    outcome.messages = capture.text();
  }
  outcome.calls = calls.calls;
  outcome.digest = kelvo::digest_is_set(digest) ? digest : "-";
  EXPECT_TRUE(calls.paths_inside_text) << "a path was handed on outside the text";

  // The scan only turns newlines and spaces into terminators, and never touches what follows
  // the text's first NUL.
  const std::size_t text_length = std::strlen(bytes.c_str());
  // Compares the block with the untouched original. For "H 1 d R 1 a\n", a NUL and "R 1 b\n",
  // text_length is 12, so a change at byte 12 or later fails even where a newline became a NUL.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const char now = text.get()[at];
    if (now == bytes[at]) {
      continue;
    }
    EXPECT_LT(at, text_length) << "byte " << at << " past the text's end was changed";
    EXPECT_EQ(now, '\0') << "byte " << at;
    EXPECT_TRUE(bytes[at] == '\n' || bytes[at] == ' ') << "byte " << at;
  }
  return outcome;
}

struct scan_case {
  const char* name;
  // A std::string, so that a case can hold NULs; those cases need the s suffix, as a plain literal
  // would be cut at its first NUL.
  std::string text;
  bool stop_at_empty_line;
  std::vector<std::string> calls;
  std::string messages;
};

// The length fields are not used: "R 99 e  f " gives the path "e  f ", which runs to the end of
// the line, trailing space included. A digest stays in force over later lines until another is
// accepted. A rejected one leaves it alone and prints the rest of its line, from which the scan
// goes on: two rejected in one line print two messages, the second a shorter rest. "H 40  R 1 a"
// accepts an empty digest, told as "a|" and not "a|-". "S" takes the two fields after it, even "H"
// or "R".
const scan_case scan_cases[] = {
    {"written_line", "H 40 " + d40 + " R 12 usr/bin/tool\n", false, {"usr/bin/tool|" + d40}, ""},
    {"path_with_spaces_and_wrong_length",
     "H 1 d R 7 a b c d\nR 99 e  f \n",
     false,
     {"a b c d|d", "e  f |d"},
     ""},
    {"empty_path", "H 1 d R 0 \n", false, {"|d"}, ""},
    {"digest_of_40_accepted_41_rejected",
     "H 40 " + d40 + " R 1 a\nH 41 " + d41 + " R 1 b\n",
     false,
     {"a|" + d40, "b|" + d40},
     "Bad entry R 1 b\n"},
    {"each_rejected_entry_reports",
     "H 41 " + d41 + " H 41 " + d41 + "x R 1 a\n",
     false,
     {"a|-"},
     "Bad entry H 41 " + d41 + "x R 1 a\nBad entry R 1 a\n"},
    {"rejected_digest_ends_its_line",
     "H 1 x\nH 41 " + d41 + "\nR 1 c\n",
     false,
     {"c|x"},
     "Bad entry \n"},
    {"short_and_odd_digests_accepted",
     "H 3 XYZ R 1 a\nH 9 \tg\r R 1 b\n",
     false,
     {"a|XYZ", "b|\tg\r"},
     ""},
    {"empty_digest_field", "H 1 d\nH 40  R 1 a\n", false, {"a|"}, ""},
    {"empty_digest_then_a_field_of_its_own", "H 40  H 1 e R 1 a\n", false, {"a|e"}, ""},
    {"s_entry_passed_over", "S x y H 1 d R 1 a\n", false, {"a|d"}, ""},
    {"s_entry_takes_h_and_r", "S H R H 1 d R 1 a\nS H R 1 b\n", false, {"a|d"}, ""},
    {"s_entry_cut_short_ends_its_line", "S\nS x\nS x y\nS x R 1 a\nR 1 b\n", false, {"b|-"}, ""},
    {"fields_that_begin_nothing", "HH h H1 x  R1 RR 1 q\nHH h  H 1 d R 1 a\n", false, {"a|d"}, ""},
    {"last_h_of_a_line_wins", "H 1 d H 1 e R 1 a\n", false, {"a|e"}, ""},
    {"r_after_earlier_lines_h", "H 1 d\nR 1 a\nx y\nR 1 b\n", false, {"a|d", "b|d"}, ""},
    {"r_before_any_h_sees_caller_buffer", "R 1 a\nH 1 d R 1 b\n", false, {"a|-", "b|d"}, ""},
    {"crlf_stays_in_fields", "H 1 d\r\nR 1 a\r\n", false, {"a\r|d\r"}, ""},
    {"last_line_without_newline", "H 1 d\nR 1 a", false, {"a|d"}, ""},
    {"nul_ends_the_text", "H 1 d R 1 a\n\0R 1 b\n"s, false, {"a|d"}, ""},
    {"nul_inside_a_line", "H 1 d R 1 a\0b\nR 1 c\n"s, false, {"a|d"}, ""},
    {"empty_line_passed_over", "H 1 d R 1 a\n\nR 1 b\n", false, {"a|d", "b|d"}, ""},
    {"empty_line_ends_the_scan", "H 1 d R 1 a\n\nR 1 b\n", true, {"a|d"}, ""},
    {"blank_line_is_not_empty", "H 1 d R 1 a\n \nR 1 b\n", true, {"a|d", "b|d"}, ""},
    {"empty_first_line_ends_the_scan", "\nH 1 d R 1 a\n", true, {}, ""},
    {"empty_text", "", false, {}, ""},
    {"empty_text_stopping", "", true, {}, ""},
    // Entries cut short by the end of their line are ignored; the next line must not lend them
    // its fields.
    {"h_without_length", "H 1 d\nH\nR 1 a\n", false, {"a|d"}, ""},
    {"h_without_digest", "H 1 d\nH 40\nR 1 a\n", false, {"a|d"}, ""},
    {"r_without_length", "R\nH 1 d R 1 a\n", false, {"a|d"}, ""},
    {"r_without_path", "R 5\nH 1 d R 1 a\n", false, {"a|d"}, ""},
    {"r_with_empty_length_only", "R \nR 1 a\n", false, {"a|-"}, ""},
    {"cut_short_at_end_of_text", "H 1 d R 1 a\nR 5", false, {"a|d"}, ""},
    {"cut_short_h_at_end_of_text", "H 1 d R 1 a\nH 40", false, {"a|d"}, ""},
    {"rejected_digest_at_end_of_text", "H 1 d R 1 a\nH 41 " + d41, false, {"a|d"}, "Bad entry \n"},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const scan_case& c, std::ostream* out) { *out << c.name; }

class ScanManifest : public testing::TestWithParam<scan_case> {};

TEST_P(ScanManifest, PairsPathsWithDigests) {
  const scan_case& c = GetParam();
  const scan_outcome outcome = scan(c.text, c.stop_at_empty_line);
  // No end_at is given, so record_file never asks to stop, and a scan stopped by an empty line
  // must return false as well.
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.calls, c.calls);
  EXPECT_EQ(outcome.messages, c.messages);
}

INSTANTIATE_TEST_SUITE_P(Manifest, ScanManifest, testing::ValuesIn(scan_cases),
                         [](const testing::TestParamInfo<scan_case>& info) {
                           // The case's name becomes part of the test's name, so it must be unique
                           // and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

TEST(Manifest, ActionEndsTheScanWithTheDigestInForce) {
  // "a" is reported with "d", then "ee" replaces it and "b" ends the scan. Reading further would
  // show: the 41-byte digest would print a message, and "H 1 f" would change the buffer. There is
  // no empty line, so both settings of the flag must agree.
  const std::string text = "H 1 d R 1 a\nH 2 ee\nR 1 b\nH 41 " + d41 + " R 1 c\nH 1 f R 1 b\n";
  for (const bool stop_at_empty_line : {false, true}) {
    const scan_outcome outcome = scan(text, stop_at_empty_line, "b");
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.calls, (std::vector<std::string>{"a|d", "b|ee"}));
    EXPECT_EQ(outcome.messages, "") << "nothing after the end is looked at";
    EXPECT_EQ(outcome.digest, "ee");
  }
}

TEST(Manifest, DigestCopyTakesOnlyTheFieldAndItsTerminator) {
  const kelvo::test::time_limit limit(10);
  kelvo::heap_text text = loaded_text("H 40 " + d40 + "\nH 2 ab\n");
  char digest[kelvo::current_digest_size];
  kelvo::mark_no_digest_yet(digest);
  // The default recorder will do, with no text range set, because the text has no "R" entry and
  // record_file is never called.
  recorder calls;
  EXPECT_FALSE(kelvo::scan_manifest(text.get(), digest, false, &record_file, &calls));
  EXPECT_STREQ(digest, "ab");
  // The first entry fills bytes 0 to 39 and puts its terminator at 40. "ab" then writes bytes 0 to
  // 2 only, so byte 3 still holds the first digest's '3' and byte 40 its NUL.
  EXPECT_EQ(digest[3], d40[3]) << "bytes after the terminator are left as they were";
  EXPECT_EQ(digest[40], '\0');
}

// The manifest's writer here and print_digest_line in the digest layer (which keeps its own copy
// of the line, the two layers seeing nothing of each other) write the same bytes for every
// spelling of a path.
TEST(ManifestLine, IsTheLineThatPrintDigestLineWrites) {
  kelvo::test::scratch_dir dir;
  kelvo::test::write_file(dir / "usr/bin/a tool", "#!");
  const std::uint8_t raw[kelvo::raw_digest_size] = {0xde, 0xad, 0xbe, 0xef, 0x80, 0x01};
  char hex[kelvo::hex_digest_size];
  kelvo::digest_to_hex(raw, hex);
  const std::string paths[] = {
      "./usr/bin/a tool", "usr/bin/a tool", dir / "usr/bin/a tool", "./", ".//usr/bin/a tool", "/"};
  for (const std::string& path : paths) {
    kelvo::byte_buffer text;
    ASSERT_TRUE(kelvo::append_manifest_line(text, hex, path.c_str())) << path;
    const std::string out = dir / "line";
    // In a child, so that the working directory of the tests stays as it is.
    const std::string found = kelvo::test::check_in_child([&] {
      std::FILE* stream = std::fopen(out.c_str(), "w");
      if (stream == nullptr || ::chdir(dir.path().c_str()) != 0) {
        return std::string("cannot open the line's file or enter the directory");
      }
      kelvo::print_digest_line(stream, path.c_str(), raw);
      return std::string(std::fclose(stream) == 0 ? "" : "the line could not be written");
    });
    EXPECT_EQ(found, "") << path;
    EXPECT_EQ(std::string(text.data(), text.size()), kelvo::test::read_file(out)) << path;
  }
}

}  // namespace
