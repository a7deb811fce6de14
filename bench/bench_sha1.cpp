// SHA-1 throughput of each compression engine built for this host through the whole engine,
// and of the file digest end to end on a warm file. bench/digest-speed runs these beside
// OpenSSL.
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

// The engines differ by host, so their benchmarks are registered from the table.
int main(int argc, char** argv) {
  for (const kelvo::sha1_engine& engine : kelvo::sha1_engines()) {
    benchmark::RegisterBenchmark((std::string("sha1_throughput/") + engine.name).c_str(),
                                 sha1_throughput, &engine)
        ->Arg(16 << 10)
        ->Arg(1 << 20);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
