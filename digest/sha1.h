// SPDX-License-Identifier: GPL-2.0-or-later
// Incremental SHA-1 (FIPS 180) with a context of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvo {

struct sha1_ctx {
  std::uint32_t state[5];   // H0..H4
  std::uint32_t blocks;     // 64-byte blocks compressed so far; messages stay below 2^32 blocks
  std::uint8_t buffer[64];  // pending bytes; after sha1_final its first 20 bytes are the digest
  std::int32_t used;        // pending bytes at the start of buffer, 0..63 between calls
};

void sha1_init(sha1_ctx& ctx);
// Absorbs len bytes at data. With data none it only compresses a full buffer.
void sha1_update(sha1_ctx& ctx, const void* data, std::uint32_t len);
void sha1_final(sha1_ctx& ctx);
// The compression of one 64-byte block into ctx.state; the block is only read.
void sha1_transform(sha1_ctx& ctx, const std::uint8_t* block);

// The compression over a run of count whole 64-byte blocks, chaining through state (H0..H4).
using sha1_compress_fn = void (*)(std::uint32_t* state, const std::uint8_t* blocks,
                                  std::size_t count);

// One implementation of the compression. Each one gives the same results; they differ in the
// instructions they use, so a processor can run only some of them.
struct sha1_engine {
  const char* name;  // as KELVO_SHA1_ENGINE names it
  sha1_compress_fn compress;
  bool (*cpu_has)();  // whether this processor can run it, asked of the processor each time
  const char* needs;  // what cpu_has looks for, for people
};

// The engines built for this host, the plainest first and each later one preferred to those
// before it. The first, "portable", runs on every processor; the others exist only on their
// architecture: "ssse3", "avx2" and "shaext" on x86, "armv8" on ARM.
std::span<const sha1_engine> sha1_engines();

// The engine that KELVO_SHA1_ENGINE set to requested picks (requested none: unset), given which
// engines this processor has (cpu_has[i] for sha1_engines()[i]): the one named when the
// processor has it, else the best one it has below the named one; unset or not the name of an
// engine in the table, the best one it has. Returns an index into sha1_engines(); the
// portable engine (index 0) counts as present whatever cpu_has[0] says.
std::size_t sha1_pick_engine(const char* requested, std::span<const bool> cpu_has);

// What an x86 processor says of itself, as far as the x86 engines ask: cpuid leaf 1 ECX, leaf 7
// (subleaf 0) EBX, and XCR0 (which the operating system sets; read only where leaf 1 has
// OSXSAVE, else 0). The engine table reads them; the functions below decide from them alone.
struct x86_cpu_words {
  std::uint32_t leaf1_ecx = 0;
  std::uint32_t leaf7_ebx = 0;
  std::uint64_t xcr0 = 0;
};
bool x86_words_have_ssse3(const x86_cpu_words& words);
// AVX2 and BMI1 and BMI2, and the AVX state saved by the operating system.
bool x86_words_have_avx2(const x86_cpu_words& words);
// The SHA extensions, SSSE3 and SSE4.1.
bool x86_words_have_shaext(const x86_cpu_words& words);

// The engine that sha1_update, sha1_final and sha1_transform use: picked on first use from
// KELVO_SHA1_ENGINE and the processor, then kept for the life of the process.
const sha1_engine& sha1_engine_chosen();

// sha1_update and sha1_final with a given compression (an engine's compress), so that tests and
// benchmarks can run the whole engine on each implementation.
void sha1_update_with(sha1_ctx& ctx, const void* data, std::uint32_t len,
                      sha1_compress_fn compress);
void sha1_final_with(sha1_ctx& ctx, sha1_compress_fn compress);

}  // namespace kelvo
