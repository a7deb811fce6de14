// SHA-1 throughput of both compression implementations through the whole engine, and of the
// file digest end to end on a warm file. bench/digest-speed runs these beside OpenSSL.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "digest/file_digest.h"
#include "digest/sha1.h"

namespace {

void sha1_throughput(benchmark::State& state, kelvo::sha1_compress_fn compress) {
#if KELVO_SHA1_X86
  if (compress == kelvo::sha1_compress_shani && !kelvo::sha1_cpu_has_sha_extensions()) {
    state.SkipWithError("this processor has no SHA extensions");
    return;
  }
#endif
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  for (auto _ : state) {
    kelvo::sha1_ctx ctx;
    kelvo::sha1_init(ctx);
    kelvo::sha1_update_with(ctx, data.data(), static_cast<std::uint32_t>(size), compress);
    kelvo::sha1_final_with(ctx, compress);
    benchmark::DoNotOptimize(ctx.buffer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}
BENCHMARK_CAPTURE(sha1_throughput, portable, kelvo::sha1_compress_portable)
    ->Arg(16 << 10)
    ->Arg(1 << 20);
#if KELVO_SHA1_X86
BENCHMARK_CAPTURE(sha1_throughput, shani, kelvo::sha1_compress_shani)->Arg(16 << 10)->Arg(1 << 20);
#endif

// hash_file on a "#!" file of the given size in the page cache: reads, stream and digest.
void hash_file_throughput(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  char dir[] = "/tmp/kelvo-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("cannot make a scratch directory");
    return;
  }
  const std::string path = std::string(dir) + "/script";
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
  ::rmdir(dir);
}
BENCHMARK(hash_file_throughput)->Arg(256 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
