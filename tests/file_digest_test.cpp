// SPDX-License-Identifier: GPL-2.0-or-later
// The file digest: which files have one and why not, the signature window of ELF32 files and
// when it is used, what is read (only regular files, nothing past what is needed), the limits,
// the messages, resolution inside a root, and the manifest line.
#include "digest/file_digest.h"
#include "digest/original_interface.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ownership.h"
#include "digest/sha1.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/elf32_builder.h"
#include "tests/support/files.h"
#include "tests/support/host_probe.h"
#include "tests/support/process.h"

namespace kelvo {
// Verdicts in failure messages by their words.
void PrintTo(digest_verdict verdict, std::ostream* out) { *out << digest_verdict_text(verdict); }
}  // namespace kelvo

namespace {

using kelvo::digest_verdict;
using kelvo::test::build_elf32;
using kelvo::test::data_section;
using kelvo::test::data_segment;
using kelvo::test::elf32_image;
using kelvo::test::elf32_image_with;
using kelvo::test::elf32_section;
using kelvo::test::elf32_segment;
using kelvo::test::elf32_segment_over;
using kelvo::test::loaded_segment;
using kelvo::test::signature_section;

std::string sha1_hex(const std::string& data) {
  kelvo::sha1_ctx ctx;
  kelvo::sha1_init(ctx);
  kelvo::sha1_update(ctx, data.data(), static_cast<std::uint32_t>(data.size()));
  kelvo::sha1_final(ctx);
  char hex[kelvo::hex_digest_size];
  kelvo::digest_to_hex(ctx.buffer, hex);
  return hex;
}

// The digest with the bytes from start up to start + length hashed as zeros, where they exist.
std::string sha1_hex_with_zeros(std::string data, std::size_t start, std::size_t length) {
  if (start < data.size()) {
    data.replace(start, std::min(length, data.size() - start),
                 std::min(length, data.size() - start), '\0');
  }
  return sha1_hex(data);
}

std::optional<std::string> digest_of(const std::string& path) {
  char hex[kelvo::hex_digest_size];
  std::memset(hex, 'x', sizeof hex);
  if (kelvo::hash_file(path.c_str(), hex, sizeof hex) != 0) {
    return std::nullopt;
  }
  return std::string(hex, strnlen(hex, sizeof hex));
}

struct quiet_result {
  digest_verdict verdict;
  std::optional<std::string> digest;
};

quiet_result quiet_digest_of(const std::string& path, int root_fd = -1) {
  std::uint8_t raw[kelvo::raw_digest_size];
  const digest_verdict verdict = kelvo::digest_file_quiet(root_fd, path.c_str(), raw);
  if (verdict != digest_verdict::has_digest) {
    return {verdict, std::nullopt};
  }
  char hex[kelvo::hex_digest_size];
  kelvo::digest_to_hex(raw, hex);
  return {verdict, std::string(hex)};
}

// A program: its program headers right after the header, its section table (a section of data
// and the signature section at signature_at) at 6000, past the first 4 KiB that are read.
elf32_image program_with(std::vector<elf32_segment> segments, std::uint32_t signature_at) {
  elf32_image image = elf32_image_with({data_section(200), signature_section(signature_at)});
  image.table_offset = 6000;
  image.segments = std::move(segments);
  image.segment_table_offset = kelvo::test::elf32_header_size;
  return image;
}

struct digest_case {
  std::string name;
  std::string content;
  digest_verdict verdict;
  std::optional<std::string> expected;  // none: no digest
};

std::vector<digest_case> digest_cases() {
  std::vector<digest_case> cases;
  const auto whole = [&cases](const char* name, const std::string& content) {
    cases.push_back({name, content, digest_verdict::has_digest, sha1_hex(content)});
  };
  const auto windowed = [&cases](const char* name, const std::string& content, std::size_t start) {
    cases.push_back(
        {name, content, digest_verdict::has_digest, sha1_hex_with_zeros(content, start, 512)});
  };
  const auto none = [&cases](const char* name, std::string content, digest_verdict verdict) {
    cases.push_back({name, std::move(content), verdict, std::nullopt});
  };
  const auto elf = [](const elf32_image& image) { return build_elf32(image); };
  const auto sig = [](std::uint32_t offset, std::uint32_t size = 512) {
    return signature_section(offset, size);
  };
  constexpr digest_verdict not_script_or_elf32 = digest_verdict::not_script_or_elf32;
  constexpr digest_verdict unusable = digest_verdict::elf32_unusable_sections;

  whole("the two bytes #! alone", "#!");
  whole("a script over several reads", "#!/bin/sh\n" + std::string(9000, 'e'));
  whole("a script of exactly the first read", "#!" + std::string(4094, 's'));
  whole("a script of several blocks", "#!" + std::string(300000, 'b'));
  none("an empty file", "", not_script_or_elf32);
  none("one byte", "#", not_script_or_elf32);
  none("51 bytes that are no script", std::string(51, 'x'), not_script_or_elf32);
  none("a space before #!", " #!/bin/sh\n" + std::string(100, 'x'), not_script_or_elf32);
  none("a byte-order mark before #!", "\xef\xbb\xbf#!/bin/sh\n" + std::string(100, 'x'),
       not_script_or_elf32);

  whole("ELF32 without a signature section", elf(elf32_image_with({data_section(200)})));
  whole("ELF32 with no section headers", elf(elf32_image_with({})));
  whole("ELF32 of its 52-byte header alone", elf(elf32_image_with({}, 52)));
  windowed("a window at 1000", elf(elf32_image_with({data_section(200), sig(1000)})), 1000);
  windowed("a window across the first read", elf(elf32_image_with({sig(4000)})), 4000);
  windowed("a window across the first block", elf(elf32_image_with({sig(134912)}, 300000)), 134912);
  windowed("a window past the end of the file", elf(elf32_image_with({sig(1000)}, 1200)), 1000);
  whole("a window at the end of the file", elf(elf32_image_with({sig(8192)})));
  whole("a window after the end of the file", elf(elf32_image_with({sig(20000)})));
  windowed("the signature section at index 0",
           elf(elf32_image_with({sig(1000), data_section(200)})), 1000);
  windowed("only the first signature section counts",
           elf(elf32_image_with({sig(2000), sig(3000), sig(3000, 511)})), 2000);
  whole("a signature section of 511 bytes", elf(elf32_image_with({sig(1000, 511)})));
  whole("a signature section of 513 bytes", elf(elf32_image_with({sig(1000, 513)})));
  whole("a signature section at offset 0", elf(elf32_image_with({sig(0)})));
  whole("a signature section at offset 2^31", elf(elf32_image_with({sig(0x80000000U)})));
  whole("a signature section at offset 2^32 - 1", elf(elf32_image_with({sig(0xffffffffU)})));
  whole("an unusable first signature section hides a later one",
        elf(elf32_image_with({sig(1000, 511), sig(2000)})));

  std::vector<elf32_section> widest(1637, data_section(200));
  widest.push_back(sig(66000));
  windowed("1638 section headers", elf(elf32_image_with(widest, 70000)), 66000);
  widest.push_back(sig(67000));
  none("1639 section headers", elf(elf32_image_with(widest, 70000)), unusable);

  none("51 bytes of an ELF32 header", elf(elf32_image_with({})).substr(0, 51), not_script_or_elf32);
  std::string not_elf = elf(elf32_image_with({sig(1000)}));
  not_elf[3] = 'G';
  none("a wrong magic", not_elf, not_script_or_elf32);
  // The table stays where it is, so only e_shoff says that there is none.
  elf32_image at_zero = elf32_image_with({sig(1000)});
  at_zero.table_offset_field = 0;
  none("e_shoff 0", elf(at_zero), digest_verdict::elf32_without_sections);
  for (const std::uint16_t size : {0, 32, 64}) {
    elf32_image odd = elf32_image_with({sig(1000)});
    odd.section_header_size = size;
    none("e_shentsize other than 40", elf(odd), unusable);
  }
  elf32_image beyond = elf32_image_with({sig(1000)});
  beyond.table_offset = 100000;
  beyond.write_table = false;
  none("e_shoff past the end of the file", elf(beyond), unusable);
  beyond.sections.clear();
  whole("e_shoff past the end of the file with no section headers", elf(beyond));
  beyond.table_offset = 0x80000000U;
  none("e_shoff of 2^31", elf(beyond), unusable);
  elf32_image short_table = elf32_image_with({data_section(200), sig(1000)}, 132);
  short_table.section_count = 3;
  none("a section table shorter than e_shnum entries", elf(short_table), unusable);

  // The class and the byte order are read, not guessed from other fields.
  const struct {
    const char* name;
    std::uint8_t elf_class;
    std::uint8_t elf_data;
    digest_verdict verdict;
  } identities[] = {
      {"EI_CLASS 2 (ELF64) with ELF32 fields", 2, 1, digest_verdict::elf64},
      {"EI_DATA 2 (big-endian) with little-endian fields", 1, 2, digest_verdict::big_endian_elf32},
      {"EI_CLASS 0", 0, 1, not_script_or_elf32},
      {"EI_DATA 0", 1, 0, not_script_or_elf32},
      {"EI_DATA 3", 1, 3, not_script_or_elf32},
  };
  for (const auto& identity : identities) {
    elf32_image image = elf32_image_with({sig(1000)});
    image.elf_class = identity.elf_class;
    image.elf_data = identity.elf_data;
    none(identity.name, elf(image), identity.verdict);
  }

  // The window is used only clear of the header, the tables and every segment's file bytes,
  // and of the whole pages that the loader maps of every loadable segment, executable or not.
  constexpr std::uint32_t interp = kelvo::test::elf_segment_interp;
  const auto with = [](elf32_segment segment, std::uint32_t flags, std::uint32_t align = 0x1000) {
    segment.flags = flags;
    segment.align = align;
    return segment;
  };
  constexpr std::uint32_t read_only = 4;
  constexpr std::uint32_t executable = 5;
  elf32_image clear = program_with(
      {loaded_segment(0, 1500), elf32_segment_over(interp, 300, 20), data_segment(8192, 800)},
      4500);
  clear.file_size = 9000;
  windowed("a window clear of every segment and table", elf(clear), 4500);
  whole("a window that starts where a data segment ends",
        elf(program_with({data_segment(0, 4500)}, 4500)));
  whole("a window that ends where a data segment starts",
        elf(program_with({loaded_segment(0, 1500), data_segment(5012, 100)}, 4500)));
  whole("a data segment without file bytes over the window",
        elf(program_with({loaded_segment(0, 1500), data_segment(4500, 0)}, 4500)));
  whole("a window one byte into a loaded segment",
        elf(program_with({loaded_segment(0, 4501)}, 4500)));
  whole("a loaded segment inside the window",
        elf(program_with({loaded_segment(0, 1500), loaded_segment(4600, 10)}, 4500)));
  whole("a window over an interpreter path outside the loaded segments",
        elf(program_with({loaded_segment(0, 1500), elf32_segment_over(interp, 4600, 20)}, 4500)));
  // The loader maps a loadable segment's whole pages: on a page of an executable one, code in the
  // window runs; on any other, the program can read the window at a fixed address.
  whole("a window on the page of an executable segment that ends before it",
        elf(program_with({loaded_segment(0, 0x100)}, 0x200)));
  whole("a window on the page where an executable segment without file bytes starts",
        elf(program_with({loaded_segment(0, 1500), loaded_segment(4500, 0)}, 4600)));
  whole("a window on the page of a data segment that ends before it",
        elf(program_with({data_segment(0, 0x100)}, 0x200)));
  whole("a window on the page of a read-only segment that ends before it",
        elf(program_with({with(loaded_segment(0, 0x100), read_only)}, 0x200)));
  whole("a window on the page where a read-only segment without file bytes lies",
        elf(program_with({with(loaded_segment(0x1864, 0), read_only)}, 0x1000)));
  windowed("a window on the page after an executable segment's last",
           elf(program_with({loaded_segment(0, 0x100)}, 4096)), 4096);
  windowed("a window on the page after a data segment's last",
           elf(program_with({data_segment(0, 0x100)}, 4096)), 4096);
  elf32_segment aligned = loaded_segment(0, 0x100);
  aligned.align = 0x10000;
  whole("a window inside an executable segment's alignment of 64 KiB",
        elf(program_with({aligned}, 5000)));
  aligned.align = 0x100000;
  elf32_image past_largest_page = program_with({aligned}, 70000);
  past_largest_page.file_size = 80000;
  windowed("a window past 64 KiB of an alignment larger than that", elf(past_largest_page), 70000);
  // The page is the segment's alignment, from 4 KiB to 64 KiB, where that is a power of two,
  // and 4 KiB where it is not: the kernel maps pages of its own size. An executable segment at
  // 0x1864 is mapped from the page at 0x1000, whatever an alignment of 0x1800 would say.
  const struct {
    std::uint32_t align;
    std::uint32_t window;
    bool used;
  } pages[] = {
      {0x1800, 0x1000, false},   {0x1800, 0x2000, true},    {0x18000, 0x1000, false},
      {0x18000, 0x2000, true},   {3, 0x1000, false},        {3, 0x2000, true},
      {0x10, 0x1000, false},     {0x10, 0x2000, true},      {0x2000, 0x800, false},
      {0x2000, 0x2000, true},    {0x10000, 0x800, false},   {0x10000, 0x10000, true},
      {0x100000, 0xf000, false}, {0x100000, 0x10000, true},
  };
  for (const auto& page : pages) {
    elf32_image image =
        program_with({with(loaded_segment(0x1864, 0x100), executable, page.align)}, page.window);
    image.file_size = 0x11000;
    char name[100];
    std::snprintf(name, sizeof name,
                  "an executable segment at 0x1864 of p_align %#x, a window at %#x", page.align,
                  page.window);
    if (page.used) {
      windowed(name, elf(image), page.window);
    } else {
      whole(name, elf(image));
    }
  }
  elf32_image over_header = elf32_image_with({sig(40)});
  over_header.table_offset = 6000;
  whole("a window over the ELF header", elf(over_header));
  whole("a window over the section header table",
        elf(elf32_image_with({data_section(200), sig(60)})));
  elf32_image over_segments =
      program_with({loaded_segment(0, 100), loaded_segment(200, 100)}, 4500);
  over_segments.segment_table_offset = 4480;
  whole("a window over the program header table", elf(over_segments));
  elf32_image late_segments = program_with({loaded_segment(4400, 200)}, 4500);
  late_segments.segment_table_offset = 7000;
  whole("program headers after the first read, one over the window", elf(late_segments));
  late_segments.segments = {loaded_segment(0, 1500)};
  windowed("program headers after the first read, all clear", elf(late_segments), 4500);
  // The table is all its entries long: a window over the second and third of three is no less
  // over the table than one over the first.
  elf32_image second_and_third =
      program_with(std::vector<elf32_segment>(3, data_segment(12288, 100)), 1000);
  second_and_third.segment_table_offset = 960;
  second_and_third.file_size = 16384;
  whole("a window over the program header table's second and third entries", elf(second_and_third));

  std::vector<elf32_segment> most(2047, loaded_segment(0, 1500));
  most.push_back(loaded_segment(6000, 100));
  elf32_image many = program_with(most, 70000);
  many.table_offset = 66000;
  many.file_size = 80000;
  windowed("2048 program headers", elf(many), 70000);
  many.segments.back() = loaded_segment(70100, 10);
  whole("2048 program headers, the last over the window", elf(many));
  many.segments.push_back(loaded_segment(0, 1500));
  whole("2049 program headers", elf(many));

  // Program headers that cannot be checked leave the window unused; the file keeps its digest.
  elf32_image unchecked = program_with({loaded_segment(0, 1500)}, 4500);
  unchecked.segment_header_size = 56;
  whole("e_phentsize other than 32", elf(unchecked));
  unchecked = program_with({}, 4500);
  unchecked.segment_count = 10;
  unchecked.segment_table_offset = 8100;
  whole("a program header table that ends past the end of the file", elf(unchecked));
  unchecked.segment_table_offset = 0x80000000U;
  whole("e_phoff of 2^31", elf(unchecked));
  // No program headers when there are none; a table at offset 0 lies over the ELF header,
  // where the kernel reads it from.
  unchecked.segment_table_offset = 0;
  unchecked.segment_count = 3;
  whole("e_phoff 0", elf(unchecked));
  unchecked.segment_table_offset = 4400;
  unchecked.segment_count = 0;
  windowed("e_phnum 0", elf(unchecked), 4500);
  return cases;
}

TEST(FileDigest, WhichFilesHaveADigestAndWhatItCovers) {
  kelvo::test::scratch_dir dir;
  const std::size_t descriptors_before = kelvo::test::open_descriptor_count();
  int index = 0;
  for (const digest_case& test_case : digest_cases()) {
    const std::string path = dir / ("case" + std::to_string(index++));
    kelvo::test::write_file(path, test_case.content);
    kelvo::test::stderr_capture messages;
    EXPECT_EQ(digest_of(path), test_case.expected) << test_case.name;
    const quiet_result quiet = quiet_digest_of(path);
    EXPECT_EQ(quiet.verdict, test_case.verdict) << test_case.name;
    EXPECT_EQ(quiet.digest, test_case.expected) << test_case.name;
    EXPECT_EQ(messages.text(), "") << test_case.name;
  }
  EXPECT_EQ(kelvo::test::open_descriptor_count(), descriptors_before) << "a file was left open";
}

TEST(FileDigest, OnlyTheSignatureBytesAreLeftOutOfTheDigest) {
  kelvo::test::scratch_dir dir;
  const std::string original =
      build_elf32(elf32_image_with({data_section(200), signature_section(1000)}));
  kelvo::test::write_file(dir / "original", original);
  const std::optional<std::string> digest = digest_of(dir / "original");
  ASSERT_TRUE(digest.has_value());
  const struct {
    std::size_t offset;
    bool inside;
  } changes[] = {{1000, true},  {1255, true}, {1511, true}, {999, false},
                 {1512, false}, {20, false},  {4095, false}};
  for (const auto& change : changes) {
    std::string changed = original;
    changed[change.offset] = static_cast<char>(~changed[change.offset]);
    kelvo::test::write_file(dir / "changed", changed);
    EXPECT_EQ(digest_of(dir / "changed") == digest, change.inside) << "byte " << change.offset;
  }
}

// A program built by this machine's 32-bit toolchain: signed the usual way (a section appended
// from the first page boundary past everything loaded) its window leaves exactly the signature
// out; a signature section laid over its interpreter path gets no window, so a changed
// interpreter changes the digest.
TEST(FileDigest, ARealElf32ProgramWithASignatureSection) {
  kelvo::test::scratch_dir dir;
  kelvo::test::write_file(dir / "hello.c",
                          "static const char greeting[] = \"hello\";\n"
                          "int main(void) { return greeting[0] == 'h' ? 0 : 1; }\n");
  const kelvo::test::run_result compiled = kelvo::test::run_program(
      {"/usr/bin/gcc", "-m32", "-O1", "-o", dir / "hello", dir / "hello.c"});
  if (compiled.status != 0) {
    GTEST_SKIP() << "no 32-bit C compiler here (gcc -m32 with gcc-multilib): " << compiled.err;
  }
  const std::string program = kelvo::test::read_file(dir / "hello");
  EXPECT_EQ(digest_of(dir / "hello"), sha1_hex(program)) << "an unsigned program is hashed whole";

  std::string signature(kelvo::test::elf_signature_size, '\0');
  for (std::size_t i = 0; i < signature.size(); ++i) {
    signature[i] = static_cast<char>(i * 7 + 1);
  }
  std::string signed_program = program;
  const std::optional<std::uint32_t> offset = kelvo::test::add_elf32_section(
      signed_program, ".sig", kelvo::test::elf_signature_type, signature, 4096);
  ASSERT_TRUE(offset.has_value());
  kelvo::test::write_file(dir / "signed", signed_program, 0755);

  const kelvo::test::run_result sections =
      kelvo::test::run_program({"/usr/bin/readelf", "-S", "-W", dir / "signed"});
  ASSERT_EQ(sections.status, 0) << sections.err;
  char expected_columns[64];
  std::snprintf(expected_columns, sizeof expected_columns, "LOUSER+0x736967 00000000 %06x 000200",
                *offset);
  EXPECT_NE(sections.out.find(std::string(".sig              ") + expected_columns),
            std::string::npos)
      << sections.out;

  const std::optional<std::string> digest = digest_of(dir / "signed");
  EXPECT_EQ(digest, sha1_hex_with_zeros(signed_program, *offset, 512));
  std::string resigned = signed_program;
  resigned.replace(*offset, 512, 512, 'S');
  kelvo::test::write_file(dir / "resigned", resigned, 0755);
  EXPECT_EQ(digest_of(dir / "resigned"), digest) << "the signature's content is left out";

  // The same section, pointed at the interpreter path (".interp", inside the first segment).
  const std::size_t interp = signed_program.find("/lib/ld-linux.so.2");
  ASSERT_NE(interp, std::string::npos);
  const std::uint32_t table = kelvo::test::load_le32(signed_program, 32);
  const std::uint16_t count =
      static_cast<std::uint16_t>(static_cast<unsigned char>(signed_program[48]) |
                                 static_cast<unsigned char>(signed_program[49]) << 8);
  std::string over_interp = signed_program;
  kelvo::test::store_le32(over_interp, table + 40 * (count - 1U) + 16,
                          static_cast<std::uint32_t>(interp));
  kelvo::test::write_file(dir / "over-interp", over_interp, 0755);
  EXPECT_EQ(digest_of(dir / "over-interp"), sha1_hex(over_interp)) << "no window over code";
  std::string other_interp = over_interp;
  other_interp.replace(interp, 18, "/tmp/ld-evil.so.2");
  kelvo::test::write_file(dir / "other-interp", other_interp, 0755);
  EXPECT_NE(digest_of(dir / "other-interp"), digest_of(dir / "over-interp"));
}

// A file of 2^31 bytes or more is refused before it is read (sparse files make that quick); its
// status can still be read, on 32-bit hosts too.
TEST(FileDigest, FilesOfTwoGibibytesOrMoreHaveNoDigest) {
  kelvo::test::scratch_dir dir;
  const std::string elf = build_elf32(elf32_image_with({signature_section(1000)}));
  for (const std::string& start : {std::string("#!/bin/sh\n"), elf}) {
    for (const off_t size : {off_t{1} << 31, (off_t{1} << 31) + 4096, off_t{1} << 32}) {
      const std::string path = dir / "sparse";
      kelvo::test::write_file(path, start);
      ASSERT_EQ(::truncate(path.c_str(), size), 0) << std::strerror(errno);
      struct stat status {};
      ASSERT_EQ(::stat(path.c_str(), &status), 0) << std::strerror(errno);
      EXPECT_EQ(status.st_size, size);
      kelvo::test::stderr_capture messages;
      EXPECT_EQ(digest_of(path), std::nullopt) << size << " bytes";
      EXPECT_EQ(quiet_digest_of(path).verdict, digest_verdict::too_large) << size << " bytes";
      EXPECT_EQ(messages.text(), "");
    }
  }
}

// Whatever is not a regular file, also behind a symbolic link, has no digest and is never read:
// a FIFO keeps every byte that was waiting in it.
TEST(FileDigest, OnlyRegularFilesAreRead) {
  kelvo::test::scratch_dir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string socket_path = dir / "socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), (dir / "link-to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "link-to-zero").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "link-to-dir").c_str()), 0);

  // Held open for writing, with a script waiting in it, the FIFO would read like a short file.
  const std::string waiting = "#!/bin/sh\necho from a fifo\n";
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  ASSERT_EQ(::write(writer, waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));

  const struct {
    std::string path;
    digest_verdict verdict;
  } cases[] = {
      {fifo, digest_verdict::not_regular},
      {dir / "link-to-fifo", digest_verdict::not_regular},
      {"/dev/null", digest_verdict::not_regular},
      {dir / "link-to-zero", digest_verdict::not_regular},
      {dir.path(), digest_verdict::not_regular},
      {dir / "link-to-dir", digest_verdict::not_regular},
      {socket_path, digest_verdict::not_regular},
      {dir / "missing", digest_verdict::cannot_open},
  };
  for (const auto& test_case : cases) {
    kelvo::test::stderr_capture messages;
    EXPECT_EQ(digest_of(test_case.path), std::nullopt) << test_case.path;
    EXPECT_EQ(quiet_digest_of(test_case.path).verdict, test_case.verdict) << test_case.path;
    EXPECT_EQ(messages.text(), "") << test_case.path;
  }
  std::string left(waiting.size() + 1, '\0');
  EXPECT_EQ(::read(writer, left.data(), left.size()), static_cast<ssize_t>(waiting.size()));
  EXPECT_EQ(left.substr(0, waiting.size()), waiting) << "the FIFO was read";
  ::close(writer);
  ::close(listener);
}

// A FIFO that nobody writes (a package may ship one where a file is listed) must not stall the
// report: it is opened without waiting and has no digest.
TEST(FileDigest, FifoWithoutAWriterDoesNotBlock) {
  kelvo::test::scratch_dir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string found = kelvo::test::check_in_child([&fifo] {
    ::alarm(10);  // signal 14: the digest waited for a writer
    const kelvo::test::stderr_capture messages;
    return std::string(digest_of(fifo) == std::nullopt ? "" : "the FIFO has a digest");
  });
  EXPECT_EQ(found, "");
}

// The running test program is an ELF file that is not ELF32 on a 64-bit host.
TEST(FileDigest, TheTestProgramItselfIsElf64) {
  // Its own name, not the magic link: an emulator shows the link's target as the program it
  // runs, but a stat through the link would find the emulator.
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", resolved), nullptr);
  const std::string program = resolved;
  const std::string self = kelvo::test::read_file(program).substr(0, 5);
  ASSERT_EQ(self.substr(0, 4),
            "\x7f"
            "ELF");
  if (self[4] != 2) {
    GTEST_SKIP() << "this test program is ELF32 itself (a 32-bit host or emulator)";
  }
  EXPECT_EQ(quiet_digest_of(program).verdict, digest_verdict::elf64);
  EXPECT_EQ(digest_of(program), std::nullopt);
}

// What this process has read from files so far (/proc/self/io): bytes and read calls, and how
// many bytes this one look at them read (itself one read call, counted from the next look on).
struct io_counts {
  long long bytes = -1;
  long long calls = -1;
  long long own_bytes = 0;
};

io_counts read_io_counts() {
  io_counts counts;
  const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return counts;
  }
  char text[1024];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) {
    return counts;
  }
  text[got] = '\0';
  counts.own_bytes = got;
  const char* bytes = std::strstr(text, "rchar: ");
  const char* calls = std::strstr(text, "syscr: ");
  if (bytes != nullptr && calls != nullptr) {
    counts.bytes = std::atoll(bytes + 7);
    counts.calls = std::atoll(calls + 7);
  }
  return counts;
}

// Bytes and read calls of one digest.
io_counts io_of_digest(const std::string& path) {
  const io_counts before = read_io_counts();
  quiet_digest_of(path);
  const io_counts after = read_io_counts();
  return {after.bytes - before.bytes - before.own_bytes, after.calls - before.calls - 1, 0};
}

// One read for a small file, whatever it is; the first 4 KiB and no more for a file without a
// digest; each byte of a file with one read once, with no read past the size fstat gave.
TEST(FileDigest, ContractReadsOnlyWhatItNeedsAndEachByteOnce) {
  kelvo::test::scratch_dir dir;
  // The counters must count this process's reads exactly (an emulator may read on its own).
  kelvo::test::write_file(dir / "probe", std::string(1000, 'p'));
  const int probe = ::open((dir / "probe").c_str(), O_RDONLY | O_CLOEXEC);
  char probe_bytes[1000];
  const io_counts before = read_io_counts();
  const bool probed = probe >= 0 && ::read(probe, probe_bytes, sizeof probe_bytes) == 1000;
  const io_counts after = read_io_counts();
  ::close(probe);
  if (!probed || before.calls < 0 || after.bytes - before.bytes - before.own_bytes != 1000 ||
      after.calls - before.calls != 2) {
    GTEST_SKIP() << "/proc/self/io does not count this process's reads exactly here";
  }
  const std::string big_elf_prefix =
      build_elf32(elf32_image_with({signature_section(1000)}, 1 << 20));
  elf32_image late_table = elf32_image_with({data_section(200), signature_section(1000)}, 1 << 20);
  late_table.table_offset = 500000;
  const struct {
    const char* name;
    std::string content;
    long long bytes;
    long long calls;
  } cases[] = {
      {"a small script", "#!/bin/sh\necho small\n", 21, 1},
      {"a small file without a digest", "plain text\n", 11, 1},
      {"a script of exactly 4 KiB", "#!" + std::string(4094, 's'), 4096, 1},
      {"a script of 4 KiB and one byte", "#!" + std::string(4095, 's'), 4097, 2},
      {"a script of 1 MiB", "#!" + std::string((1 << 20) - 2, 's'), 1 << 20, 1 + 8},
      {"1 MiB that is no script", std::string(1 << 20, 't'), 4096, 1},
      {"1 MiB of ELF64",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7) +
           std::string((1 << 20) - 7, 0),
       4096, 1},
      {"1 MiB of ELF32, its table in the first read", big_elf_prefix, 1 << 20, 1 + 8},
      {"1 MiB of ELF32, its table after it", build_elf32(late_table), (1 << 20) + 80, 1 + 8 + 1},
  };
  for (const auto& test_case : cases) {
    const std::string path = dir / "file";
    kelvo::test::write_file(path, test_case.content);
    const io_counts counts = io_of_digest(path);
    EXPECT_EQ(counts.bytes, test_case.bytes) << test_case.name;
    EXPECT_EQ(counts.calls, test_case.calls) << test_case.name;
  }
}

TEST(FileDigest, TooSmallABufferGetsNoDigest) {
  kelvo::test::scratch_dir dir;
  kelvo::test::write_file(dir / "script", "#!/bin/sh\n");
  char hex[kelvo::hex_digest_size];
  std::memset(hex, 'x', sizeof hex);
  EXPECT_EQ(kelvo::hash_file((dir / "script").c_str(), hex, kelvo::hex_digest_size - 1),
            kelvo::hash_file_no_digest);
  EXPECT_EQ(std::string(hex, sizeof hex), std::string(sizeof hex, 'x'));
}

// The messages hash_file writes for each verdict, through say_digest_messages.
TEST(FileDigest, MessagesForEachVerdict) {
  const struct {
    digest_verdict verdict;
    const char* message;
  } cases[] = {
      {digest_verdict::has_digest, ""},
      {digest_verdict::cannot_open, ""},
      {digest_verdict::not_regular, ""},
      {digest_verdict::too_large, ""},
      {digest_verdict::not_script_or_elf32, ""},
      {digest_verdict::elf64, ""},
      {digest_verdict::big_endian_elf32, ""},
      {digest_verdict::elf32_without_sections, ""},
      {digest_verdict::elf32_unusable_sections, ""},
      {digest_verdict::read_error, "error reading\n"},
      {digest_verdict::no_memory, "Malloc failed\n"},
  };
  for (const auto& test_case : cases) {
    std::string said;
    const kelvo::message_sink into_said{
        [](void* context, const char* text, std::size_t length) noexcept {
          static_cast<std::string*>(context)->append(text, length);
        },
        &said};
    kelvo::say_digest_messages(into_said, test_case.verdict);
    EXPECT_EQ(said, test_case.message) << kelvo::digest_verdict_text(test_case.verdict);
  }
}

// Running out of memory for the block costs nothing: the first read's buffer serves, in 4 KiB
// reads, and the digests are those of a block from the heap. A file of one read takes no block.
TEST(FileDigest, WithoutMemoryForTheBlockTheDigestIsTheSame) {
  kelvo::test::scratch_dir dir;
  const struct {
    const char* name;
    std::string content;
    long allocations;
  } cases[] = {
      {"a small script", "#!/bin/sh\n", 0},
      {"a script of several blocks", "#!" + std::string(300000, 'b'), 1},
      {"a window across the first block",
       build_elf32(elf32_image_with({signature_section(134912)}, 300000)), 1},
      {"1638 section headers after the first read",
       [] {
         elf32_image image = elf32_image_with(std::vector<elf32_section>(1637, data_section(200)));
         image.sections.push_back(signature_section(5000));
         image.table_offset = 6000;
         image.file_size = 80000;
         return build_elf32(image);
       }(),
       1},
  };
  for (const auto& test_case : cases) {
    const std::string path = dir / "file";
    kelvo::test::write_file(path, test_case.content);
    const std::optional<std::string> with_memory = digest_of(path);
    ASSERT_TRUE(with_memory.has_value()) << test_case.name;
    const kelvo::test::alloc_fault fault(1);
    kelvo::test::stderr_capture messages;
    EXPECT_EQ(digest_of(path), with_memory) << test_case.name;
    EXPECT_EQ(messages.text(), "") << test_case.name;
    EXPECT_EQ(fault.allocations(), test_case.allocations) << test_case.name;
    EXPECT_EQ(fault.live_blocks(), 0U) << test_case.name;
  }
}

// With `ulimit -s` at 140 KiB the tools hash large files and long section tables.
TEST(FileDigest, ContractHashesWithinASmallStack) {
  const std::vector<std::string> small_stack = {"/usr/bin/prlimit", "--stack=143360"};
  std::vector<std::string> probe = small_stack;
  probe.insert(probe.end(), {KELVO_DIGEST, "--help"});
  const kelvo::test::run_result probed = kelvo::test::run_program(probe);
  if (probed.status != 0) {
    GTEST_SKIP() << "cannot run a program with a 140 KiB stack here (prlimit, or an emulator): "
                 << probed.status << " " << probed.err;
  }
  kelvo::test::scratch_dir dir;
  kelvo::test::write_file(dir / "script", "#!" + std::string(1 << 20, 's'));
  elf32_image image = elf32_image_with(std::vector<elf32_section>(1637, data_section(200)), 300000);
  image.sections.push_back(signature_section(200000));
  image.table_offset = 100000;
  kelvo::test::write_file(dir / "elf", build_elf32(image));
  for (const char* name : {"script", "elf"}) {
    std::vector<std::string> argv = small_stack;
    argv.insert(argv.end(), {KELVO_DIGEST, dir / name});
    const kelvo::test::run_result run = kelvo::test::run_program(argv);
    EXPECT_EQ(run.status, 0) << name << ": " << run.err;
    EXPECT_NE(run.out.find(*digest_of(dir / name)), std::string::npos) << name << ": " << run.out;
  }
}

// Several threads at once, each on its own files, get what one thread gets.
TEST(FileDigest, ThreadsHashAtOnce) {
  kelvo::test::scratch_dir dir;
  std::vector<std::string> paths;
  std::vector<quiet_result> alone;
  int index = 0;
  for (const digest_case& test_case : digest_cases()) {
    paths.push_back(dir / ("case" + std::to_string(index++)));
    kelvo::test::write_file(paths.back(), test_case.content);
    alone.push_back(quiet_digest_of(paths.back()));
  }
  constexpr int thread_count = 8;
  std::vector<int> mismatches(thread_count, 0);
  std::vector<std::thread> threads;
  threads.reserve(thread_count);
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
          const std::size_t at = (i + static_cast<std::size_t>(t) * 7) % paths.size();
          const quiet_result result = quiet_digest_of(paths[at]);
          if (result.verdict != alone[at].verdict || result.digest != alone[at].digest) {
            ++mismatches[static_cast<std::size_t>(t)];
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches, std::vector<int>(thread_count, 0));
}

// A tree to resolve paths in: its own files, and links that lead out of it when they are
// followed as they are.
class InRoot : public testing::Test {
 protected:
  void SetUp() override {
    kelvo::test::write_file(root_ / "usr/bin/tool", "#!/bin/sh\necho inside\n");
    kelvo::test::write_file(root_ / "usr/lib/kelvo-in-root/tool", "#!/bin/sh\necho inside\n");
    kelvo::test::write_file(outside_ / "tool", "#!/bin/sh\necho outside\n");
    kelvo::test::make_dirs(root_ / "bin");
    // Absolute: inside the root it is root/usr/lib/kelvo-in-root/tool, outside it is nothing.
    ASSERT_EQ(::symlink("/usr/lib/kelvo-in-root/tool", (root_ / "bin/absolute").c_str()), 0);
    ASSERT_EQ(::symlink((outside_ / "tool").c_str(), (root_ / "bin/outside").c_str()), 0);
    // Relative, climbing further than any directory is deep.
    std::string up = "..";
    for (int i = 0; i < 40; ++i) {
      up += "/..";
    }
    ASSERT_EQ(::symlink(up.c_str(), (root_ / "bin/up").c_str()), 0);
    // Through a linked directory, relative and absolute, and a loop of links.
    ASSERT_EQ(::symlink("../usr/lib", (root_ / "bin/lib").c_str()), 0);
    ASSERT_EQ(::symlink("/usr/lib", (root_ / "bin/abslib").c_str()), 0);
    ASSERT_EQ(::symlink("loop-b", (root_ / "bin/loop-a").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a", (root_ / "bin/loop-b").c_str()), 0);
    root_fd_ = ::open(root_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_fd_, 0);
  }
  void TearDown() override { ::close(root_fd_); }

  struct root_case {
    std::string path;
    digest_verdict verdict;  // resolved as in a chroot
    bool inside;             // with a digest, the file inside the root
  };
  std::vector<root_case> cases() const {
    std::string climbing = "/";
    for (int i = 0; i < 40; ++i) {
      climbing += "../";
    }
    constexpr digest_verdict has = digest_verdict::has_digest;
    constexpr digest_verdict none = digest_verdict::cannot_open;
    return {
        {"/usr/bin/tool", has, true},
        {"usr/bin/tool", has, true},
        {"/bin/absolute", has, true},
        {climbing + "usr/lib/kelvo-in-root/tool", has, true},
        {"/bin/lib/kelvo-in-root/tool", has, true},
        {"/bin/abslib/kelvo-in-root/../kelvo-in-root/tool", has, true},
        {"/bin/outside", none, false},
        {"/bin/up" + outside_.path() + "/tool", none, false},
        {"/bin/loop-a", none, false},
        {"/usr/bin", digest_verdict::not_regular, false},
        {"/", digest_verdict::not_regular, false},
    };
  }
  // How many of the cases do not give their verdict (and their file's digest).
  // Each path that resolves otherwise than it should, with what it gave; "" when none.
  std::string failures(const char* how) const {
    std::string failed;
    for (const root_case& c : cases()) {
      const quiet_result result = quiet_digest_of(c.path, root_fd_);
      const std::string digest =
          sha1_hex(c.inside ? "#!/bin/sh\necho inside\n" : "#!/bin/sh\necho outside\n");
      if (result.verdict != c.verdict ||
          (c.verdict == digest_verdict::has_digest && result.digest != digest)) {
        failed += c.path + " (" + how + "): " + kelvo::digest_verdict_text(result.verdict) + "; ";
      }
    }
    return failed;
  }

  kelvo::test::scratch_dir root_;
  kelvo::test::scratch_dir outside_;
  int root_fd_ = -1;
};

// ".." and absolute links stay inside the root, with openat2 or, where the kernel or an emulator
// lacks it, by the library's own walk through the components.
TEST_F(InRoot, PathsAndLinksStayInsideTheRoot) {
  EXPECT_EQ(failures("as this host resolves them"), "");
  // Outside a root the same links lead out.
  EXPECT_EQ(quiet_digest_of(root_ / "bin/outside").verdict, digest_verdict::has_digest);
}

// Where openat2 is missing, the walk gives the same results, and the copy of the path that it
// takes is a block whose shortage is the one no_memory verdict.
TEST_F(InRoot, WithoutOpenat2TheWalkGivesTheSame) {
  const std::string found = kelvo::test::check_without_openat2([this] {
    std::string failed = failures("walked");
    const kelvo::test::alloc_fault fault(1);
    if (quiet_digest_of("/usr/bin/tool", root_fd_).verdict != digest_verdict::no_memory) {
      failed += "the walk's block, missing, is not no_memory; ";
    }
    if (fault.live_blocks() != 0) {
      failed += "a block was kept; ";
    }
    return failed;
  });
  if (kelvo::test::check_skipped(found)) {
    GTEST_SKIP() << found;
  }
  EXPECT_EQ(found, "");
}

// Without a buffer the digest is written to standard error as a manifest line.
TEST(PrintDigestLine, HashFileWithoutABufferWritesTheLine) {
  kelvo::test::scratch_dir dir;
  const std::string path = dir / "tool";
  kelvo::test::write_file(path, "#!/bin/sh\necho tool\n");
  const std::string relative = path.substr(1);
  kelvo::test::stderr_capture messages;
  EXPECT_EQ(kelvo::hash_file(path.c_str(), nullptr, 0), kelvo::hash_file_handed_over);
  EXPECT_EQ(messages.text(), "H 40 " + sha1_hex("#!/bin/sh\necho tool\n") + " R " +
                                 std::to_string(relative.size()) + " " + relative + "\n");
}

TEST(DigestToHex, WritesTwoLowercaseDigitsPerByte) {
  const std::uint8_t raw[kelvo::raw_digest_size] = {0x00, 0x01, 0x0a, 0x0f, 0x10, 0x7f, 0x80,
                                                    0x9c, 0xa0, 0xab, 0xcd, 0xef, 0xf0, 0xfe,
                                                    0xff, 0x12, 0x34, 0x56, 0x78, 0x90};
  char hex[kelvo::hex_digest_size];
  std::memset(hex, 'x', sizeof hex);
  kelvo::digest_to_hex(raw, hex);
  EXPECT_EQ(std::string(hex, strnlen(hex, sizeof hex)), "00010a0f107f809ca0abcdeff0feff1234567890");
}

TEST(PrintDigestLine, MakesThePathRelativeByOnePrefixAtMost) {
  kelvo::test::scratch_dir dir;
  kelvo::test::write_file(dir / "usr/bin/tool", "#!");
  const std::uint8_t raw[kelvo::raw_digest_size] = {0xde, 0xad, 0xbe, 0xef, 0x80};
  const std::string hex = "deadbeef80" + std::string(30, '0');
  const std::string absolute = dir / "usr/bin/tool";
  const struct {
    std::string path;
    std::string line;
  } cases[] = {
      {"./usr/bin/tool", "H 40 " + hex + " R 12 usr/bin/tool\n"},
      {"usr/bin/tool", "H 40 " + hex + " R 12 usr/bin/tool\n"},
      {absolute, "H 40 " + hex + " R " + std::to_string(absolute.size() - 1) + " " +
                     absolute.substr(1) + "\n"},
      {"./", "H 40 " + hex + " R 2 ./\n"},
      {".//usr/bin/tool", "H 40 " + hex + " R 13 /usr/bin/tool\n"},
  };
  for (const auto& test_case : cases) {
    const std::string out = dir / "line";
    // In a child, so that the working directory of the tests stays as it is.
    const std::string found = kelvo::test::check_in_child([&] {
      std::FILE* stream = std::fopen(out.c_str(), "w");
      if (stream == nullptr || ::chdir(dir.path().c_str()) != 0) {
        return std::string("cannot open the line's file or enter the directory");
      }
      kelvo::print_digest_line(stream, test_case.path.c_str(), raw);
      return std::string(std::fclose(stream) == 0 ? "" : "the line could not be written");
    });
    EXPECT_EQ(found, "") << test_case.path;
    EXPECT_EQ(kelvo::test::read_file(out), test_case.line) << test_case.path;
  }
}

TEST(PrintDigestLine, APathThatCannotBeExaminedEndsTheProcessBeforeAnyOfTheLine) {
  kelvo::test::scratch_dir dir;
  const std::string out = dir / "line";
  const std::string missing = dir / "missing";
  const std::uint8_t raw[kelvo::raw_digest_size] = {};
  kelvo::test::stderr_capture messages;
  const int status = kelvo::test::run_in_child([&] {
    std::FILE* stream = std::fopen(out.c_str(), "w");
    if (stream == nullptr) {
      return 2;
    }
    kelvo::print_digest_line(stream, missing.c_str(), raw);
    return 0;
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(messages.text(), "Cannot stat a file " + missing + "\n");
  EXPECT_EQ(kelvo::test::read_file(out), "");
}

}  // namespace

namespace kelvo {
namespace {

using test::make_reads_fail;

// An ELF32 file with a section table and a signature section: its digest takes two blocks.
std::string signed_elf() { return test::signed_elf32(); }

// ---- Faults from outside: running out of memory, and a file that fails to read while it is
// being hashed

TEST(OutOfMemory, FileDigestKeepsItsDigestWithoutABlock) {
  const test::scratch_dir dir;
  const std::string elf = dir / "elf";
  const std::string script = dir / "script";
  test::write_file(elf, signed_elf());
  test::write_file(script, "#!/bin/sh\n");
  const std::size_t descriptors = test::open_descriptor_count();
  char expected[hex_digest_size];
  ASSERT_EQ(hash_file(elf.c_str(), expected, hex_digest_size), hash_file_handed_over);

  // The one block, for reading past the first 4 KiB: without it the reads are smaller.
  {
    const test::alloc_fault fault(1);
    test::stderr_capture err;
    char digest[hex_digest_size];
    EXPECT_EQ(hash_file(elf.c_str(), digest, hex_digest_size), hash_file_handed_over);
    EXPECT_STREQ(digest, expected);
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(fault.fired());
    EXPECT_EQ(fault.live_blocks(), 0U);
  }
  EXPECT_EQ(test::open_descriptor_count(), descriptors) << "a file was left open";

  const test::alloc_fault none;
  char digest[hex_digest_size];
  EXPECT_EQ(hash_file(elf.c_str(), digest, hex_digest_size), hash_file_handed_over);
  EXPECT_EQ(none.allocations(), 1);
  // A script of one read takes no block at all.
  EXPECT_EQ(hash_file(script.c_str(), digest, hex_digest_size), hash_file_handed_over);
  EXPECT_EQ(none.allocations(), 1);
}

TEST(ReadError, FileDigestWritesErrorReadingAndHasNoDigest) {
  if (!test::failing_memory_read_unavailable_reason().empty()) {
    GTEST_SKIP() << test::failing_memory_read_unavailable_reason();
  }
  const test::scratch_dir dir;
  const std::string path = dir / "elf";
  test::write_file(path, signed_elf());
  const std::size_t descriptors = test::open_descriptor_count();
  test::alloc_fault fault;
  // The block is taken after the first 4 KiB have been read: from then on the file fails, so
  // the hashing pass meets the error.
  fault.on_allocation(1, [&path] { make_reads_fail(path); });
  {
    test::stderr_capture err;
    char digest[hex_digest_size];
    EXPECT_EQ(hash_file(path.c_str(), digest, hex_digest_size), hash_file_no_digest);
    EXPECT_EQ(err.text(), "error reading\n");
  }
  EXPECT_EQ(fault.live_blocks(), 0U);
  EXPECT_EQ(test::open_descriptor_count(), descriptors);
}

// A program header table past the first read is read on its own; when that one read fails, the
// file's digest is a read error: the window cannot be checked, and the file's bytes cannot be
// trusted to be what the rest of its reads give.
TEST(ReadError, FileDigestOfAProgramHeaderTableThatFailsToReadIsAReadError) {
  const test::scratch_dir dir;
  const std::string path = dir / "elf";
  test::elf32_image image = test::elf32_image_with({test::signature_section(1000)}, 16384);
  image.segments.assign(3, test::data_segment(12288, 100));
  image.segment_table_offset = 5000;
  test::write_file(path, test::build_elf32(image));
  std::uint8_t raw[raw_digest_size];
  ASSERT_EQ(digest_file_quiet(-1, path.c_str(), raw), digest_verdict::has_digest);
  constexpr std::uint32_t table_size = 3 * test::elf32_program_header_size;
  const std::string found = test::check_with_positional_reads_failing(table_size, [&path] {
    std::string failed;
    std::uint8_t digest[raw_digest_size];
    const digest_verdict verdict = digest_file_quiet(-1, path.c_str(), digest);
    if (verdict != digest_verdict::read_error) {
      failed += std::string("digest_file_quiet gave ") + digest_verdict_text(verdict) + "; ";
    }
    test::stderr_capture err;
    char hex[hex_digest_size];
    if (hash_file(path.c_str(), hex, hex_digest_size) != hash_file_no_digest) {
      failed += "hash_file handed over a digest; ";
    }
    if (err.text() != "error reading\n") {
      failed += "hash_file said \"" + err.text() + "\"; ";
    }
    return failed;
  });
  if (test::check_skipped(found)) {
    GTEST_SKIP() << found;
  }
  EXPECT_EQ(found, "");
}

}  // namespace
}  // namespace kelvo
