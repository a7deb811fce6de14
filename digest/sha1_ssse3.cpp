// SPDX-License-Identifier: GPL-2.0-or-later
// The compression with the message schedule made four words at a time in SSE registers (SSSE3
// for the byte swap and the word alignment) while the rounds run on scalar registers. Only
// these functions are compiled for SSSE3; the engine table runs them only when cpuid has it.
#include <tmmintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "digest/sha1_compress.h"

#define KELVO_SSSE3 __attribute__((target("ssse3")))
#define KELVO_SSSE3_INLINE __attribute__((target("ssse3"), always_inline)) inline

namespace kelvo {
namespace {

// Vector V holds schedule words W[4V] to W[4V+3], W[4V] in lane 0. The last eight vectors live
// in a ring, x[V % 8].
template <int N>
KELVO_SSSE3_INLINE __m128i rotl_lanes(__m128i x) {
  return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}

// Words 16 to 31 from W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]). Lane 3's W[t-3] is
// W[t] of lane 0, made in this same step: it is left out of the first pass and its share,
// rotl1 of lane 0's result, put in afterwards.
template <int V>
KELVO_SSSE3_INLINE __m128i early_vector(const __m128i (&x)[8]) {
  const __m128i w16 = x[(V - 4) % 8];
  const __m128i w14 = _mm_alignr_epi8(x[(V - 3) % 8], x[(V - 4) % 8], 8);
  const __m128i w8 = x[(V - 2) % 8];
  const __m128i w3 = _mm_srli_si128(x[(V - 1) % 8], 4);  // W[t-3], W[t-2], W[t-1], 0
  const __m128i sum = _mm_xor_si128(_mm_xor_si128(w16, w14), _mm_xor_si128(w8, w3));
  const __m128i lane0_in_lane3 = _mm_slli_si128(sum, 12);
  return _mm_xor_si128(rotl_lanes<1>(sum), rotl_lanes<2>(lane0_in_lane3));
}

// Words 32 to 79 from W[t] = rotl2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]), the recurrence
// applied to itself once: no word depends on another of its own vector.
template <int V>
KELVO_SSSE3_INLINE __m128i late_vector(const __m128i (&x)[8]) {
  const __m128i w6 = _mm_alignr_epi8(x[(V - 1) % 8], x[(V - 2) % 8], 8);
  const __m128i sum = _mm_xor_si128(_mm_xor_si128(x[(V - 8) % 8], x[(V - 7) % 8]),
                                    _mm_xor_si128(x[(V - 4) % 8], w6));
  return rotl_lanes<2>(sum);
}

template <int V>
KELVO_SSSE3_INLINE void store_with_constant(std::uint32_t* wk, __m128i words) {
  const __m128i constant = _mm_set1_epi32(static_cast<int>(sha1_round_constant[V / 5]));
  auto* slot = reinterpret_cast<__m128i*>(wk + std::size_t{4} * V);
  _mm_store_si128(slot, _mm_add_epi32(words, constant));
  // The rounds are to load their words from memory, one load folded into an addition each:
  // left to itself the compiler moves them lane by lane from the vector register, which costs
  // more instructions.
  __asm__("" : "+m"(*slot));
}

// The schedule of one block: the first four vectors from the block itself, the others made
// four groups of rounds ahead of their use, beside the rounds of the group before.
struct schedule {
  __m128i x[8];
  std::uint32_t* wk;
  const std::uint8_t* next;  // the block after this one, whose first words the last groups load

  // The block's words, byte-swapped to big-endian order.
  template <int V>
  KELVO_SSSE3_INLINE void load(const std::uint8_t* block) {
    const __m128i swap_words = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    x[V] = _mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + std::size_t{16} * V)), swap_words);
    store_with_constant<V>(wk, x[V]);
  }

  // Before the rounds of group G: vector G + 4.
  template <int G>
  KELVO_SSSE3_INLINE void step() {
    constexpr int ahead = G + 4;
    if constexpr (ahead < 8) {
      x[ahead % 8] = early_vector<ahead>(x);
      store_with_constant<ahead>(wk, x[ahead % 8]);
    } else if constexpr (ahead < 20) {
      x[ahead % 8] = late_vector<ahead>(x);
      store_with_constant<ahead>(wk, x[ahead % 8]);
    } else if (next != nullptr) {
      // The rounds of this block read no more of the ring or of wk's first words: the next
      // block's first vectors are made here, beside the last rounds, rather than before its
      // own first round, which would wait for them.
      load<ahead - 20>(next);
    }
  }
};

// Round I: e += W[I] + K + f(b, c, d) + rotl5(a), and b becomes rotl30(b). Written out in
// instructions, since the compiler copies values it need not keep: b is used up by the round
// function and made again, rotated, from b_rot5 = rotl5(b), which the round before computed
// for its own sum (rotl30 is rotl25 of rotl5); the round leaves rotl5(a) in a_rot5 for the next
// one. This engine is bound by the number of instructions it issues (about 13 per round with
// the schedule) more than by the wait of each round for the one before, so each round function
// takes the fewest instructions, the terms that do not depend on b first: with c and d kept,
// choose and majority need one copy each. 10, 8, 11 and 8 instructions for the four quarters.
template <int I>
KELVO_SSSE3_INLINE void round(std::uint32_t a, std::uint32_t& b, std::uint32_t c, std::uint32_t d,
                              std::uint32_t& e, std::uint32_t& b_rot5, std::uint32_t& a_rot5,
                              const std::uint32_t& word_plus_constant) {
  // After the round function's sum: e += rotl5(a), kept for the next round, and b made again.
  // The mov of a is the copy that the missing three-operand rotate costs.
#define KELVO_SHA1_ROUND_TAIL \
  "mov %[a], %[a5]\n\t"       \
  "rol $5, %[a5]\n\t"         \
  "add %[a5], %[e]\n\t"       \
  "ror $7, %[b5]"
  std::uint32_t scratch;
  if constexpr (I / 20 == 0) {  // choose: d ^ (b & (c ^ d))
    __asm__(
        "add %[w], %[e]\n\t"
        "mov %[c], %[t]\n\t"
        "xor %[d], %[t]\n\t"
        "and %[t], %[b]\n\t"
        "xor %[d], %[b]\n\t"
        "add %[b], %[e]\n\t" KELVO_SHA1_ROUND_TAIL
        : [e] "+r"(e), [b] "+r"(b), [b5] "+r"(b_rot5), [a5] "=&r"(a_rot5), [t] "=&r"(scratch)
        : [a] KELVO_SHA1_INPUT(a), [c] KELVO_SHA1_INPUT(c), [d] KELVO_SHA1_INPUT(d),
          [w] "m"(word_plus_constant));
  } else if constexpr (I / 20 == 2) {  // majority: c ^ ((b ^ c) & (c ^ d))
    __asm__(
        "add %[w], %[e]\n\t"
        "mov %[c], %[t]\n\t"
        "xor %[d], %[t]\n\t"
        "xor %[c], %[b]\n\t"
        "and %[t], %[b]\n\t"
        "xor %[c], %[b]\n\t"
        "add %[b], %[e]\n\t" KELVO_SHA1_ROUND_TAIL
        : [e] "+r"(e), [b] "+r"(b), [b5] "+r"(b_rot5), [a5] "=&r"(a_rot5), [t] "=&r"(scratch)
        : [a] KELVO_SHA1_INPUT(a), [c] KELVO_SHA1_INPUT(c), [d] KELVO_SHA1_INPUT(d),
          [w] "m"(word_plus_constant));
  } else {  // parity: b ^ c ^ d
    __asm__(
        "add %[w], %[e]\n\t"
        "xor %[c], %[b]\n\t"
        "xor %[d], %[b]\n\t"
        "add %[b], %[e]\n\t" KELVO_SHA1_ROUND_TAIL
        : [e] "+r"(e), [b] "+r"(b), [b5] "+r"(b_rot5), [a5] "=&r"(a_rot5)
        : [a] KELVO_SHA1_INPUT(a), [c] KELVO_SHA1_INPUT(c), [d] KELVO_SHA1_INPUT(d),
          [w] "m"(word_plus_constant));
  }
#undef KELVO_SHA1_ROUND_TAIL
  b = b_rot5;
}

// Rounds I to 79, and before every fourth one the schedule's step, so that the vector work
// interleaves with the rounds. The five values move one name per round; after 80 rounds, a
// multiple of five, every value is back in its own name.
template <int I>
KELVO_SSSE3_INLINE void rounds_from(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
                                    std::uint32_t& d, std::uint32_t& e, std::uint32_t b_rot5,
                                    schedule& words) {
  if constexpr (I < 80) {
    if constexpr (I % 4 == 0) {
      words.step<I / 4>();
    }
    std::uint32_t a_rot5;
    round<I>(a, b, c, d, e, b_rot5, a_rot5, words.wk[I]);
    rounds_from<I + 1>(e, a, b, c, d, a_rot5, words);
  }
}

}  // namespace

KELVO_SSSE3 void sha1_compress_ssse3(std::uint32_t* state, const std::uint8_t* blocks,
                                     std::size_t count) {
  alignas(16) std::uint32_t wk[80];
  schedule words{{}, wk, nullptr};
  if (count > 0) {
    words.load<0>(blocks);
    words.load<1>(blocks);
    words.load<2>(blocks);
    words.load<3>(blocks);
  }
  for (; count > 0; --count, blocks += 64) {
    words.next = count > 1 ? blocks + 64 : nullptr;
    std::uint32_t a = state[0];
    std::uint32_t b = state[1];
    std::uint32_t c = state[2];
    std::uint32_t d = state[3];
    std::uint32_t e = state[4];
    rounds_from<0>(a, b, c, d, e, std::rotl(b, 5), words);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

}  // namespace kelvo
