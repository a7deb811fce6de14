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

// The round function of quarter Q (rounds 20Q to 20Q+19) added to e. Choose and majority are
// each a sum of two terms with no bits in common, so the two additions need not wait for each
// other.
template <int Q>
[[gnu::always_inline]] inline std::uint32_t add_round_function(std::uint32_t e, std::uint32_t b,
                                                               std::uint32_t c, std::uint32_t d) {
  if constexpr (Q == 0) {
    return e + (b & c) + (~b & d);  // choose
  } else if constexpr (Q == 2) {
    return e + (b & c) + (d & (b ^ c));  // majority
  } else {
    return e + (b ^ c ^ d);  // parity
  }
}

// Round I with wk[I] = W[I] + K. The working values stay in v and change names instead of
// places: at round I, a is v[(5 - I % 5) % 5], b the one after it, and so on round the five, and
// only e and b change.
template <int I>
[[gnu::always_inline]] inline void round(std::uint32_t (&v)[5], const std::uint32_t* wk) {
  constexpr int at = (5 - I % 5) % 5;
  const std::uint32_t a = v[at];
  std::uint32_t& b = v[(at + 1) % 5];
  const std::uint32_t c = v[(at + 2) % 5];
  const std::uint32_t d = v[(at + 3) % 5];
  std::uint32_t& e = v[(at + 4) % 5];
  e = add_round_function<I / 20>(e + wk[I], b, c, d) + std::rotl(a, 5);
  b = std::rotl(b, 30);
}

// Rounds First to Last - 1.
template <int First, int Last>
[[gnu::always_inline]] inline void rounds(std::uint32_t (&v)[5], const std::uint32_t* wk) {
  if constexpr (First < Last) {
    round<First>(v, wk);
    rounds<First + 1, Last>(v, wk);
  }
}

}  // namespace kelvo::sha1_rounds
