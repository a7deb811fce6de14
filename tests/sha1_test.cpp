// SPDX-License-Identifier: GPL-2.0-or-later
// SHA-1 on every compression engine the processor has: the FIPS 180 examples, the NIST CAVP
// vectors (tests/data, see its README), every way of cutting a message; the engines' detection
// against /proc/cpuinfo, the choice through KELVO_SHA1_ENGINE, and the context's bookkeeping.
#include "digest/sha1.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/process.h"

// Test names and messages show an engine by its name.
namespace kelvo {
void PrintTo(const sha1_engine& engine, std::ostream* out);
void PrintTo(const sha1_engine& engine, std::ostream* out) { *out << engine.name; }
}  // namespace kelvo

namespace {

using kelvo::sha1_compress_fn;
using kelvo::sha1_ctx;
using kelvo::sha1_engine;

std::string hex_of(const std::uint8_t* bytes, std::size_t size) {
  std::string hex;
  char pair[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    hex += pair;
  }
  return hex;
}

std::string bytes_of_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Feeds message in pieces of the given sizes, cycling through them; a size of 0 is an empty
// piece. No sizes: the message in one piece.
std::string digest_in_pieces(sha1_compress_fn compress, std::string_view message,
                             const std::vector<std::size_t>& sizes = {}) {
  sha1_ctx ctx;
  kelvo::sha1_init(ctx);
  if (sizes.empty()) {
    kelvo::sha1_update_with(ctx, message.data(), static_cast<std::uint32_t>(message.size()),
                            compress);
  }
  for (std::size_t at = 0, turn = 0; !sizes.empty() && at < message.size(); ++turn) {
    const std::size_t size = std::min(sizes[turn % sizes.size()], message.size() - at);
    kelvo::sha1_update_with(ctx, message.data() + at, static_cast<std::uint32_t>(size), compress);
    at += size;
  }
  kelvo::sha1_final_with(ctx, compress);
  return hex_of(ctx.buffer, 20);
}

std::string patterned_message(std::size_t size) {
  std::string message(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    message[i] = static_cast<char>((i * 37 + i / 97) & 0xff);
  }
  return message;
}

// The digest that sha1sum, an independent implementation, gives for message.
std::string sha1sum_digest(const std::string& message) {
  const kelvo::test::run_result run = kelvo::test::run_program({"/usr/bin/sha1sum"}, {}, message);
  return run.status == 0 ? run.out.substr(0, 40) : "sha1sum failed: " + run.err;
}

std::string read_data_file(const std::string& name) {
  std::ifstream in(std::string(KELVO_SOURCE_DIR) + "/tests/data/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "Name = value" lines of a CAVP response file, in order; the files end lines with CRLF.
std::vector<std::pair<std::string, std::string>> cavp_fields(const std::string& name) {
  std::vector<std::pair<std::string, std::string>> fields;
  const std::string text = read_data_file(name);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end;
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const std::size_t equals = line.find(" = ");
    if (!line.empty() && line[0] != '#' && line[0] != '[' && equals != std::string::npos) {
      fields.emplace_back(line.substr(0, equals), line.substr(equals + 3));
    }
  }
  return fields;
}

class Sha1 : public testing::TestWithParam<sha1_engine> {
 protected:
  void SetUp() override {
    if (!GetParam().cpu_has()) {
      GTEST_SKIP() << "this processor cannot run the " << GetParam().name << " engine, which needs "
                   << GetParam().needs;
    }
  }
  sha1_compress_fn compress() const { return GetParam().compress; }
};

TEST_P(Sha1, Fips180Examples) {
  const struct {
    std::string message;
    const char* digest;
  } examples[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const auto& example : examples) {
    EXPECT_EQ(digest_in_pieces(compress(), example.message), example.digest)
        << example.message.size() << " bytes";
  }
}

TEST_P(Sha1, CavpShortAndLongMessages) {
  for (const char* file : {"SHA1ShortMsg.rsp", "SHA1LongMsg.rsp"}) {
    const auto fields = cavp_fields(file);
    int checked = 0;
    for (std::size_t i = 0; i + 2 < fields.size(); ++i) {
      if (fields[i].first != "Len") {
        continue;
      }
      ASSERT_EQ(fields[i + 1].first, "Msg");
      ASSERT_EQ(fields[i + 2].first, "MD");
      const std::size_t size = std::stoul(fields[i].second) / 8;
      const std::string message = bytes_of_hex(fields[i + 1].second).substr(0, size);
      ASSERT_EQ(message.size(), size);
      EXPECT_EQ(digest_in_pieces(compress(), message), fields[i + 2].second)
          << file << ", Len = " << fields[i].second;
      ++checked;
    }
    EXPECT_EQ(checked, 64 + (std::strcmp(file, "SHA1ShortMsg.rsp") == 0 ? 1 : 0)) << file;
  }
}

// The Monte Carlo test: each checkpoint is the last of 1000 chained digests of the three before.
TEST_P(Sha1, CavpMonteCarlo) {
  const auto fields = cavp_fields("SHA1Monte.rsp");
  ASSERT_FALSE(fields.empty());
  ASSERT_EQ(fields[0].first, "Seed");
  std::string seed = bytes_of_hex(fields[0].second);
  int checkpoints = 0;
  for (std::size_t i = 1; i + 1 < fields.size(); i += 2) {
    ASSERT_EQ(fields[i + 1].first, "MD");
    // The three digests before, oldest first, as one 60-byte message; raw bytes, since the
    // 100,000 digests make this the longest test and it also runs under emulators.
    std::uint8_t previous[60];
    for (std::size_t j = 0; j < 3; ++j) {
      std::memcpy(previous + 20 * j, seed.data(), 20);
    }
    for (int round = 3; round < 1003; ++round) {
      sha1_ctx ctx;
      kelvo::sha1_init(ctx);
      kelvo::sha1_update_with(ctx, previous, sizeof previous, compress());
      kelvo::sha1_final_with(ctx, compress());
      std::memmove(previous, previous + 20, 40);
      std::memcpy(previous + 40, ctx.buffer, 20);
    }
    seed.assign(reinterpret_cast<const char*>(previous + 40), 20);
    ASSERT_EQ(hex_of(reinterpret_cast<const std::uint8_t*>(seed.data()), 20), fields[i + 1].second)
        << "COUNT = " << fields[i].second;
    ++checkpoints;
  }
  EXPECT_EQ(checkpoints, 100);
}

// Lengths at the padding's edges and around whole blocks and reads, each in every cutting.
TEST_P(Sha1, EveryCuttingOfEveryLengthGivesTheDigestOfTheWhole) {
  const std::vector<std::vector<std::size_t>> cuttings = {
      {1},                  // byte by byte
      {64},                 // whole blocks
      {4096},               // the reads of the file digest, with a shorter last one
      {0, 1, 0, 0, 63, 0},  // empty pieces between
      {10, 54, 0, 128, 7},  // a piece that fills the buffer exactly, then whole blocks
      {63, 65, 3, 200, 1},  // pieces that complete a block and go on with whole ones
  };
  for (const std::size_t size : {55, 56, 63, 64, 65, 119, 120, 4095, 4096, 4097, 10000}) {
    const std::string message = patterned_message(size);
    const std::string expected = sha1sum_digest(message);
    EXPECT_EQ(digest_in_pieces(compress(), message), expected) << size << " bytes whole";
    for (const auto& cutting : cuttings) {
      EXPECT_EQ(digest_in_pieces(compress(), message, cutting), expected)
          << size << " bytes in pieces starting " << cutting[0] << ", " << cutting[1];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachEngine, Sha1, testing::ValuesIn(kelvo::sha1_engines()),
                         [](const testing::TestParamInfo<sha1_engine>& info) {
                           return std::string(info.param.name);
                         });

// What the compression was asked to do, so that the tests can see how the engine drives it.
struct compress_call {
  const std::uint8_t* blocks;
  std::size_t count;
  std::string first_block;
};
std::vector<compress_call> recorded_calls;

void recording_compress(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
  recorded_calls.push_back({blocks, count, std::string(reinterpret_cast<const char*>(blocks), 64)});
  kelvo::sha1_engines()[0].compress(state, blocks, count);
}

TEST(Sha1Engine, ContractWholeBlocksGoStraightFromTheCallersDataInOneRun) {
  const std::string message = patterned_message(10 + 54 + 64 * 5 + 7);
  sha1_ctx ctx;
  kelvo::sha1_init(ctx);
  recorded_calls.clear();
  kelvo::sha1_update_with(ctx, message.data(), 10, recording_compress);
  EXPECT_TRUE(recorded_calls.empty());
  EXPECT_EQ(ctx.used, 10);

  // 54 bytes complete the pending block through the buffer; the next five come as one run
  // straight from the message; the last 7 wait in the buffer.
  kelvo::sha1_update_with(ctx, message.data() + 10, 54 + 64 * 5 + 7, recording_compress);
  ASSERT_EQ(recorded_calls.size(), 2U);
  EXPECT_EQ(recorded_calls[0].blocks, ctx.buffer);
  EXPECT_EQ(recorded_calls[0].count, 1U);
  EXPECT_EQ(recorded_calls[1].blocks, reinterpret_cast<const std::uint8_t*>(message.data()) + 64);
  EXPECT_EQ(recorded_calls[1].count, 5U);
  EXPECT_EQ(ctx.blocks, 6U);
  EXPECT_EQ(ctx.used, 7);
  EXPECT_EQ(std::memcmp(ctx.buffer, message.data() + std::size_t{64} * 6, 7), 0);
}

TEST(Sha1Engine, APieceThatFillsTheBufferLeavesNothingPending) {
  const std::string message = patterned_message(64);
  sha1_ctx ctx;
  kelvo::sha1_init(ctx);
  kelvo::sha1_update(ctx, message.data(), 20);
  kelvo::sha1_update(ctx, message.data() + 20, 44);
  EXPECT_EQ(ctx.used, 0);
  EXPECT_EQ(ctx.blocks, 1U);
}

TEST(Sha1Engine, AnUpdateWithoutDataChangesNothingBetweenCalls) {
  const std::string message = patterned_message(100);
  sha1_ctx ctx;
  kelvo::sha1_init(ctx);
  kelvo::sha1_update(ctx, message.data(), 100);
  sha1_ctx before;
  std::memcpy(&before, &ctx, sizeof ctx);
  kelvo::sha1_update(ctx, nullptr, 12345);
  EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);
  kelvo::sha1_final(ctx);
  EXPECT_EQ(hex_of(ctx.buffer, 20), sha1sum_digest(message));
}

// The length is counted in 64 bits: near the limit of 2^32 blocks, blocks x 512 still fits.
TEST(Sha1Engine, TheLengthFieldIsExactUpToTheBlockLimit) {
  sha1_ctx ctx;
  kelvo::sha1_init(ctx);
  ctx.blocks = 0xffffffffU;
  const std::string tail = patterned_message(5);
  kelvo::sha1_update_with(ctx, tail.data(), 5, recording_compress);
  recorded_calls.clear();
  kelvo::sha1_final_with(ctx, recording_compress);
  ASSERT_EQ(recorded_calls.size(), 1U);
  const std::uint64_t bits = (std::uint64_t{0xffffffffU} * 64 + 5) * 8;
  std::string expected(8, '\0');
  for (int i = 0; i < 8; ++i) {
    expected[i] = static_cast<char>((bits >> (56 - 8 * i)) & 0xff);
  }
  EXPECT_EQ(recorded_calls[0].first_block.substr(56), expected);
  EXPECT_EQ(recorded_calls[0].first_block[5], '\x80');
}

TEST(Sha1Engine, TransformCompressesOneBlockIntoTheStateAndOnlyReadsIt) {
  const std::string block = patterned_message(64);
  std::string block_copy = block;
  sha1_ctx ctx;
  kelvo::sha1_init(ctx);
  std::uint32_t expected[5];
  std::memcpy(expected, ctx.state, sizeof expected);
  kelvo::sha1_engines()[0].compress(expected, reinterpret_cast<const std::uint8_t*>(block.data()),
                                    1);
  kelvo::sha1_transform(ctx, reinterpret_cast<const std::uint8_t*>(block_copy.data()));
  EXPECT_EQ(std::memcmp(ctx.state, expected, sizeof expected), 0);
  EXPECT_EQ(block_copy, block);
  EXPECT_EQ(ctx.blocks, 0U);
  EXPECT_EQ(ctx.used, 0);
}

// The processor's features as the kernel reports them: the "flags" line on x86, "Features" on
// ARM. None when /proc/cpuinfo has neither (an emulator may show the host's own).
std::optional<std::set<std::string>> cpuinfo_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
#if defined(__x86_64__) || defined(__i386__)
  const std::string key = "flags";
#else
  const std::string key = "Features";
#endif
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || line.compare(0, key.size(), key) != 0 ||
        line.find_first_not_of(" \t", key.size()) != colon) {
      continue;
    }
    std::istringstream words(line.substr(colon + 1));
    std::set<std::string> flags;
    for (std::string word; words >> word;) {
      flags.insert(word);
    }
    return flags;
  }
  return std::nullopt;
}

// What each engine needs, in the kernel's names for the features.
std::vector<std::string> cpuinfo_flags_needed(std::string_view engine) {
  if (engine == "ssse3") {
    return {"ssse3"};
  }
  if (engine == "avx2") {
    return {"avx2", "bmi1", "bmi2"};
  }
  if (engine == "shaext") {
    return {"sha_ni", "ssse3", "sse4_1"};
  }
  if (engine == "armv8") {
    return {"sha1"};
  }
  return {};
}

// The detection is cpuid or the auxiliary vector; the kernel's list is another reading of the
// same processor. An engine whose flags are listed must run its tests above, not skip them.
TEST(Sha1Engine, EachEngineIsDetectedExactlyWhenTheKernelListsWhatItNeeds) {
  const auto engines = kelvo::sha1_engines();
  ASSERT_EQ(std::string(engines[0].name), "portable");
  EXPECT_TRUE(engines[0].cpu_has());
  if (engines.size() == 1) {
    return;  // an architecture with the portable engine alone: nothing to detect
  }
  const auto flags = cpuinfo_flags();
  if (!flags) {
    GTEST_SKIP() << "/proc/cpuinfo lists no features for this architecture (an emulator?)";
  }
  for (const sha1_engine& engine : engines) {
    bool listed = true;
    for (const std::string& flag : cpuinfo_flags_needed(engine.name)) {
      listed = listed && flags->count(flag) != 0;
    }
    EXPECT_EQ(engine.cpu_has(), listed) << engine.name << " needs " << engine.needs;
  }
}

// The x86 detection from the processor's words alone, the words of processors that exist (and
// of what a hypervisor may show) included: AVX2 without the BMI rotates (as some virtual CPUs
// are), AVX registers the operating system does not save, SHA without SSE4.1. Bit positions from
// the Intel 64 and IA-32 Architectures Software Developer's Manual, vol. 2A, CPUID.
TEST(Sha1Engine, X86DetectionNeedsEveryFeatureThatTheEngineUses) {
  constexpr std::uint32_t ssse3 = 1U << 9;
  constexpr std::uint32_t sse41 = 1U << 19;
  constexpr std::uint32_t osxsave = 1U << 27;
  constexpr std::uint32_t avx = 1U << 28;
  constexpr std::uint32_t bmi1 = 1U << 3;
  constexpr std::uint32_t avx2 = 1U << 5;
  constexpr std::uint32_t bmi2 = 1U << 8;
  constexpr std::uint32_t sha = 1U << 29;
  constexpr std::uint32_t leaf1_all = ssse3 | sse41 | osxsave | avx;
  constexpr std::uint32_t leaf7_all = bmi1 | avx2 | bmi2 | sha;
  const struct {
    const char* name;
    kelvo::x86_cpu_words words;
    bool ssse3, avx2, shaext;
  } cases[] = {
      {"everything", {leaf1_all, leaf7_all, 0x7}, true, true, true},
      {"nothing", {0, 0, 0}, false, false, false},
      {"ssse3 alone", {ssse3, 0, 0}, true, false, false},
      {"avx2 without bmi1", {leaf1_all, leaf7_all & ~bmi1, 0x7}, true, false, true},
      {"avx2 without bmi2", {leaf1_all, leaf7_all & ~bmi2, 0x7}, true, false, true},
      {"avx2 without either bmi", {leaf1_all, avx2 | sha, 0x7}, true, false, true},
      {"bmi without avx2", {leaf1_all, leaf7_all & ~avx2, 0x7}, true, false, true},
      {"avx state not saved", {leaf1_all, leaf7_all, 0x3}, true, false, true},
      {"sse state not saved", {leaf1_all, leaf7_all, 0x5}, true, false, true},
      {"no osxsave", {leaf1_all & ~osxsave, leaf7_all, 0x7}, true, false, true},
      {"no avx", {leaf1_all & ~avx, leaf7_all, 0x7}, true, false, true},
      {"sha without sse4.1", {leaf1_all & ~sse41, leaf7_all, 0x7}, true, true, false},
      {"sha without ssse3", {leaf1_all & ~ssse3, leaf7_all, 0x7}, false, true, false},
      {"avx-512 state as well", {leaf1_all, leaf7_all, 0xe7}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kelvo::x86_words_have_ssse3(c.words), c.ssse3);
    EXPECT_EQ(kelvo::x86_words_have_avx2(c.words), c.avx2);
    EXPECT_EQ(kelvo::x86_words_have_shaext(c.words), c.shaext);
  }
}

// Which engines a processor has, by name (portable included only when named), as
// sha1_pick_engine takes them.
struct engine_presence {
  bool has[8] = {};
  std::size_t count = 0;
};

engine_presence cpu_with(const std::set<std::string>& names) {
  engine_presence presence;
  for (const sha1_engine& engine : kelvo::sha1_engines()) {
    presence.has[presence.count++] = names.count(engine.name) != 0;
  }
  return presence;
}

std::string picked(const char* requested, const std::set<std::string>& names) {
  const engine_presence presence = cpu_with(names);
  const std::size_t index = kelvo::sha1_pick_engine(requested, {presence.has, presence.count});
  return index < kelvo::sha1_engines().size() ? kelvo::sha1_engines()[index].name : "out of range";
}

TEST(Sha1Engine, TheVariablePicksTheNamedEngineOrTheBestOneBelowItThatTheProcessorHas) {
  const struct {
    const char* requested;  // none: unset
    std::set<std::string> cpu;
    const char* engine;
  } cases[] = {
#if defined(__x86_64__) || defined(__i386__)
    {nullptr, {"ssse3", "avx2", "shaext"}, "shaext"},
    {nullptr, {"ssse3", "avx2"}, "avx2"},
    {nullptr, {"ssse3"}, "ssse3"},
    {nullptr, {"ssse3", "shaext"}, "shaext"},
    {"avx2", {"ssse3", "avx2", "shaext"}, "avx2"},
    {"ssse3", {"ssse3", "avx2", "shaext"}, "ssse3"},
    {"portable", {"ssse3", "avx2", "shaext"}, "portable"},
    {"shaext", {"ssse3", "avx2"}, "avx2"},
    {"shaext", {"ssse3"}, "ssse3"},
    {"avx2", {"ssse3", "shaext"}, "ssse3"},
    {"avx2", {}, "portable"},
    {"armv8", {"ssse3", "avx2"}, "avx2"},  // another architecture's engine: unknown here
    {"AVX2", {"ssse3", "avx2", "shaext"}, "shaext"},
    {"avx", {"ssse3", "avx2"}, "avx2"},
    {"", {"ssse3"}, "ssse3"},
#elif defined(__aarch64__) || defined(__arm__)
    {nullptr, {"armv8"}, "armv8"},
    {nullptr, {}, "portable"},
    {"armv8", {"armv8"}, "armv8"},
    {"armv8", {}, "portable"},
    {"portable", {"armv8"}, "portable"},
    {"shaext", {"armv8"}, "armv8"},  // another architecture's engine: unknown here
    {"", {"armv8"}, "armv8"},
#endif
    {nullptr, {}, "portable"},
    {"portable", {}, "portable"},
    {"bogus", {}, "portable"},
  };
  for (const auto& c : cases) {
    std::string cpu;
    for (const std::string& name : c.cpu) {
      cpu += " " + name;
    }
    EXPECT_EQ(picked(c.requested, c.cpu), c.engine)
        << (c.requested != nullptr ? c.requested : "(unset)") << " on a processor with" << cpu;
  }
}

// Run in every process of the test below, each started with another value of the variable:
// the engine in use is the one the variable picks for this processor, picked at first use
// and kept when the variable changes later.
TEST(Sha1Engine, TheEngineInUseIsTheOneTheVariableNamedAtFirstUse) {
  const auto engines = kelvo::sha1_engines();
  const char* requested = std::getenv("KELVO_SHA1_ENGINE");
  std::set<std::string> present;
  for (const sha1_engine& engine : engines) {
    if (engine.cpu_has()) {
      present.insert(engine.name);
    }
  }
  const std::string in_use = kelvo::sha1_engine_chosen().name;
  EXPECT_EQ(in_use, picked(requested, present));
  EXPECT_EQ(present.count(in_use), 1U) << in_use;
  if (requested != nullptr && present.count(requested) != 0) {
    EXPECT_EQ(in_use, requested);
  }
  const kelvo::test::scoped_env changed("KELVO_SHA1_ENGINE",
                                        in_use == "portable" ? "bogus" : "portable");
  EXPECT_EQ(kelvo::sha1_engine_chosen().name, in_use);
}

// The variable is read once per process, so each value needs a process of its own: this test
// program again, running only the test above.
TEST(Sha1Engine, AFreshProcessPicksByTheVariable) {
  std::vector<std::optional<std::string>> values = {std::nullopt, "bogus", ""};
  for (const sha1_engine& engine : kelvo::sha1_engines()) {
    values.emplace_back(engine.name);
  }
  for (const auto& value : values) {
    const auto run = kelvo::test::run_program(
        {"/proc/self/exe",
         "--gtest_filter=Sha1Engine.TheEngineInUseIsTheOneTheVariableNamedAtFirstUse"},
        {{"KELVO_SHA1_ENGINE", value}});
    EXPECT_EQ(run.status, 0) << value.value_or("(unset)") << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
  }
}

// Each engine through the tool end to end, on a file long enough for every engine's block loop.
TEST(Sha1Engine, KelvoDigestGivesSha1sumsDigestUnderEachEngine) {
  std::string dir = kelvo::test::scratch_parent() + "/kelvo-sha1-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/script";
  const std::string content = "#!/bin/sh\n" + patterned_message(100000);
  { std::ofstream(path, std::ios::binary) << content; }
  const std::string expected = sha1sum_digest(content);
  std::vector<std::optional<std::string>> values = {std::nullopt, "bogus"};
  for (const sha1_engine& engine : kelvo::sha1_engines()) {
    values.emplace_back(engine.name);
  }
  for (const auto& value : values) {
    const auto run = kelvo::test::run_program({KELVO_DIGEST, path}, {{"KELVO_SHA1_ENGINE", value}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, 46), "H 40 " + expected + " ") << value.value_or("(unset)");
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
