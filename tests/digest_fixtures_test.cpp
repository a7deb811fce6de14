// SPDX-License-Identifier: GPL-2.0-or-later
// Digests are a property of the file: one fixed set of files, built the same way on every host
// (scripts, ELF32 files with windows across the first read and the blocks, past the end, at and
// above 2^31, 1638 and 1639 section headers, program headers and the pages of loadable segments,
// sparse files of 2 GiB and more, three real programs, and the manifest kelvo-digest
// --package-tree writes for a small tree), is
// digested and compared with the digests recorded on amd64 in tests/data/digest_fixtures.txt.
//
// KELVO_WRITE_DIGEST_FIXTURES=FILE records them anew (see tests/data/README.md); each recorded
// digest is first checked against coreutils' sha1sum of the file with its window zeroed.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest/file_digest.h"
#include "tests/support/elf32_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace kelvo {
namespace {

using test::build_elf32;
using test::data_section;
using test::data_segment;
using test::elf32_image;
using test::elf32_image_with;
using test::elf32_section;
using test::elf32_segment;
using test::loaded_segment;
using test::signature_section;

// These names are part of the recorded lines, so changing one makes the comparison fail until the
// fixtures are recorded anew. The switch has no default, which lets a compiler warn about an
// enumerator without a case.
const char* verdict_name(digest_verdict verdict) {
  switch (verdict) {
    case digest_verdict::has_digest:
      return "has_digest";
    case digest_verdict::cannot_open:
      return "cannot_open";
    case digest_verdict::not_regular:
      return "not_regular";
    case digest_verdict::too_large:
      return "too_large";
    case digest_verdict::not_script_or_elf32:
      return "not_script_or_elf32";
    case digest_verdict::elf64:
      return "elf64";
    case digest_verdict::big_endian_elf32:
      return "big_endian_elf32";
    case digest_verdict::elf32_without_sections:
      return "elf32_without_sections";
    case digest_verdict::elf32_unusable_sections:
      return "elf32_unusable_sections";
    case digest_verdict::read_error:
      return "read_error";
    case digest_verdict::no_memory:
      return "no_memory";
  }
  return "unknown";
}

// One file of the set. The name serves as file name and as first field of the record, so it must
// be unique and free of spaces. The window is for the sha1sum check alone; digest_file_quiet is
// not told about it.
struct fixture {
  std::string name;
  std::string content;
  std::int64_t size = -1;             // a larger, sparse size (truncate) when not -1
  std::optional<std::size_t> window;  // the 512 bytes hashed as zeros, for the check
};

// The records are compared by position, so the order here is the order of the data file. An entry
// added in the middle shifts the later ones and calls for a new recording.
std::vector<fixture> fixtures() {
  std::vector<fixture> all;
  // A call without a window says that a digest, if there is one, covers the content unchanged.
  const auto add = [&all](const char* name, std::string content,
                          std::optional<std::size_t> window = std::nullopt) {
    all.push_back({name, std::move(content), -1, window});
  };
  const auto elf = [](const elf32_image& image) { return build_elf32(image); };
  const auto sig = [](std::uint32_t offset, std::uint32_t size = 512) {
    return signature_section(offset, size);
  };

  add("script_two_bytes", "#!");
  add("script_several_reads", "#!/bin/sh\n" + std::string(9000, 'e'));
  // 2 + 4094 bytes make exactly 4096; the next fixture is one byte longer.
  add("script_4096", "#!" + std::string(4094, 's'));
  add("script_4097", "#!" + std::string(4095, 's'));
  add("script_several_blocks", "#!" + std::string(300000, 'b'));
  add("empty", "");
  add("not_a_script_51", std::string(51, 'x'));
  // The byte order mark puts three bytes before "#!", so the file does not begin with it.
  add("bom_before_script", "\xef\xbb\xbf#!/bin/sh\n");

  add("elf32_no_signature", elf(elf32_image_with({data_section(200)})));
  add("elf32_no_sections", elf(elf32_image_with({})));
  add("window_1000", elf(elf32_image_with({data_section(200), sig(1000)})), 1000);
  // The window covers bytes 4000 to 4511 and so lies on both sides of offset 4096.
  add("window_4000_across_first_read", elf(elf32_image_with({sig(4000)})), 4000);
  // Bytes 134912 to 135423 are split evenly around 135168, which is 4096 + 131072.
  add("window_134912_across_first_block", elf(elf32_image_with({sig(134912)}, 300000)), 134912);
  add("window_past_end", elf(elf32_image_with({sig(1000)}, 1200)), 1000);
  add("window_at_end", elf(elf32_image_with({sig(8192)})));
  // These three offsets lie far outside the file, so no window is given. They sit at the limits of
  // 32-bit arithmetic: 0xffffffff + 512 would wrap to 0x1ff and look like an end inside the file.
  add("window_at_2_31_minus_1", elf(elf32_image_with({sig(0x7fffffffU)})));
  add("window_at_2_31", elf(elf32_image_with({sig(0x80000000U)})));
  add("window_at_2_32_minus_1", elf(elf32_image_with({sig(0xffffffffU)})));
  add("signature_511", elf(elf32_image_with({sig(1000, 511)})));
  // The first signature section is one byte short of 512, and the full-sized one after it must not
  // be used in its place, hence no window.
  add("first_signature_counts", elf(elf32_image_with({sig(1000, 511), sig(2000)})));
  // 1637 data sections and one signature make 1638 headers of 40 bytes, 65520 bytes in all. One
  // more gives 65560, past 65536. The 1639 case still contains the signature at 66000 but lists no
  // window.
  std::vector<elf32_section> widest(1637, data_section(200));
  widest.push_back(sig(66000));
  add("sections_1638", elf(elf32_image_with(widest, 70000)), 66000);
  widest.push_back(sig(67000));
  add("sections_1639", elf(elf32_image_with(widest, 70000)));
  elf32_image at_zero = elf32_image_with({sig(1000)});
  at_zero.table_offset_field = 0;
  add("shoff_0", elf(at_zero));
  elf32_image late_table = elf32_image_with({data_section(200), sig(1000)});
  // The section table lies beyond the first 4096 bytes while the window at 1000 lies within them,
  // so the table has to be read before those bytes can be hashed.
  late_table.table_offset = 6000;
  add("table_after_first_read", elf(late_table), 1000);
  elf32_image elf64 = elf32_image_with({sig(1000)});
  elf64.elf_class = 2;
  add("elf_class_64", elf(elf64));
  elf32_image big_endian = elf32_image_with({sig(1000)});
  big_endian.elf_data = 2;
  add("elf_data_big_endian", elf(big_endian));

  // The cases below change this one image step by step, and each add builds its bytes at once.
  // Fields not set again carry over, so moving a case changes the files after it. The window
  // starts as bytes 4500 to 5011, on the page from 4096 to 8191.
  elf32_image program = elf32_image_with({data_section(200), sig(4500)});
  program.table_offset = 6000;
  program.segment_table_offset = 52;
  // The second segment starts at 5100, after the window's last byte, but shares its page. That is
  // enough for no window to be listed.
  program.segments = {loaded_segment(0, 1500), data_segment(5100, 800)};
  add("program_window_on_data_page", elf(program));
  program.segments = {loaded_segment(0, 1500), loaded_segment(5100, 800)};
  add("program_window_on_executable_page", elf(program));
  // The segment ends with byte 4500, so it overlaps the window by a single byte.
  program.segments = {loaded_segment(0, 4501)};
  add("program_window_over_loaded_bytes", elf(program));
  elf32_segment interp = loaded_segment(4600, 20);
  interp.type = test::elf_segment_interp;
  program.segments = {loaded_segment(0, 1500), interp};
  add("program_window_over_interpreter", elf(program));
  // Two program headers of 32 bytes fill 4480 to 4543 and reach into the window. Both segments are
  // kept on the first page, so the headers are the one thing in its way.
  program.segment_table_offset = 4480;
  program.segments = {loaded_segment(0, 100), loaded_segment(200, 100)};
  add("program_window_over_program_headers", elf(program));
  program.segment_table_offset = 52;
  // The segments now occupy the first page and the one from 8192, which leaves the window's page
  // free, so the window counts.
  program.segments = {loaded_segment(0, 1500), data_segment(8192, 800)};
  program.file_size = 9000;
  add("program_window_clear_of_pages", elf(program), 4500);
  // Pages of 4 KiB for an alignment that is no power of two; the pages of loadable segments that
  // are not executable, past their file bytes, and of one without file bytes.
  elf32_segment odd = loaded_segment(0x1864, 0x100);
  odd.align = 0x1800;
  program.segments = {odd};
  program.file_size = 12288;
  // The segment at 0x1864 lies on the 4 KiB page from 0x1000, which holds this window. Rounding
  // down by the alignment of 0x1800 instead would give 0x1800 and make the window look clear.
  program.sections.back() = sig(0x1000);
  add("program_window_on_page_of_odd_alignment", elf(program));
  // The next 4 KiB page is free of the segment, so here the window counts. Pages of 0x1800 bytes
  // would have placed it in the range from 0x1800 to 0x2fff, together with the segment.
  program.sections.back() = sig(0x2000);
  add("program_window_after_page_of_odd_alignment", elf(program), 0x2000);
  elf32_segment read_only = loaded_segment(0, 0x100);
  read_only.flags = 4;
  program.segments = {read_only};
  // The segment's bytes end at 0xff and the window starts at 0x200, on the same page, so no window
  // is listed even though the segment is not executable.
  program.sections.back() = sig(0x200);
  add("program_window_past_read_only_bytes", elf(program));
  program.segments = {data_segment(0, 0x100)};
  add("program_window_past_data_bytes", elf(program));
  elf32_segment empty = loaded_segment(0x1864, 0);
  empty.flags = 4;
  program.segments = {empty};
  program.sections.back() = sig(0x1000);
  add("program_window_on_empty_segment_page", elf(program));
  program.segments.assign(3, data_segment(12288, 100));
  // The three headers start at 960, 992 and 1024. The first ends at 991, before the window at
  // 1000, so only the second and third overlap it. The segments themselves are kept away, on the
  // page from 12288.
  program.segment_table_offset = 960;
  program.file_size = 16384;
  program.sections.back() = sig(1000);
  add("program_window_over_program_headers_2_3", elf(program));

  // These files belong to the fuzz corpus as well, so replacing one there changes a record here.
  const std::string corpus = std::string(KELVO_SOURCE_DIR) + "/fuzz/corpus/fuzz_elf_digest/";
  add("real_program", test::read_file(corpus + "real_program"));
  add("real_program_signed", test::read_file(corpus + "real_program_signed"), 0x4000);
  add("real_program_signed_in_last_page",
      test::read_file(corpus + "real_program_signed_in_last_page"));

  // Only the start of each file is stored; compute_records extends it to its size. The sha1sum
  // check hashes the stored start alone, so it does not fit a sparse file that yields a digest.
  const std::string elf_start = elf(elf32_image_with({sig(1000)}));
  for (const std::int64_t size :
       {std::int64_t{1} << 31, (std::int64_t{1} << 31) + 4096, std::int64_t{1} << 32}) {
    all.push_back({"sparse_script_" + std::to_string(size), "#!/bin/sh\n", size, std::nullopt});
    all.push_back({"sparse_elf32_" + std::to_string(size), elf_start, size, std::nullopt});
  }
  return all;
}

// "NAME VERDICT DIGEST" for each fixture (DIGEST "-" without one), then "manifest LINE" for each
// line of the package tree's manifest.
std::vector<std::string> compute_records(const test::scratch_dir& dir, bool check_with_sha1sum) {
  std::vector<std::string> records;
  for (const fixture& f : fixtures()) {
    const std::string path = dir / f.name;
    test::write_file(path, f.content);
    // Truncating to a larger size adds a hole that reads as zeros, so gigabytes need not be
    // written.
    if (f.size >= 0) {
      EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(f.size)), 0) << f.name;
    }
    std::uint8_t raw[raw_digest_size];
    const digest_verdict verdict = digest_file_quiet(-1, path.c_str(), raw);
    // The dash stays in place for a verdict without a digest, so the record keeps its three
    // fields.
    char hex[hex_digest_size] = "-";
    if (verdict == digest_verdict::has_digest) {
      digest_to_hex(raw, hex);
    }
    if (check_with_sha1sum && verdict == digest_verdict::has_digest) {
      std::string zeroed = f.content;
      if (f.window && *f.window < zeroed.size()) {
        // The count is cut at the end of the content, since replacing 512 bytes would lengthen it.
        // With 1200 bytes and a window at 1000, 200 zeros replace 200 bytes.
        zeroed.replace(*f.window, 512, std::min<std::size_t>(512, zeroed.size() - *f.window), '\0');
      }
      // Without a file argument sha1sum reads the bytes from its standard input, and the first 40
      // characters of its output are the digest.
      const test::run_result sum = test::run_program({"/usr/bin/sha1sum"}, {}, zeroed);
      EXPECT_EQ(sum.out.substr(0, 40), hex) << f.name;
    }
    records.push_back(f.name + " " + verdict_name(verdict) + " " + hex);
    if (f.size >= 0) {
      ::unlink(path.c_str());
    }
  }

  // A small package with two scripts, an ELF32 library with a signature section and two plain text
  // files. The tool runs as a program of its own and leaves its manifest in DEBIAN/digsigsums,
  // which is read back below.
  const std::string tree = dir / "tree";
  test::write_file(tree + "/DEBIAN/control", "Package: fixture\nVersion: 1\n");
  test::write_file(tree + "/DEBIAN/postinst", "#!/bin/sh\necho configured\n", 0755);
  test::write_file(tree + "/usr/bin/tool", "#!/bin/sh\necho tool\n", 0755);
  test::write_file(tree + "/usr/lib/fixture/plugin.so",
                   build_elf32(elf32_image_with({data_section(200), signature_section(3000)})));
  test::write_file(tree + "/usr/share/doc/fixture/README", "not a script\n");
  const test::run_result written = test::run_program({KELVO_DIGEST, "--package-tree", tree});
  // An ASSERT cannot be used here, as it needs a function that returns void.
  EXPECT_EQ(written.status, 0) << written.err;
  std::istringstream manifest(test::read_file(tree + "/DEBIAN/digsigsums"));
  for (std::string line; std::getline(manifest, line);) {
    records.push_back("manifest " + line);
  }
  return records;
}

// A file that cannot be opened gives an empty list, which the test reports as missing.
std::vector<std::string> recorded() {
  std::ifstream in(std::string(KELVO_SOURCE_DIR) + "/tests/data/digest_fixtures.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(DigestFixtures, TheSameFilesGiveTheDigestsRecordedOnAmd64) {
  const test::scratch_dir dir;
  const char* out = std::getenv("KELVO_WRITE_DIGEST_FIXTURES");
  // The slower comparison with sha1sum runs only while recording; a normal run relies on the
  // recorded digests.
  const std::vector<std::string> records = compute_records(dir, out != nullptr);
  if (out != nullptr) {
    // The stream closes at the end of this block, before recorded() reads. If FILE is the data
    // file itself, the comparison below therefore sees the new lines; with another FILE it still
    // uses the old ones.
    std::ofstream file(out);
    file << "# Digests of the fixture set of tests/digest_fixtures_test.cpp, recorded on amd64.\n"
            "# NAME VERDICT DIGEST, then the lines of the package tree's manifest.\n";
    for (const std::string& record : records) {
      file << record << "\n";
    }
    ASSERT_TRUE(file.good()) << out;
  }
  const std::vector<std::string> expected = recorded();
  ASSERT_FALSE(expected.empty()) << "tests/data/digest_fixtures.txt is missing";
  EXPECT_EQ(records.size(), expected.size());
  // A different number of lines does not stop the test. The loop covers the shorter list, so the
  // first mismatch shows where an entry was added or removed.
  for (std::size_t i = 0; i < records.size() && i < expected.size(); ++i) {
    EXPECT_EQ(records[i], expected[i]);
  }
}

}  // namespace
}  // namespace kelvo
