// SPDX-License-Identifier: GPL-2.0-or-later
// The table of compression engines built for this host, what the processor has of them, and
// the choice between them (KELVO_SHA1_ENGINE).
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "digest/sha1.h"
#include "digest/sha1_compress.h"

#if KELVO_SHA1_X86
#include <cpuid.h>
#endif
#if KELVO_SHA1_ARM
#include <sys/auxv.h>
#if defined(__arm__)
#include <asm/hwcap.h>  // HWCAP2_SHA1
#endif
#endif
namespace kelvo {
namespace {

bool always() { return true; }

constexpr std::uint32_t leaf1_ecx_ssse3 = 1U << 9;
constexpr std::uint32_t leaf1_ecx_sse41 = 1U << 19;
constexpr std::uint32_t leaf1_ecx_osxsave = 1U << 27;
constexpr std::uint32_t leaf1_ecx_avx = 1U << 28;
constexpr std::uint32_t leaf7_ebx_bmi1 = 1U << 3;
constexpr std::uint32_t leaf7_ebx_avx2 = 1U << 5;
constexpr std::uint32_t leaf7_ebx_bmi2 = 1U << 8;
constexpr std::uint32_t leaf7_ebx_sha = 1U << 29;
constexpr std::uint64_t xcr0_sse_and_avx_state = 0x6;  // bits 1 and 2

bool all_of(std::uint64_t word, std::uint64_t bits) { return (word & bits) == bits; }

#if KELVO_SHA1_X86
// Leaf 1, leaf 7 subleaf 0 (zero where the processor lacks a leaf), and XCR0 where the
// processor lets it be read.
x86_cpu_words read_x86_cpu_words() {
  x86_cpu_words words;
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
    words.leaf1_ecx = ecx;
  }
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
    words.leaf7_ebx = ebx;
  }
  if ((words.leaf1_ecx & leaf1_ecx_osxsave) != 0) {
    unsigned xcr0_low = 0;
    unsigned xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    words.xcr0 = (std::uint64_t{xcr0_high} << 32) | xcr0_low;
  }
  return words;
}

bool cpu_has_ssse3() { return x86_words_have_ssse3(read_x86_cpu_words()); }
bool cpu_has_avx2() { return x86_words_have_avx2(read_x86_cpu_words()); }
bool cpu_has_shaext() { return x86_words_have_shaext(read_x86_cpu_words()); }
#endif

#if KELVO_SHA1_ARM
// The kernel reports the instructions, since reading the ID registers traps in user mode.
bool cpu_has_armv8() {
#if defined(__aarch64__)
  return (::getauxval(AT_HWCAP) & HWCAP_SHA1) != 0;
#else
  return (::getauxval(AT_HWCAP2) & HWCAP2_SHA1) != 0;
#endif
}
#endif

// Plainest first; the choice prefers the later ones.
constexpr sha1_engine engines[] = {
    {"portable", sha1_compress_portable, always, "nothing"},
#if KELVO_SHA1_X86
    {"ssse3", sha1_compress_ssse3, cpu_has_ssse3, "SSSE3 (cpuid leaf 1, ECX bit 9)"},
    {"avx2", sha1_compress_avx2, cpu_has_avx2,
     "AVX2, BMI1 and BMI2 (cpuid leaf 7, EBX bits 5, 3 and 8) and the AVX state saved by the "
     "operating system (XCR0 bits 1 and 2)"},
    {"shaext", sha1_compress_shaext, cpu_has_shaext,
     "the SHA extensions (cpuid leaf 7, EBX bit 29), SSSE3 and SSE4.1"},
#endif
#if KELVO_SHA1_ARM && defined(__aarch64__)
    {"armv8", sha1_compress_armv8, cpu_has_armv8, "the SHA-1 instructions (HWCAP_SHA1)"},
#elif KELVO_SHA1_ARM
    {"armv8", sha1_compress_armv8, cpu_has_armv8, "the SHA-1 instructions (HWCAP2_SHA1)"},
#endif
};
constexpr std::size_t engine_count = sizeof engines / sizeof engines[0];

std::size_t choose_for_this_process() {
  bool cpu_has[engine_count];
  for (std::size_t i = 0; i < engine_count; ++i) {
    cpu_has[i] = engines[i].cpu_has();
  }
  return sha1_pick_engine(std::getenv("KELVO_SHA1_ENGINE"), cpu_has);
}

}  // namespace

std::span<const sha1_engine> sha1_engines() { return engines; }

bool x86_words_have_ssse3(const x86_cpu_words& words) {
  return all_of(words.leaf1_ecx, leaf1_ecx_ssse3);
}

// AVX2 for the message schedule and BMI1/BMI2 for the rounds; the 256-bit registers only where
// the operating system saves them.
bool x86_words_have_avx2(const x86_cpu_words& words) {
  return all_of(words.leaf1_ecx, leaf1_ecx_osxsave | leaf1_ecx_avx) &&
         all_of(words.xcr0, xcr0_sse_and_avx_state) &&
         all_of(words.leaf7_ebx, leaf7_ebx_avx2 | leaf7_ebx_bmi1 | leaf7_ebx_bmi2);
}

// The SHA path also uses SSSE3 and SSE4.1 instructions.
bool x86_words_have_shaext(const x86_cpu_words& words) {
  return all_of(words.leaf1_ecx, leaf1_ecx_ssse3 | leaf1_ecx_sse41) &&
         all_of(words.leaf7_ebx, leaf7_ebx_sha);
}

std::size_t sha1_pick_engine(const char* requested, std::span<const bool> cpu_has) {
  const std::size_t count = cpu_has.size() < engine_count ? cpu_has.size() : engine_count;
  std::size_t limit = count;  // pick below this index
  if (requested != nullptr) {
    for (std::size_t i = 0; i < count; ++i) {
      if (std::strcmp(requested, engines[i].name) == 0) {
        limit = i + 1;
        break;
      }
    }
  }
  for (std::size_t i = limit; i > 1; --i) {
    if (cpu_has[i - 1]) {
      return i - 1;
    }
  }
  return 0;
}

// The choice, made on first use so that starting a program costs nothing. An atomic rather than
// a function-local static: a static's guard would bring the C++ runtime's guard and exception
// machinery into the statically linked hook, whose start-up it would lengthen.
constinit std::atomic<int> chosen_engine{-1};

const sha1_engine& sha1_engine_chosen() {
  int chosen = chosen_engine.load(std::memory_order_acquire);
  if (chosen < 0) {
    // Threads that race here compute the same choice; the first one stored is the one kept.
    int expected = -1;
    const int mine = static_cast<int>(choose_for_this_process());
    chosen = chosen_engine.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)
                 ? mine
                 : expected;
  }
  return engines[chosen];
}

}  // namespace kelvo
