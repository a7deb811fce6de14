// SPDX-License-Identifier: GPL-2.0-or-later
// The compression implementations behind the engine table, each in a file of its own that is
// compiled only for the architecture it runs on. Callers go through sha1_engines().
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define KELVO_SHA1_X86 1
#else
#define KELVO_SHA1_X86 0
#endif
#if defined(__aarch64__) || defined(__arm__)
#define KELVO_SHA1_ARM 1
#else
#define KELVO_SHA1_ARM 0
#endif

#if KELVO_SHA1_X86
// The round inputs a, c and d of the rounds written out in asm: in registers; 32-bit x86 has
// too few of them for every round, so there they may also come from memory (clang takes memory
// whenever it may, so not elsewhere).
#if defined(__x86_64__)
#define KELVO_SHA1_INPUT(value) "r"(value)
#else
#define KELVO_SHA1_INPUT(value) "rm"(value)
#endif
#endif

namespace kelvo {

// The round constants, one per 20 rounds.
inline constexpr std::uint32_t sha1_round_constant[4] = {0x5a827999U, 0x6ed9eba1U, 0x8f1bbcdcU,
                                                         0xca62c1d6U};

void sha1_compress_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
#if KELVO_SHA1_X86
// Each only on a processor that has what its engine's cpu_has asks for.
void sha1_compress_ssse3(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
void sha1_compress_avx2(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
void sha1_compress_shaext(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
#endif
#if KELVO_SHA1_ARM
void sha1_compress_armv8(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
#endif

}  // namespace kelvo
