// Incremental SHA-1 (FIPS 180) with a context of its own.
#pragma once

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

}  // namespace kelvo
