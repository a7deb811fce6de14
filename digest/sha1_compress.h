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

namespace kelvo {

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
