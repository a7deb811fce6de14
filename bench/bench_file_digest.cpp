// SPDX-License-Identifier: GPL-2.0-or-later
// The file digest beside its peers, on the same files in the page cache, in one run:
//  - 20,000 small "#!" scripts (100 to 3,000 bytes, 1,000 to a directory): hash_file in a loop
//    in this process, kelvo-digest and sha1sum over all of them (as few processes as xargs
//    makes);
//  - 2,000 files of 64 KiB that have no digest: hash_file in a loop;
//  - one 1 GiB "#!" file: hash_file in this process, kelvo-digest, `openssl sha1` and sha1sum,
//    and the SHA-1 engine alone over as many bytes in memory.
// The counters bytes_read_per_file and read_calls_per_file come from /proc/self/io (rchar,
// syscr) over the loops in this process. bench/file-digest runs it pinned to one CPU, with the
// repetitions interleaved, and counts system calls per file with strace.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "base/descriptor_io.h"
#include "bench/bench_scratch.h"
#include "digest/file_digest.h"
#include "digest/original_interface.h"
#include "digest/sha1.h"

namespace {

bool write_file(const std::string& path, const std::string& text) {
  const kelvo::file_descriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  return fd && kelvo::write_whole(fd.get(), text.data(), text.size()) == 0;
}

// Files under a scratch directory, removed at the end, read once so that they are in the page
// cache; null_list names them for xargs -0.
struct file_set {
  std::string root;
  std::string null_list;
  std::size_t count = 0;
  bool ok = false;

  file_set(std::size_t files, std::string (*content)(std::size_t)) : count(files) {
    std::string pattern = kelvo::bench::scratch_parent() + "/kelvo-bench-digest-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return;
    }
    root = pattern;
    for (std::size_t i = 0; i < files; ++i) {
      const std::string dir = root + "/d" + std::to_string(i / 1000);
      if (i % 1000 == 0 && ::mkdir(dir.c_str(), 0755) != 0) {
        return;
      }
      const std::string path = dir + "/f" + std::to_string(i);
      if (!write_file(path, content(i))) {
        return;
      }
      null_list += path;
      null_list += '\0';
    }
    ok = write_file(root + "/files.null", null_list) &&
         std::system(("xargs -0 cat >/dev/null <" + root + "/files.null").c_str()) == 0;
  }
  ~file_set() {
    if (!root.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    }
  }
  file_set(const file_set&) = delete;
  file_set& operator=(const file_set&) = delete;
};

std::string small_script(std::size_t i) {
  const std::size_t size = 100 + (i * 7919) % 2900;
  std::string text = "#!/bin/sh\n# script " + std::to_string(i) + "\n";
  while (text.size() < size) {
    text += "echo step " + std::to_string(text.size()) + "\n";
  }
  return text;
}

std::string no_digest_file(std::size_t i) {
  return "plain text " + std::to_string(i) + "\n" + std::string(std::size_t{64} * 1024, 't');
}

std::string large_script(std::size_t) {
  std::string text(std::size_t{1} << 30, '\0');
  text[0] = '#';
  text[1] = '!';
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (std::size_t i = 2; i < text.size(); ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    text[i] = static_cast<char>(state >> 56);
  }
  return text;
}

const file_set& small_scripts() {
  static const file_set set(20000, small_script);
  return set;
}
const file_set& no_digest_files() {
  static const file_set set(2000, no_digest_file);
  return set;
}
const file_set& one_large_script() {
  static const file_set set(1, large_script);
  return set;
}

std::string tool_path() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path().parent_path() / "tools" / "kelvo-digest").string();
}

struct io_counts {
  double bytes = 0;
  double calls = 0;
};

io_counts read_io_counts() {
  io_counts counts;
  std::FILE* io = std::fopen("/proc/self/io", "r");
  if (io == nullptr) {
    return counts;
  }
  char key[32];
  long long value = 0;
  while (std::fscanf(io, "%31s %lld", key, &value) == 2) {
    if (std::strcmp(key, "rchar:") == 0) {
      counts.bytes = static_cast<double>(value);
    } else if (std::strcmp(key, "syscr:") == 0) {
      counts.calls = static_cast<double>(value);
    }
  }
  std::fclose(io);
  return counts;
}

void set_per_file(benchmark::State& state, std::size_t files) {
  state.counters["per_file"] =
      benchmark::Counter(static_cast<double>(files) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void hash_file_loop(benchmark::State& state, const file_set& (*set_of)()) {
  const file_set& set = set_of();
  if (!set.ok) {
    state.SkipWithError("cannot write the files");
    return;
  }
  const io_counts before = read_io_counts();
  for (auto _ : state) {
    char digest[kelvo::hex_digest_size];
    for (const char* path = set.null_list.data();
         path < set.null_list.data() + set.null_list.size(); path += std::strlen(path) + 1) {
      benchmark::DoNotOptimize(kelvo::hash_file(path, digest, kelvo::hex_digest_size));
    }
  }
  const io_counts after = read_io_counts();
  const double files = static_cast<double>(set.count) * static_cast<double>(state.iterations());
  // The counters' own reading (two calls, about 100 bytes) is spread over every file.
  state.counters["bytes_read_per_file"] = (after.bytes - before.bytes) / files;
  state.counters["read_calls_per_file"] = (after.calls - before.calls) / files;
  set_per_file(state, set.count);
}

void command_over(benchmark::State& state, const file_set& (*set_of)(), const char* program) {
  const file_set& set = set_of();
  if (!set.ok) {
    state.SkipWithError("cannot write the files");
    return;
  }
  const std::string name = program[0] == '\0' ? tool_path() : program;
  const std::string command =
      set.count == 1
          ? name + " " + set.null_list.substr(0, set.null_list.size() - 1) + " >/dev/null"
          : "xargs -0 " + name + " >/dev/null <" + set.root + "/files.null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(("failed: " + command).c_str());
      return;
    }
  }
  set_per_file(state, set.count);
}

// The SHA-1 engine alone over as many bytes as the 1 GiB file, from one 128 KiB block in memory:
// what hashing the file costs without reading it.
void engine_alone(benchmark::State& state) {
  std::string block(std::size_t{128} << 10, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<char>(i * 131 + 7);
  }
  for (auto _ : state) {
    kelvo::sha1_ctx ctx;
    kelvo::sha1_init(ctx);
    for (int i = 0; i < 8192; ++i) {
      kelvo::sha1_update(ctx, block.data(), static_cast<std::uint32_t>(block.size()));
    }
    kelvo::sha1_final(ctx);
    benchmark::DoNotOptimize(ctx.buffer);
  }
}

void settings(benchmark::internal::Benchmark* bench) {
  bench->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_CAPTURE(hash_file_loop, small_scripts, small_scripts)->Apply(settings);
BENCHMARK_CAPTURE(command_over, small_scripts_kelvo_digest, small_scripts, "")->Apply(settings);
BENCHMARK_CAPTURE(command_over, small_scripts_sha1sum, small_scripts, "sha1sum")->Apply(settings);
BENCHMARK_CAPTURE(hash_file_loop, no_digest_files, no_digest_files)->Apply(settings);
BENCHMARK_CAPTURE(hash_file_loop, large_script, one_large_script)->Apply(settings);
BENCHMARK(engine_alone)->Apply(settings);
BENCHMARK_CAPTURE(command_over, large_script_kelvo_digest, one_large_script, "")->Apply(settings);
BENCHMARK_CAPTURE(command_over, large_script_openssl, one_large_script, "openssl sha1")
    ->Apply(settings);
BENCHMARK_CAPTURE(command_over, large_script_sha1sum, one_large_script, "sha1sum")->Apply(settings);

}  // namespace

BENCHMARK_MAIN();
