// The eighty scalar rounds over a message schedule made beforehand, for the engines that make
// the schedule with vector instructions. Everything here is inlined into its caller, so it takes
// on the caller's instruction set (the BMI rotates and and-not where the caller has them).
#pragma once

#include <bit>
#include <cstdint>

namespace kelvo::sha1_rounds {

// The round constants, one per 20 rounds; the engines add them into the schedule.
inline constexpr std::uint32_t round_constant[4] = {0x5a827999U, 0x6ed9eba1U, 0x8f1bbcdcU,
                                                    0xca62c1d6U};

// e plus the round function of quarter Q (rounds 20Q to 20Q+19). With an and-not instruction,
// choose and majority are each a sum of two terms with no bits in common, so the two additions
// need not wait for each other; without it, choose takes three operations in the classic form.
template <int Q, bool AndNot>
[[gnu::always_inline]] inline std::uint32_t add_round_function(std::uint32_t e, std::uint32_t b,
                                                               std::uint32_t c, std::uint32_t d) {
  if constexpr (Q == 0 && AndNot) {
    return e + (b & c) + (~b & d);  // choose
  } else if constexpr (Q == 0) {
    return e + (d ^ (b & (c ^ d)));
  } else if constexpr (Q == 2) {
    return e + (b & c) + (d & (b ^ c));  // majority
  } else {
    return e + (b ^ c ^ d);  // parity
  }
}

// Round I, with word_plus_constant = W[I] + K: only e and b change, and the caller renames the
// five values instead of moving them (a, b, c, d, e become e, a, b, c, d for the next round).
template <int I, bool AndNot>
[[gnu::always_inline]] inline void round(std::uint32_t a, std::uint32_t& b, std::uint32_t c,
                                         std::uint32_t d, std::uint32_t& e,
                                         std::uint32_t word_plus_constant) {
  e = add_round_function<I / 20, AndNot>(e + word_plus_constant, b, c, d) + std::rotl(a, 5);
  b = std::rotl(b, 30);
}

}  // namespace kelvo::sha1_rounds
