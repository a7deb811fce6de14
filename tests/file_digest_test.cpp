// The file digest: which files have one, the signature window of ELF32 files, the limits, the
// messages, and the manifest line.
#include "digest/file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ownership.h"
#include "tests/support/elf32_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using kelvo::test::build_elf32;
using kelvo::test::elf32_image;
using kelvo::test::elf32_section;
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

elf32_image image_with(std::vector<elf32_section> sections, std::size_t file_size = 8192) {
  elf32_image image;
  image.sections = std::move(sections);
  image.file_size = file_size;
  return image;
}

elf32_section other_section(std::uint32_t offset) {
  elf32_section section;
  section.type = 1;  // program data
  section.offset = offset;
  section.size = 100;
  return section;
}

struct digest_case {
  const char* name;
  std::string content;
  std::optional<std::string> expected;  // none: no digest
};

std::vector<digest_case> digest_cases() {
  std::vector<digest_case> cases;
  const auto whole = [&cases](const char* name, const std::string& content) {
    cases.push_back({name, content, sha1_hex(content)});
  };
  const auto windowed = [&cases](const char* name, const std::string& content, std::size_t start) {
    cases.push_back({name, content, sha1_hex_with_zeros(content, start, 512)});
  };
  const auto none = [&cases](const char* name, std::string content) {
    cases.push_back({name, std::move(content), std::nullopt});
  };
  const auto elf = [](const elf32_image& image) { return build_elf32(image); };
  const auto sig = [](std::uint32_t offset, std::uint32_t size = 512) {
    return signature_section(offset, size);
  };

  whole("the two bytes #! alone", "#!");
  whole("a script over several reads", "#!/bin/sh\n" + std::string(9000, 'e'));
  none("an empty file", "");
  none("one byte", "#");
  none("51 bytes that are no script", std::string(51, 'x'));
  none("a space before #!", " #!/bin/sh\n" + std::string(100, 'x'));
  none("a byte-order mark before #!", "\xef\xbb\xbf#!/bin/sh\n" + std::string(100, 'x'));

  whole("ELF32 without a signature section", elf(image_with({other_section(200)})));
  whole("ELF32 with no section headers", elf(image_with({})));
  whole("ELF32 of its 52-byte header alone", elf(image_with({}, 52)));
  windowed("a window at 1000", elf(image_with({other_section(200), sig(1000)})), 1000);
  windowed("a window across the first read", elf(image_with({sig(4000)})), 4000);
  windowed("a window past the end of the file", elf(image_with({sig(1000)}, 1200)), 1000);
  whole("a window at the end of the file", elf(image_with({sig(8192)})));
  whole("a window after the end of the file", elf(image_with({sig(20000)})));
  windowed("the signature section at index 0", elf(image_with({sig(1000), other_section(200)})),
           1000);
  windowed("only the first signature section counts",
           elf(image_with({sig(2000), sig(3000), sig(3000, 511)})), 2000);
  whole("a signature section of 511 bytes", elf(image_with({sig(1000, 511)})));
  whole("a signature section of 513 bytes", elf(image_with({sig(1000, 513)})));
  whole("a signature section at offset 0", elf(image_with({sig(0)})));
  whole("a signature section at offset 2^31", elf(image_with({sig(0x80000000U)})));
  whole("a signature section at offset 2^32 - 1", elf(image_with({sig(0xffffffffU)})));
  whole("an unusable first signature section hides a later one",
        elf(image_with({sig(1000, 511), sig(2000)})));

  std::vector<elf32_section> widest(1637, other_section(200));
  widest.push_back(sig(66000));
  windowed("1638 section headers", elf(image_with(widest, 70000)), 66000);
  widest.push_back(sig(67000));
  none("1639 section headers", elf(image_with(widest, 70000)));

  none("51 bytes of an ELF32 header", elf(image_with({})).substr(0, 51));
  std::string not_elf = elf(image_with({sig(1000)}));
  not_elf[3] = 'G';
  none("a wrong magic", not_elf);
  elf32_image at_zero = image_with({sig(1000)});
  at_zero.table_offset = 0;
  none("e_shoff 0", elf(at_zero));
  for (const std::uint16_t size : {0, 32, 64}) {
    elf32_image odd = image_with({sig(1000)});
    odd.section_header_size = size;
    none("e_shentsize other than 40", elf(odd));
  }
  elf32_image beyond = image_with({sig(1000)});
  beyond.table_offset = 100000;
  beyond.write_table = false;
  none("e_shoff past the end of the file", elf(beyond));
  beyond.sections.clear();
  whole("e_shoff past the end of the file with no section headers", elf(beyond));
  beyond.table_offset = 0x80000000U;
  none("e_shoff of 2^31", elf(beyond));
  elf32_image short_table = image_with({other_section(200), sig(1000)}, 132);
  short_table.section_count = 3;
  none("a section table shorter than e_shnum entries", elf(short_table));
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
    EXPECT_EQ(messages.text(), "") << test_case.name;
  }
  EXPECT_EQ(kelvo::test::open_descriptor_count(), descriptors_before) << "a stream was left open";
}

TEST(FileDigest, PathsThatAreNoFileOrNo32BitElfHaveNoDigest) {
  kelvo::test::scratch_dir dir;
  for (const std::string& path : {dir.path(), dir / "missing", std::string("/proc/self/exe")}) {
    kelvo::test::stderr_capture messages;
    EXPECT_EQ(digest_of(path), std::nullopt) << path;
    EXPECT_EQ(messages.text(), "") << path;
  }
}

TEST(FileDigest, OnlyTheSignatureBytesAreLeftOutOfTheDigest) {
  kelvo::test::scratch_dir dir;
  const std::string original =
      build_elf32(image_with({other_section(200), signature_section(1000)}));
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

// A program from this machine's own 32-bit toolchain, signed by the builder: readelf sees the
// section where the builder says it is, and the digest leaves exactly its bytes out.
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
      signed_program, ".sig", kelvo::test::elf_signature_type, signature);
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
}

// A file of 2^31 bytes or more is refused before it is read: sparse files make that quick.
TEST(FileDigest, FilesOfTwoGibibytesOrMoreHaveNoDigest) {
  kelvo::test::scratch_dir dir;
  const std::string elf = build_elf32(image_with({signature_section(1000)}));
  for (const std::string& start : {std::string("#!/bin/sh\n"), elf}) {
    for (const off_t size : {off_t{1} << 31, (off_t{1} << 31) + 4096, off_t{1} << 32}) {
      const std::string path = dir / "sparse";
      kelvo::test::write_file(path, start);
      ASSERT_EQ(::truncate(path.c_str(), size), 0) << std::strerror(errno);
      kelvo::test::stderr_capture messages;
      EXPECT_EQ(digest_of(path), std::nullopt) << size << " bytes";
      EXPECT_EQ(messages.text(), "");
    }
  }
}

// A FIFO cannot be set back to its start: the failing seek of each pass is reported.
TEST(FileDigest, StreamsThatCannotSeekAreReported) {
  kelvo::test::scratch_dir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const struct {
    std::string content;
    std::string message;
  } cases[] = {
      {std::string("\x7f"
                   "ELF",
                   4) +
           std::string(60, '\0'),
       "Unable to seek " + fifo + "\n"},
      {"#!/bin/sh\n", "cannot seek\n"},
  };
  for (const auto& test_case : cases) {
    // Held open for writing, with the content already in it, the FIFO reads like a short file.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    ASSERT_EQ(::write(writer, test_case.content.data(), test_case.content.size()),
              static_cast<ssize_t>(test_case.content.size()));
    kelvo::test::stderr_capture messages;
    EXPECT_EQ(digest_of(fifo), std::nullopt);
    EXPECT_EQ(messages.text(), test_case.message);
    ::close(writer);
  }
}

// A FIFO that nobody writes (a package may ship one where a file is listed) must not stall the
// report: it is opened without waiting and has no digest.
TEST(FileDigest, FifoWithoutAWriterDoesNotBlock) {
  kelvo::test::scratch_dir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const int status = kelvo::test::run_in_child([&fifo] {
    ::alarm(10);
    const kelvo::test::stderr_capture messages;
    return digest_of(fifo) == std::nullopt ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST(FileDigest, TooSmallABufferGetsNoDigest) {
  kelvo::test::scratch_dir dir;
  kelvo::test::write_file(dir / "script", "#!/bin/sh\n");
  char hex[kelvo::hex_digest_size];
  std::memset(hex, 'x', sizeof hex);
  EXPECT_EQ(kelvo::hash_file((dir / "script").c_str(), hex, kelvo::hex_digest_size - 1), -1);
  EXPECT_EQ(std::string(hex, sizeof hex), std::string(sizeof hex, 'x'));
}

kelvo::file_hash_ctx context_with_window(std::int32_t start, std::uint32_t length) {
  kelvo::file_hash_ctx ctx{};
  ctx.has_window = 1;
  ctx.window_start = start;
  ctx.window_len = length;
  return ctx;
}

TEST(HashStream, HashesFromTheStartAndZeroesAWindowInEveryReadItReaches) {
  kelvo::test::scratch_dir dir;
  std::string content(12000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>(kelvo::test::elf32_fill_byte(i));
  }
  kelvo::test::write_file(dir / "data", content);
  const kelvo::file_stream file(std::fopen((dir / "data").c_str(), "r"));
  ASSERT_NE(file.get(), nullptr);
  ASSERT_EQ(std::fseek(file.get(), 5000, SEEK_SET), 0);
  kelvo::file_hash_ctx ctx = context_with_window(4000, 5000);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(kelvo::hash_stream(file.get(), ctx)) << "pass " << pass;
    char hex[kelvo::hex_digest_size];
    kelvo::digest_to_hex(ctx.sha1.buffer, hex);
    EXPECT_EQ(hex, sha1_hex_with_zeros(content, 4000, 5000)) << "pass " << pass;
    EXPECT_EQ(std::ftell(file.get()), 12000);
  }
  EXPECT_EQ(ctx.window_start, 4000);
  EXPECT_EQ(ctx.window_len, 5000U);
}

TEST(HashStream, ReportsStreamsThatCannotSeekOrRead) {
  kelvo::test::scratch_dir dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[1]);
  const struct {
    const char* name;
    std::FILE* stream;
    const char* message;
  } cases[] = {
      {"a pipe", ::fdopen(pipe_fds[0], "r"), "cannot seek\n"},
      {"a directory", std::fopen(dir.path().c_str(), "r"), "error reading\n"},
  };
  for (const auto& test_case : cases) {
    ASSERT_NE(test_case.stream, nullptr) << test_case.name;
    const kelvo::file_stream owner(test_case.stream);
    kelvo::file_hash_ctx ctx = context_with_window(0, 0);
    ctx.has_window = 0;
    kelvo::test::stderr_capture messages;
    EXPECT_FALSE(kelvo::hash_stream(test_case.stream, ctx)) << test_case.name;
    EXPECT_EQ(messages.text(), test_case.message) << test_case.name;
  }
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

// Without a buffer the digest is written to standard error as a manifest line.
TEST(PrintDigestLine, HashFileWithoutABufferWritesTheLine) {
  kelvo::test::scratch_dir dir;
  const std::string path = dir / "tool";
  kelvo::test::write_file(path, "#!/bin/sh\necho tool\n");
  const std::string relative = path.substr(1);
  kelvo::test::stderr_capture messages;
  EXPECT_EQ(kelvo::hash_file(path.c_str(), nullptr, 0), 0);
  EXPECT_EQ(messages.text(), "H 40 " + sha1_hex("#!/bin/sh\necho tool\n") + " R " +
                                 std::to_string(relative.size()) + " " + relative + "\n");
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
    const int status = kelvo::test::run_in_child([&] {
      std::FILE* stream = std::fopen(out.c_str(), "w");
      if (stream == nullptr || ::chdir(dir.path().c_str()) != 0) {
        return 2;
      }
      kelvo::print_digest_line(stream, test_case.path.c_str(), raw);
      return std::fclose(stream) == 0 ? 0 : 3;
    });
    EXPECT_EQ(status, 0) << test_case.path;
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
