// SPDX-License-Identifier: GPL-2.0-or-later
#include "digest/sha1.h"

#include <bit>
#include <cstring>

#include "digest/sha1_compress.h"

namespace kelvo {
namespace {

constexpr std::size_t block_size = 64;
constexpr std::size_t length_field = 56;  // where the 64-bit message length starts

std::uint32_t load_be32(const std::uint8_t* bytes) {
  std::uint32_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::little) {
    word = __builtin_bswap32(word);
  }
  return word;
}

void store_be32(std::uint8_t* bytes, std::uint32_t word) {
  for (int i = 3; i >= 0; --i) {
    bytes[i] = static_cast<std::uint8_t>(word);
    word >>= 8;
  }
}

// The four round functions of the standard with their constants, one per 20 rounds.
template <int Quarter>
[[gnu::always_inline]] inline std::uint32_t round_function(std::uint32_t b, std::uint32_t c,
                                                           std::uint32_t d) {
  if constexpr (Quarter == 0) {
    return (d ^ (b & (c ^ d))) + 0x5a827999U;  // choose
  } else if constexpr (Quarter == 2) {
    return ((b & c) | (d & (b | c))) + 0x8f1bbcdcU;  // majority
  } else {
    return (b ^ c ^ d) + (Quarter == 1 ? 0x6ed9eba1U : 0xca62c1d6U);  // parity
  }
}

// Round I. The schedule lives in a ring of 16 words: w[I % 16] holds word I once it is made,
// overwriting word I - 16, the last of the four words it is made from.
template <int I>
[[gnu::always_inline]] inline void round_step(std::uint32_t a, std::uint32_t& b, std::uint32_t c,
                                              std::uint32_t d, std::uint32_t& e, std::uint32_t* w,
                                              const std::uint8_t* block) {
  std::uint32_t word = 0;
  if constexpr (I < 16) {
    word = load_be32(block + 4 * static_cast<std::size_t>(I));
  } else {
    word = std::rotl(w[(I + 13) % 16] ^ w[(I + 8) % 16] ^ w[(I + 2) % 16] ^ w[I % 16], 1);
  }
  // The last three words are never read again.
  if constexpr (I < 77) {
    w[I % 16] = word;
  }
  e += std::rotl(a, 5) + round_function<I / 20>(b, c, d) + word;
  b = std::rotl(b, 30);
}

// Rounds I to 79, fully unrolled: the five working values move one place per round instead of
// being copied.
template <int I>
[[gnu::always_inline]] inline void rounds_from(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
                                               std::uint32_t& d, std::uint32_t& e, std::uint32_t* w,
                                               const std::uint8_t* block) {
  if constexpr (I < 80) {
    round_step<I>(a, b, c, d, e, w, block);
    rounds_from<I + 1>(e, a, b, c, d, w, block);
  }
}

}  // namespace

void sha1_compress_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
  std::uint32_t w[16];
  for (; count > 0; --count, blocks += block_size) {
    std::uint32_t a = state[0];
    std::uint32_t b = state[1];
    std::uint32_t c = state[2];
    std::uint32_t d = state[3];
    std::uint32_t e = state[4];
    rounds_from<0>(a, b, c, d, e, w, blocks);
    // After 80 rounds, a multiple of five, every value is back in its own name.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

void sha1_init(sha1_ctx& ctx) {
  ctx.state[0] = 0x67452301U;
  ctx.state[1] = 0xefcdab89U;
  ctx.state[2] = 0x98badcfeU;
  ctx.state[3] = 0x10325476U;
  ctx.state[4] = 0xc3d2e1f0U;
  ctx.blocks = 0;
  ctx.used = 0;
}

void sha1_update_with(sha1_ctx& ctx, const void* data, std::uint32_t len,
                      sha1_compress_fn compress) {
  // The buffer is compressed as soon as it fills: between calls it holds 0..63 bytes.
  if (data == nullptr) {
    return;
  }
  const auto* input = static_cast<const std::uint8_t*>(data);
  std::size_t left = len;
  if (ctx.used > 0) {
    const std::size_t room = block_size - static_cast<std::size_t>(ctx.used);
    const std::size_t taken = left < room ? left : room;
    std::memcpy(ctx.buffer + ctx.used, input, taken);
    ctx.used += static_cast<std::int32_t>(taken);
    input += taken;
    left -= taken;
    if (ctx.used < static_cast<std::int32_t>(block_size)) {
      return;
    }
    compress(ctx.state, ctx.buffer, 1);
    ctx.used = 0;
    ++ctx.blocks;
  }
  const std::size_t whole = left / block_size;
  if (whole > 0) {
    compress(ctx.state, input, whole);
    ctx.blocks += static_cast<std::uint32_t>(whole);
    input += whole * block_size;
    left -= whole * block_size;
  }
  if (left > 0) {
    std::memcpy(ctx.buffer, input, left);
  }
  ctx.used = static_cast<std::int32_t>(left);
}

void sha1_final_with(sha1_ctx& ctx, sha1_compress_fn compress) {
  const std::uint64_t bits =
      (static_cast<std::uint64_t>(ctx.blocks) * block_size + static_cast<std::uint64_t>(ctx.used)) *
      8;
  auto at = static_cast<std::size_t>(ctx.used);
  ctx.buffer[at++] = 0x80;
  if (at <= length_field) {
    std::memset(ctx.buffer + at, 0, length_field - at);
  } else {
    std::memset(ctx.buffer + at, 0, block_size - at);
    compress(ctx.state, ctx.buffer, 1);
    ++ctx.blocks;
    std::memset(ctx.buffer, 0, length_field);
  }
  store_be32(ctx.buffer + length_field, static_cast<std::uint32_t>(bits >> 32));
  store_be32(ctx.buffer + length_field + 4, static_cast<std::uint32_t>(bits));
  compress(ctx.state, ctx.buffer, 1);
  for (std::size_t i = 0; i < 5; ++i) {
    store_be32(ctx.buffer + 4 * i, ctx.state[i]);
  }
}

void sha1_update(sha1_ctx& ctx, const void* data, std::uint32_t len) {
  sha1_update_with(ctx, data, len, sha1_engine_chosen().compress);
}

void sha1_final(sha1_ctx& ctx) { sha1_final_with(ctx, sha1_engine_chosen().compress); }

void sha1_transform(sha1_ctx& ctx, const std::uint8_t* block) {
  sha1_engine_chosen().compress(ctx.state, block, 1);
}

}  // namespace kelvo
