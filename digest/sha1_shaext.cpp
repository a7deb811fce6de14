// SPDX-License-Identifier: GPL-2.0-or-later
// The compression on the x86 SHA extensions. Only these functions are compiled for them, so the
// rest of the build stays generic; the engine table runs them only when cpuid has them.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "digest/sha1_compress.h"

#define KELVO_SHA_TARGET __attribute__((target("sha,sse4.1")))
#define KELVO_SHA_INLINE __attribute__((target("sha,sse4.1"), always_inline)) inline

namespace kelvo {
namespace {

// Register layout of the instructions: ABCD holds A in its highest 32-bit lane and D in its
// lowest; a message vector holds W[i] in its highest lane and W[i+3] in its lowest; E rides in
// the highest lane of the vector that is added to the first round of each group of four.

// Group G runs rounds 4G to 4G+3 with the message words m[G % 4] (W[4G] to W[4G+3]). While it
// runs, it also advances the schedule: the vector of W[4(G+1)] is the last input of the words
// four groups ahead of the vector one, two and three places behind it.
template <int G>
KELVO_SHA_INLINE void group(__m128i& abcd, __m128i& abcd_before, __m128i& e0, __m128i (&m)[4]) {
  __m128i e_plus_w;
  if constexpr (G == 0) {
    e_plus_w = _mm_add_epi32(e0, m[0]);
  } else {
    // E for this group is A of the previous group's start, rotated by 30.
    e_plus_w = _mm_sha1nexte_epu32(abcd_before, m[G % 4]);
  }
  abcd_before = abcd;
  // Word 4(G+1) .. 4(G+1)+3 is made from W[t-16] ^ W[t-14] ^ W[t-8] ^ W[t-3] in three steps.
  if constexpr (G >= 3 && G <= 18) {
    m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], m[G % 4]);
  }
  abcd = _mm_sha1rnds4_epu32(abcd, e_plus_w, G / 5);
  if constexpr (G >= 1 && G <= 16) {
    m[(G + 3) % 4] = _mm_sha1msg1_epu32(m[(G + 3) % 4], m[G % 4]);
  }
  if constexpr (G >= 2 && G <= 17) {
    m[(G + 2) % 4] = _mm_xor_si128(m[(G + 2) % 4], m[G % 4]);
  }
}

template <int... G>
KELVO_SHA_INLINE void all_groups(__m128i& abcd, __m128i& abcd_before, __m128i& e0, __m128i (&m)[4],
                                 std::integer_sequence<int, G...> /*groups*/) {
  (group<G>(abcd, abcd_before, e0, m), ...);
}

}  // namespace

KELVO_SHA_TARGET void sha1_compress_shaext(std::uint32_t* state, const std::uint8_t* blocks,
                                           std::size_t count) {
  // Reverses the 16 bytes of a load: big-endian words, W[i] in the highest lane.
  const __m128i reverse_bytes = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)),
                                   0x1b);  // A to the top lane
  __m128i e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

  for (; count > 0; --count, blocks += 64) {
    const __m128i abcd_start = abcd;
    const __m128i e_start = e;
    __m128i m[4];
    for (std::size_t i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)),
                              reverse_bytes);
    }
    __m128i abcd_before = abcd;
    all_groups(abcd, abcd_before, e, m, std::make_integer_sequence<int, 20>());
    // The last E is A of the last group's start, rotated by 30.
    e = _mm_sha1nexte_epu32(abcd_before, e_start);
    abcd = _mm_add_epi32(abcd, abcd_start);
  }

  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
  state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e, 3));
}

}  // namespace kelvo
