// Incremental SHA-1 (FIPS 180) with a context of its own.
#pragma once

#include <cstddef>
#include <cstdint>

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
// Two implementations of the one function: portable code, and the x86 SHA extensions.
using sha1_compress_fn = void (*)(std::uint32_t* state, const std::uint8_t* blocks,
                                  std::size_t count);
void sha1_compress_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
#if defined(__x86_64__) || defined(__i386__)
#define KELVO_SHA1_X86 1
// Only on a processor that has the SHA extensions (sha1_cpu_has_sha_extensions).
void sha1_compress_shani(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
bool sha1_cpu_has_sha_extensions();
#else
#define KELVO_SHA1_X86 0
#endif
// The implementation that sha1_update, sha1_final and sha1_transform use, chosen at first use.
sha1_compress_fn sha1_compress_chosen();

// sha1_update and sha1_final with a given compression, so that tests and benchmarks can run
// the whole engine on each implementation.
void sha1_update_with(sha1_ctx& ctx, const void* data, std::uint32_t len,
                      sha1_compress_fn compress);
void sha1_final_with(sha1_ctx& ctx, sha1_compress_fn compress);

}  // namespace kelvo
