// SPDX-License-Identifier: GPL-2.0-or-later
// The compression with the message schedules of two blocks made together in AVX2 registers,
// block n in the low 128-bit half and block n+1 in the high one, while the rounds run on scalar
// registers with the BMI rotates and and-not. Only these functions are compiled for AVX2 and
// BMI; the engine table runs them only when cpuid has them.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "digest/sha1_compress.h"

#define KELVO_AVX2 __attribute__((target("avx2,bmi,bmi2")))
#define KELVO_AVX2_INLINE __attribute__((target("avx2,bmi,bmi2"), always_inline)) inline

namespace kelvo {
namespace {

// Every instruction below works on each 128-bit half alone, so the two blocks' schedules never
// mix. Vector V holds W[4V] to W[4V+3] of both blocks, W[4V] in the lowest lane of each half;
// the last eight vectors live in a ring, x[V % 8]. The words plus constants go to wk, vector V
// at wk[8V]: the four words of the first block, then those of the second.
template <int N>
KELVO_AVX2_INLINE __m256i rotl_lanes(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
}

// Words 16 to 31 from W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]). Lane 3's W[t-3] is
// W[t] of lane 0, made in this same step: it is left out of the first pass and its share,
// rotl1 of lane 0's result, put in afterwards.
template <int V>
KELVO_AVX2_INLINE __m256i early_vector(const __m256i (&x)[8]) {
  const __m256i w16 = x[(V - 4) % 8];
  const __m256i w14 = _mm256_alignr_epi8(x[(V - 3) % 8], x[(V - 4) % 8], 8);
  const __m256i w8 = x[(V - 2) % 8];
  const __m256i w3 = _mm256_srli_si256(x[(V - 1) % 8], 4);  // W[t-3], W[t-2], W[t-1], 0
  const __m256i sum = _mm256_xor_si256(_mm256_xor_si256(w16, w14), _mm256_xor_si256(w8, w3));
  const __m256i lane0_in_lane3 = _mm256_slli_si256(sum, 12);
  return _mm256_xor_si256(rotl_lanes<1>(sum), rotl_lanes<2>(lane0_in_lane3));
}

// Words 32 to 79 from W[t] = rotl2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]), the recurrence
// applied to itself once: no word depends on another of its own vector.
template <int V>
KELVO_AVX2_INLINE __m256i late_vector(const __m256i (&x)[8]) {
  const __m256i w6 = _mm256_alignr_epi8(x[(V - 1) % 8], x[(V - 2) % 8], 8);
  const __m256i sum = _mm256_xor_si256(_mm256_xor_si256(x[(V - 8) % 8], x[(V - 7) % 8]),
                                       _mm256_xor_si256(x[(V - 4) % 8], w6));
  return rotl_lanes<2>(sum);
}

template <int V>
KELVO_AVX2_INLINE void store_with_constant(std::uint32_t* wk, __m256i words) {
  const __m256i constant = _mm256_set1_epi32(static_cast<int>(sha1_round_constant[V / 5]));
  auto* slot = reinterpret_cast<__m256i*>(wk + std::size_t{8} * V);
  _mm256_store_si256(slot, _mm256_add_epi32(words, constant));
  // The rounds are to load their words from memory, one load folded into an addition each:
  // left to itself the compiler moves them lane by lane from the vector register, which costs
  // more instructions.
  __asm__("" : "+m"(*slot));
}

// The schedules of two blocks: the first four vectors from the blocks themselves, the others
// made beside the rounds of the first block, four groups of rounds ahead of their use.
struct schedule {
  __m256i x[8];
  std::uint32_t* wk;
  // The next two blocks (next_second may be next_first again), whose first vectors the second
  // block's rounds load once they have read the slots they go to; none after the last pair.
  const std::uint8_t* next_first;
  const std::uint8_t* next_second;

  // The blocks' words, byte-swapped to big-endian order; second may be first again.
  template <int V>
  KELVO_AVX2_INLINE void load(const std::uint8_t* first, const std::uint8_t* second) {
    const __m256i swap_words =
        _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9,
                        10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    const __m256i words =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(second + std::size_t{16} * V),
                            reinterpret_cast<const __m128i*>(first + std::size_t{16} * V));
    x[V] = _mm256_shuffle_epi8(words, swap_words);
    store_with_constant<V>(wk, x[V]);
  }

  // Before the rounds of group G of the first block: vector G + 4.
  template <int G>
  KELVO_AVX2_INLINE void step() {
    constexpr int ahead = G + 4;
    if constexpr (ahead < 8) {
      x[ahead % 8] = early_vector<ahead>(x);
      store_with_constant<ahead>(wk, x[ahead % 8]);
    } else if constexpr (ahead < 20) {
      x[ahead % 8] = late_vector<ahead>(x);
      store_with_constant<ahead>(wk, x[ahead % 8]);
    }
  }

  // Before the rounds of group G of the second block: from group 4 on, the second block has read
  // the words of vectors 0 to 3, so the next pair's are made here, beside its rounds, rather than
  // before the next pair's first round, which would wait for them.
  template <int G>
  KELVO_AVX2_INLINE void step_of_second() {
    if constexpr (G >= 4 && G < 8) {
      if (next_first != nullptr) {
        load<G - 4>(next_first, next_second);
      }
    }
  }
};

// Round I: e += W[I] + K + f(b, c, d) + rotl5(a), and b becomes rotl30(b). Written out in
// instructions, since the compiler copies values it need not keep: b is rotated into a register
// of its own first (rorx leaves its source), so the round function may use it up. Each round
// waits for the one before through rotl5(a) (rorx, add: two cycles), and b is the previous
// round's a, so the round function may take no more than three steps from b to the sum; the
// terms that do not depend on b are added first. At about ten instructions a round with the
// schedule, this engine comes close to that wait, so majority spends a copy to take two steps
// rather than four (its terms are disjoint: where c and d agree it is c & d, elsewhere b).
// 8, 7, 10 and 7 instructions for the four quarters.
template <int I>
KELVO_AVX2_INLINE void round(std::uint32_t a, std::uint32_t& b, std::uint32_t c, std::uint32_t d,
                             std::uint32_t& e, const std::uint32_t& word_plus_constant) {
#define KELVO_SHA1_ROUND_HEAD \
  "rorx $2, %[b], %[b30]\n\t" \
  "add %[w], %[e]\n\t"
#define KELVO_SHA1_ROUND_TAIL \
  "rorx $27, %[a], %[t]\n\t"  \
  "add %[t], %[e]"
  std::uint32_t b_rot30;
  std::uint32_t scratch;
  std::uint32_t other;
  if constexpr (I / 20 == 0) {  // choose: (~b & d) + (b & c)
    __asm__(KELVO_SHA1_ROUND_HEAD
            "andn %[d], %[b], %[t]\n\t"
            "and %[c], %[b]\n\t"
            "add %[t], %[e]\n\t"
            "add %[b], %[e]\n\t" KELVO_SHA1_ROUND_TAIL
            : [e] "+r"(e), [b] "+r"(b), [b30] "=&r"(b_rot30), [t] "=&r"(scratch)
            : [a] KELVO_SHA1_INPUT(a), [c] KELVO_SHA1_INPUT(c), [d] KELVO_SHA1_INPUT(d),
              [w] "m"(word_plus_constant));
  } else if constexpr (I / 20 == 2) {  // majority: with y = c ^ d, (~y & c) + (b & y)
    __asm__(KELVO_SHA1_ROUND_HEAD
            "mov %[c], %[y]\n\t"
            "xor %[d], %[y]\n\t"
            "andn %[c], %[y], %[t]\n\t"
            "add %[t], %[e]\n\t"
            "and %[y], %[b]\n\t"
            "add %[b], %[e]\n\t" KELVO_SHA1_ROUND_TAIL
            : [e] "+r"(e), [b] "+r"(b), [b30] "=&r"(b_rot30), [t] "=&r"(scratch), [y] "=&r"(other)
            : [a] KELVO_SHA1_INPUT(a), [c] KELVO_SHA1_INPUT(c), [d] KELVO_SHA1_INPUT(d),
              [w] "m"(word_plus_constant));
  } else {  // parity: b ^ c ^ d
    __asm__(KELVO_SHA1_ROUND_HEAD
            "xor %[c], %[b]\n\t"
            "xor %[d], %[b]\n\t"
            "add %[b], %[e]\n\t" KELVO_SHA1_ROUND_TAIL
            : [e] "+r"(e), [b] "+r"(b), [b30] "=&r"(b_rot30), [t] "=&r"(scratch)
            : [a] KELVO_SHA1_INPUT(a), [c] KELVO_SHA1_INPUT(c), [d] KELVO_SHA1_INPUT(d),
              [w] "m"(word_plus_constant));
  }
#undef KELVO_SHA1_ROUND_HEAD
#undef KELVO_SHA1_ROUND_TAIL
  b = b_rot30;
}

// Rounds I to 79 of the block in half Half of the schedule; for the first block, the
// schedule's step before every fourth round, so that the vector work interleaves with the
// rounds. The five values
// move one name per round; after 80 rounds, a multiple of five, every value is back in its own
// name.
template <int I, int Half>
KELVO_AVX2_INLINE void rounds_from(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
                                   std::uint32_t& d, std::uint32_t& e, schedule& words) {
  if constexpr (I < 80) {
    if constexpr (I % 4 == 0 && Half == 0) {
      words.step<I / 4>();
    } else if constexpr (I % 4 == 0) {
      words.step_of_second<I / 4>();
    }
    round<I>(a, b, c, d, e, words.wk[8 * (I / 4) + 4 * Half + I % 4]);
    rounds_from<I + 1, Half>(e, a, b, c, d, words);
  }
}

template <int Half>
KELVO_AVX2_INLINE void compress_block(std::uint32_t* state, schedule& words) {
  std::uint32_t a = state[0];
  std::uint32_t b = state[1];
  std::uint32_t c = state[2];
  std::uint32_t d = state[3];
  std::uint32_t e = state[4];
  rounds_from<0, Half>(a, b, c, d, e, words);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

KELVO_AVX2 void sha1_compress_avx2(std::uint32_t* state, const std::uint8_t* blocks,
                                   std::size_t count) {
  alignas(32) std::uint32_t wk[160];
  schedule words{{}, wk, nullptr, nullptr};
  if (count > 0) {
    // A last block alone takes both halves, and the second one's rounds are not run.
    const std::uint8_t* second = count > 1 ? blocks + 64 : blocks;
    words.load<0>(blocks, second);
    words.load<1>(blocks, second);
    words.load<2>(blocks, second);
    words.load<3>(blocks, second);
  }
  while (count > 0) {
    words.next_first = count > 2 ? blocks + 128 : nullptr;
    words.next_second = count > 3 ? blocks + 192 : words.next_first;
    compress_block<0>(state, words);
    if (count == 1) {
      break;
    }
    compress_block<1>(state, words);
    count -= 2;
    blocks += 128;
  }
}

}  // namespace kelvo
