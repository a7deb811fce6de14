// SPDX-License-Identifier: GPL-2.0-or-later
// SHA-1 throughput of each compression engine built for this host through the whole engine,
// alone and interleaved with OpenSSL's in the same process, and of the file digest end to end
// on a warm file. bench/digest-speed runs these beside OpenSSL.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_scratch.h"
#include "digest/file_digest.h"
#include "digest/original_interface.h"
#include "digest/sha1.h"

namespace {

// One engine, called directly whatever the choice at run time would be.
void sha1_throughput(benchmark::State& state, const kelvo::sha1_engine* engine) {
  if (!engine->cpu_has()) {
    state.SkipWithError("this processor cannot run this engine");
    return;
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  for (auto _ : state) {
    kelvo::sha1_ctx ctx;
    kelvo::sha1_init(ctx);
    kelvo::sha1_update_with(ctx, data.data(), static_cast<std::uint32_t>(size), engine->compress);
    kelvo::sha1_final_with(ctx, engine->compress);
    benchmark::DoNotOptimize(ctx.buffer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

// OpenSSL's SHA-1 through libcrypto's EVP interface, loaded at run time so that building the
// benchmarks does not need it. OPENSSL_ia32cap, read when libcrypto starts, picks its code path.
struct openssl_sha1 {
  void* (*ctx_new)() = nullptr;
  const void* (*sha1)() = nullptr;
  int (*init)(void* ctx, const void* md, void* engine) = nullptr;
  int (*update)(void* ctx, const void* data, std::size_t size) = nullptr;
  int (*final)(void* ctx, unsigned char* digest, unsigned int* size) = nullptr;
  void* ctx = nullptr;
  const void* md = nullptr;

  void digest(const void* data, std::size_t size, unsigned char* out) const {
    unsigned int out_size = 0;
    init(ctx, md, nullptr);
    update(ctx, data, size);
    final(ctx, out, &out_size);
  }
};

bool load_openssl(openssl_sha1& openssl) {
  void* library = ::dlopen("libcrypto.so.3", RTLD_NOW);
  if (library == nullptr) {
    return false;
  }
  openssl.ctx_new = reinterpret_cast<void* (*)()>(::dlsym(library, "EVP_MD_CTX_new"));
  openssl.sha1 = reinterpret_cast<const void* (*)()>(::dlsym(library, "EVP_sha1"));
  openssl.init =
      reinterpret_cast<int (*)(void*, const void*, void*)>(::dlsym(library, "EVP_DigestInit_ex"));
  openssl.update = reinterpret_cast<int (*)(void*, const void*, std::size_t)>(
      ::dlsym(library, "EVP_DigestUpdate"));
  openssl.final = reinterpret_cast<int (*)(void*, unsigned char*, unsigned int*)>(
      ::dlsym(library, "EVP_DigestFinal_ex"));
  if (openssl.ctx_new == nullptr || openssl.sha1 == nullptr || openssl.init == nullptr ||
      openssl.update == nullptr || openssl.final == nullptr) {
    return false;
  }
  openssl.ctx = openssl.ctx_new();
  openssl.md = openssl.sha1();
  return openssl.ctx != nullptr && openssl.md != nullptr;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One engine and OpenSSL in turn on the same buffer, in slices of about a millisecond each, the
// two orders alternating, so that both meet the same load on the machine. Counters: each
// side's throughput over all its slices, and kelvo/openssl, the median of the slices' ratios.
void sha1_versus_openssl(benchmark::State& state, const kelvo::sha1_engine* engine) {
  static openssl_sha1 openssl;
  static const bool loaded = load_openssl(openssl);
  if (!loaded) {
    state.SkipWithError("cannot load libcrypto.so.3");
    return;
  }
  if (!engine->cpu_has()) {
    state.SkipWithError("this processor cannot run this engine");
    return;
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  const std::size_t per_slice = std::max<std::size_t>(1, (64U << 10) / size);
  unsigned char digest[20];
  const auto ours = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < per_slice; ++i) {
      kelvo::sha1_ctx ctx;
      kelvo::sha1_init(ctx);
      kelvo::sha1_update_with(ctx, data.data(), static_cast<std::uint32_t>(size), engine->compress);
      kelvo::sha1_final_with(ctx, engine->compress);
      benchmark::DoNotOptimize(ctx.buffer);
    }
    return seconds_since(start);
  };
  const auto theirs = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < per_slice; ++i) {
      openssl.digest(data.data(), size, digest);
      benchmark::DoNotOptimize(digest);
    }
    return seconds_since(start);
  };
  std::vector<double> ratios;
  double our_seconds = 0;
  double their_seconds = 0;
  bool ours_first = true;
  for (auto _ : state) {
    const double first = ours_first ? ours() : theirs();
    const double second = ours_first ? theirs() : ours();
    const double our_slice = ours_first ? first : second;
    const double their_slice = ours_first ? second : first;
    our_seconds += our_slice;
    their_seconds += their_slice;
    ratios.push_back(their_slice / our_slice);
    ours_first = !ours_first;
  }
  std::sort(ratios.begin(), ratios.end());
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(per_slice) *
                       static_cast<double>(size);
  state.counters["kelvo_MBps"] = bytes / our_seconds / 1e6;
  state.counters["openssl_MBps"] = bytes / their_seconds / 1e6;
  state.counters["kelvo/openssl"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

// hash_file on a "#!" file of the given size in the page cache: reads, stream and digest.
void hash_file_throughput(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string dir = kelvo::bench::scratch_parent() + "/kelvo-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("cannot make a scratch directory");
    return;
  }
  const std::string path = dir + "/script";
  std::string content(size, '\0');
  content[0] = '#';
  content[1] = '!';
  for (std::size_t i = 2; i < size; ++i) {
    content[i] = static_cast<char>(i * 131 + 7);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const bool written = fd >= 0 && ::write(fd, content.data(), size) == static_cast<ssize_t>(size);
  if (fd >= 0) {
    ::close(fd);
  }
  if (written) {
    char hex[kelvo::hex_digest_size];
    for (auto _ : state) {
      if (kelvo::hash_file(path.c_str(), hex, sizeof hex) != 0) {
        state.SkipWithError("no digest");
        break;
      }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
  } else {
    state.SkipWithError("cannot write the file");
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}
BENCHMARK(hash_file_throughput)->Arg(256 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

// The engines differ by host, so their benchmarks are registered from the table.
int main(int argc, char** argv) {
  for (const kelvo::sha1_engine& engine : kelvo::sha1_engines()) {
    benchmark::RegisterBenchmark((std::string("sha1_throughput/") + engine.name).c_str(),
                                 sha1_throughput, &engine)
        ->Arg(16 << 10)
        ->Arg(1 << 20);
    benchmark::RegisterBenchmark((std::string("sha1_versus_openssl/") + engine.name).c_str(),
                                 sha1_versus_openssl, &engine)
        ->Arg(16 << 10)
        ->Arg(1 << 20)
        ->Iterations(400);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
