// SPDX-License-Identifier: GPL-2.0-or-later
// The compression on the ARMv8 SHA-1 instructions. This file alone is compiled with the crypto
// extension, and the engine table runs it only when the kernel reports the instructions; so that
// no code of it can stand in for the generic code of another file, it uses no inline function
// from a header other than arm_neon.h.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "digest/sha1_compress.h"

namespace kelvo {
namespace {

// Register layout of the instructions: ABCD holds A in lane 0 and D in lane 3, and E is a scalar;
// a message vector holds W[i] in lane 0 to W[i+3] in lane 3. Each instruction runs four rounds
// and returns the new ABCD; the new E is A of the four rounds' start rotated by 30.

// Rounds 4G to 4G+3 with W[4G..4G+3] from m[G % 4]; after them m[G % 4] is advanced to
// W[4G+16..4G+19], from the words 16, 14, 8 and 3 before each.
template <int G>
[[gnu::always_inline]] inline void group(uint32x4_t& abcd, std::uint32_t& e, uint32x4_t (&m)[4]) {
  const uint32x4_t wk = vaddq_u32(m[G % 4], vdupq_n_u32(sha1_round_constant[G / 5]));
  const std::uint32_t next_e = vsha1h_u32(vgetq_lane_u32(abcd, 0));
  if constexpr (G / 5 == 0) {
    abcd = vsha1cq_u32(abcd, e, wk);  // choose
  } else if constexpr (G / 5 == 2) {
    abcd = vsha1mq_u32(abcd, e, wk);  // majority
  } else {
    abcd = vsha1pq_u32(abcd, e, wk);  // parity
  }
  e = next_e;
  if constexpr (G < 16) {
    m[G % 4] =
        vsha1su1q_u32(vsha1su0q_u32(m[G % 4], m[(G + 1) % 4], m[(G + 2) % 4]), m[(G + 3) % 4]);
  }
}

template <int... G>
[[gnu::always_inline]] inline void all_groups(uint32x4_t& abcd, std::uint32_t& e,
                                              uint32x4_t (&m)[4],
                                              std::integer_sequence<int, G...> /*groups*/) {
  (group<G>(abcd, e, m), ...);
}

}  // namespace

void sha1_compress_armv8(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
  uint32x4_t abcd = vld1q_u32(state);
  std::uint32_t e = state[4];
  for (; count > 0; --count, blocks += 64) {
    const uint32x4_t abcd_start = abcd;
    const std::uint32_t e_start = e;
    uint32x4_t m[4];
    for (std::size_t i = 0; i < 4; ++i) {
      // The block's words are big-endian.
      m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 16 * i)));
    }
    all_groups(abcd, e, m, std::make_integer_sequence<int, 20>());
    abcd = vaddq_u32(abcd, abcd_start);
    e += e_start;
  }
  vst1q_u32(state, abcd);
  state[4] = e;
}

}  // namespace kelvo
