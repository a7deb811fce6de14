// SPDX-License-Identifier: GPL-2.0-or-later
// Reading a big file ahead of its hashing, on a second thread: the same digest as reading in
// turn, whatever the file's size against the blocks and wherever its signature window lies; in
// turn when no thread can be had; a read error said as such; a file that shrinks meanwhile
// hashed as far as it was read; and no thread for a file of 1 MiB or less.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "digest/file_digest.h"
#include "digest/sha1.h"
#include "report/package_report.h"
#include "tests/support/elf32_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace kelvo {
namespace {

std::string hex_of(const std::uint8_t* raw) {
  char hex[hex_digest_size];
  digest_to_hex(raw, hex);
  return hex;
}

std::string sha1_hex(const std::string& data) {
  sha1_ctx ctx;
  sha1_init(ctx);
  sha1_update(ctx, data.data(), static_cast<std::uint32_t>(data.size()));
  sha1_final(ctx);
  return hex_of(ctx.buffer);
}

// small_thread_starter, counting the threads asked for; with refuse, none is had.
struct counting_threads {
  thread_starter starter{start, join, small_thread_starter().storage_size};
  static inline std::atomic<int> started{0};
  static inline bool refuse = false;
  static bool start(void* storage, void (*run)(void*), void* context) noexcept {
    ++started;
    return !refuse && small_thread_starter().start(storage, run, context);
  }
  static void join(void* storage) noexcept { small_thread_starter().join(storage); }
};

std::optional<std::string> digest_of(const std::string& path, const thread_starter* ahead) {
  std::uint8_t raw[raw_digest_size];
  if (digest_file_quiet(-1, path.c_str(), raw, ahead) != digest_verdict::has_digest) {
    return std::nullopt;
  }
  return hex_of(raw);
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::minstd_rand random(7);
  for (char& byte : bytes) {
    byte = static_cast<char>(random());
  }
  bytes[0] = '#';
  bytes[1] = '!';
  return bytes;
}

constexpr std::size_t mib = std::size_t{1} << 20;
constexpr std::size_t block = std::size_t{256} * 1024;  // the read-ahead's block

TEST(ReadAhead, GivesTheDigestThatReadingInTurnGives) {
  const test::scratch_dir dir;
  // Sizes about the threshold and the blocks: after the first read of 4 KiB, whole blocks, a
  // block and a byte, a block less a byte, and several rounds of the ring of four.
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::size_t size : {mib + 1, 4096 + 4 * block, 4096 + 4 * block + 1,
                                 4096 + 5 * block - 1, 5 * mib + 7, 9 * mib}) {
    files.emplace_back("script of " + std::to_string(size) + " bytes", pattern(size));
  }
  // An ELF32 file whose signature window lies across a boundary of the blocks, far past the
  // threshold: its bytes are hashed as zeros however they were read.
  test::elf32_image image =
      test::elf32_image_with({test::signature_section(4096 + 9 * block - 100)}, 4 * mib);
  files.emplace_back("ELF32 file with a window across two blocks", test::build_elf32(image));
  counting_threads threads;
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    test::write_file(dir / "file", content);
    counting_threads::started = 0;
    const std::optional<std::string> ahead = digest_of(dir / "file", &threads.starter);
    EXPECT_EQ(counting_threads::started.load(), 1) << "no thread read ahead";
    const std::optional<std::string> in_turn = digest_of(dir / "file", nullptr);
    ASSERT_TRUE(in_turn.has_value());
    EXPECT_EQ(ahead, in_turn);
    if (content[0] == '#') {
      EXPECT_EQ(ahead, sha1_hex(content));
    } else {
      std::string zeroed = content;
      std::memset(zeroed.data() + 4096 + 9 * block - 100, 0, test::elf_signature_size);
      EXPECT_EQ(ahead, sha1_hex(zeroed));
    }
  }
}

TEST(ReadAhead, ContractSmallFilesAndNoThreadAreReadInTurn) {
  const test::scratch_dir dir;
  counting_threads threads;
  test::write_file(dir / "small", pattern(mib));
  counting_threads::started = 0;
  EXPECT_EQ(digest_of(dir / "small", &threads.starter), sha1_hex(pattern(mib)));
  EXPECT_EQ(counting_threads::started.load(), 0) << "a thread for a file of 1 MiB";

  const std::string big = pattern(3 * mib);
  test::write_file(dir / "big", big);
  counting_threads::refuse = true;
  counting_threads::started = 0;
  EXPECT_EQ(digest_of(dir / "big", &threads.starter), sha1_hex(big));
  EXPECT_EQ(counting_threads::started.load(), 1);
  counting_threads::refuse = false;
}

// A disk that fails in the middle of the file: a read error, never a digest of what came before,
// and the reading thread ends with it (the test's time limit would end a wait for ever).
TEST(ReadAhead, AReadErrorIsSaidAsSuch) {
  const test::scratch_dir dir;
  test::write_file(dir / "big", pattern(3 * mib));
  const std::string found = test::check_with_reads_failing(block, [&] {
    const test::time_limit limit(20);
    std::uint8_t raw[raw_digest_size];
    const digest_verdict verdict =
        digest_file_quiet(-1, (dir / "big").c_str(), raw, &small_thread_starter());
    return verdict == digest_verdict::read_error
               ? std::string()
               : std::string("the verdict is ") + digest_verdict_text(verdict);
  });
  if (test::check_skipped(found)) {
    GTEST_SKIP() << found.substr(6);
  }
  EXPECT_EQ(found, "");
}

// The digests of every prefix of content that ends on a page, from the given length on.
std::set<std::string> prefix_digests(const std::string& content, std::size_t from) {
  std::set<std::string> digests;
  sha1_ctx ctx;
  sha1_init(ctx);
  for (std::size_t at = 0; at < content.size(); at += 4096) {
    if (at >= from) {
      sha1_ctx copy = ctx;
      sha1_final(copy);
      digests.insert(hex_of(copy.buffer));
    }
    sha1_update(ctx, content.data() + at, 4096);
  }
  sha1_final(ctx);
  digests.insert(hex_of(ctx.buffer));
  return digests;
}

// Another process cuts the file short while it is hashed: the digest is that of the bytes that
// were read, a prefix of the file, never a mix of blocks or a crash, and each round ends (a
// hasher or reader that missed the short block would wait for the other for ever: the time
// limit fails it in seconds).
TEST(ReadAhead, AFileThatShrinksIsHashedAsFarAsItWasRead) {
  const test::scratch_dir dir;
  const std::string content = pattern(16 * mib);
  const std::set<std::string> prefixes = prefix_digests(content, 2 * mib);
  const std::string path = dir / "shrinking";
  std::minstd_rand random(11);
  std::set<std::string> seen;
  for (int round = 0; round < 16; ++round) {
    test::write_file(path, content);
    const auto delay = std::chrono::microseconds(random() % 8000);
    const test::time_limit limit(10);
    std::thread cutter([&] {
      std::this_thread::sleep_for(delay);
      ::truncate(path.c_str(), 2 * mib);
    });
    const std::optional<std::string> digest = digest_of(path, &small_thread_starter());
    cutter.join();
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(prefixes.count(*digest), 1U) << "round " << round << ": not a prefix's digest";
    seen.insert(*digest);
  }
  RecordProperty("different_lengths_hashed", static_cast<int>(seen.size()));
}

// small_thread_starter, running a change of the file being hashed first: at that moment its
// status has been taken and its first block read, and the rest is still to be read.
struct changing_threads {
  thread_starter starter{start, join, small_thread_starter().storage_size};
  static inline std::function<void()> change;
  static bool start(void* storage, void (*run)(void*), void* context) noexcept {
    change();
    return small_thread_starter().start(storage, run, context);
  }
  static void join(void* storage) noexcept { small_thread_starter().join(storage); }
};

void append_to(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// The same bytes written again behind the read position, in place: the size stays, the times
// move (set a second on, so that a clock's coarse steps cannot hide it).
void rewrite_start_of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat before {};
  ASSERT_EQ(::fstat(fd, &before), 0);
  ASSERT_EQ(::pwrite(fd, "#!", 2, 0), 2);
  const timespec times[2] = {before.st_atim, {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

TEST(ReadAhead, AFileWrittenToWhileReadIsSaidToHaveChanged) {
  const test::scratch_dir dir;
  const std::string path = dir / "file";
  const std::string content = pattern(3 * mib);
  const struct {
    const char* what;
    std::function<void()> change;
    bool changed;
  } cases[] = {
      {"left alone", [] {}, false},
      {"appended to", [&] { append_to(path, "# more\n"); }, true},
      {"rewritten behind the read position", [&] { rewrite_start_of(path); }, true},
  };
  changing_threads threads;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    test::write_file(path, content);
    changing_threads::change = each.change;
    std::uint8_t raw[raw_digest_size];
    bool changed = !each.changed;
    EXPECT_EQ(digest_file_quiet(-1, path.c_str(), raw, &threads.starter, &changed),
              digest_verdict::has_digest);
    EXPECT_EQ(changed, each.changed);
    // Without the second look, the digest of the bytes read, as before.
    EXPECT_EQ(hex_of(raw), sha1_hex(content));
  }
}

// A check that reads a file while it is appended to says so, and counts it as changed.
TEST(ReadAhead, ACheckSaysWhatChangedWhileItWasRead) {
  const test::scratch_dir dir;
  const std::string admin = dir / "admin";
  const std::string file = dir / "file";
  const std::string content = pattern(3 * mib);
  test::write_file(file, content);
  test::write_file(admin + "/info/foo.digsigsums", "H 40 " + sha1_hex(content) + " R " +
                                                       std::to_string(file.size() - 1) + " " +
                                                       file.substr(1) + "\n");
  test::write_file(admin + "/info/foo.list", file + "\n");  // the file is the package's own
  test::write_file(admin + "/diversions", "");
  struct heard {
    std::vector<verify_result> results;
    package_outcome outcome;
  } heard;
  const package_listener listener{
      nullptr, nullptr,
      [](void* context, std::size_t, const char*, bool, verify_result result, file_reason, int) {
        static_cast<struct heard*>(context)->results.push_back(result);
      },
      [](void* context, std::size_t, const package_outcome& outcome) {
        static_cast<struct heard*>(context)->outcome = outcome;
      },
      &heard};
  changing_threads threads;
  changing_threads::change = [&] { append_to(file, "# more\n"); };
  const package_to_report foo{"foo", ""};
  package_run run;
  run.where = dpkg_location{admin.c_str(), ""};
  run.verify = true;
  run.read_ahead = &threads.starter;
  report_packages(&foo, 1, run, request_target{nullptr, nullptr}, listener, standard_error());
  EXPECT_EQ(heard.results, std::vector<verify_result>{verify_result::changed_while_read});
  EXPECT_EQ(heard.outcome.changed, 1U);
  EXPECT_EQ(heard.outcome.verified, 1U);
}

}  // namespace
}  // namespace kelvo
