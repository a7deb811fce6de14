// SPDX-License-Identifier: GPL-2.0-or-later
// The package file report of a package of many small listed "#!" files (1,000 to 100,000), from
// its dpkg file list, against a hash service thread that acknowledges each request; beside it
// hash_file alone and sha1sum over the same files. Per-file times are the counters "per_file".
//
// The report reads dpkg's database from the admin directory that DPKG_ADMINDIR names: a scratch
// one under /tmp, so that neither root nor a namespace is needed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_scratch.h"
#include "digest/file_digest.h"
#include "digest/original_interface.h"
#include "report/environment_entry_points.h"
#include "report/package_report.h"

namespace {

constexpr const char* package = "kelvo-bench";

// A scratch admin directory with an empty info/, which DPKG_ADMINDIR names from then on; removed
// at exit.
struct scratch_admin {
  std::string path;  // empty when it could not be made
  std::string made;  // what to remove

  scratch_admin() {
    std::string pattern = kelvo::bench::scratch_parent() + "/kelvo-bench-admin-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return;
    }
    made = pattern;
    if (::mkdir((made + "/info").c_str(), 0755) == 0 &&
        ::setenv("DPKG_ADMINDIR", made.c_str(), 1) == 0) {
      path = made;
    }
  }
  ~scratch_admin() {
    if (!made.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    }
  }
  scratch_admin(const scratch_admin&) = delete;
  scratch_admin& operator=(const scratch_admin&) = delete;
};

const std::string& admin_dir() {
  static const scratch_admin admin;
  return admin.path;
}

bool write_whole(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) {
    return false;
  }
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// count small "#!" scripts under a scratch directory, 1,000 to a directory, and the package's
// file list naming them (with their directories, as dpkg lists them).
struct file_tree {
  std::string root;
  std::string list_text;  // the package's file list
  std::string null_list;  // the files, NUL-separated, for xargs -0
  std::size_t count = 0;
  bool ok = false;

  explicit file_tree(std::size_t files) : count(files) {
    std::string pattern = kelvo::bench::scratch_parent() + "/kelvo-bench-report-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return;
    }
    root = pattern;
    list_text = "/.\n/tmp\n" + root + "\n";
    for (std::size_t i = 0; i < files; ++i) {
      const std::string dir = root + "/d" + std::to_string(i / 1000);
      if (i % 1000 == 0) {
        if (::mkdir(dir.c_str(), 0755) != 0) {
          return;
        }
        list_text += dir + "\n";
      }
      const std::string path = dir + "/tool" + std::to_string(i);
      if (!write_whole(path, "#!/bin/sh\n# tool " + std::to_string(i) + "\nexit 0\n")) {
        return;
      }
      list_text += path + "\n";
      null_list += path;
      null_list += '\0';
    }
    ok = write_whole(root + "/files.null", null_list);
  }
  ~file_tree() {
    if (!root.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    }
  }
  file_tree(const file_tree&) = delete;
  file_tree& operator=(const file_tree&) = delete;
};

const file_tree& tree_of(std::size_t files) {
  static std::map<std::size_t, std::unique_ptr<file_tree>> trees;
  auto& tree = trees[files];
  if (!tree) {
    tree = std::make_unique<file_tree>(files);
  }
  return *tree;
}

// A hash service on a thread: reads requests in large reads and acknowledges each newline (every
// request ends with its only newline) with 3 bytes as soon as it has read it.
class ack_peer {
 public:
  // acks_ahead > 0: that many acknowledgements are in the channel before the first request, so
  // that the report never waits for the peer's thread to be scheduled.
  explicit ack_peer(std::size_t acks_ahead = 0) {
    int requests[2];
    int acks[2];
    if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(acks, O_CLOEXEC) != 0) {
      return;
    }
    if (acks_ahead > 0) {
      const std::string ahead(acks_ahead * 3, 'A');
      if (::fcntl(acks[1], F_SETPIPE_SZ, static_cast<int>(ahead.size())) <
              static_cast<int>(ahead.size()) ||
          ::write(acks[1], ahead.data(), ahead.size()) != static_cast<ssize_t>(ahead.size())) {
        // No channel: the report's requests fail at once and the request count shows it.
        for (const int fd : {requests[0], requests[1], acks[0], acks[1]}) {
          ::close(fd);
        }
        return;
      }
    }
    report_write_ = requests[1];
    report_read_ = acks[0];
    thread_ = std::thread([request_fd = requests[0], ack_fd = acks[1], acks_ahead, this] {
      char chunk[65536];
      bool open = true;
      while (open) {
        const ssize_t got = ::read(request_fd, chunk, sizeof chunk);
        open = got > 0;
        for (ssize_t i = 0; open && i < got; ++i) {
          if (chunk[i] == '\n') {
            ++requests_;
            open = acks_ahead > 0 || ::write(ack_fd, "ACK", 3) == 3;
          }
        }
      }
      ::close(request_fd);
      ::close(ack_fd);
    });
  }
  ~ack_peer() { finish(); }
  ack_peer(const ack_peer&) = delete;
  ack_peer& operator=(const ack_peer&) = delete;

  std::string fds_value() const {
    return std::to_string(report_read_) + ":" + std::to_string(report_write_);
  }
  // Ends the channel and returns the number of requests the peer read.
  std::size_t finish() {
    if (thread_.joinable()) {
      ::close(report_write_);
      thread_.join();
      ::close(report_read_);
    }
    return requests_;
  }

 private:
  int report_read_ = -1;
  int report_write_ = -1;
  std::size_t requests_ = 0;
  std::thread thread_;
};

void set_per_file(benchmark::State& state, std::size_t files) {
  state.counters["per_file"] =
      benchmark::Counter(static_cast<double>(files) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetComplexityN(static_cast<std::int64_t>(files));
}

void package_report_listed_files(benchmark::State& state, bool acks_ahead) {
  if (admin_dir().empty()) {
    state.SkipWithError("cannot make a scratch admin directory");
    return;
  }
  const auto files = static_cast<std::size_t>(state.range(0));
  const file_tree& tree = tree_of(files);
  const std::string info = admin_dir() + "/info/" + package;
  if (!tree.ok || !write_whole(info + ".list", tree.list_text) ||
      !write_whole(info + ".postinst", "#!/bin/sh\nexit 0\n") ||
      // A few diversions of other packages' files: each listed file is looked up in them.
      !write_whole(admin_dir() + "/diversions",
                   "/usr/bin/a\n/usr/bin/a.real\nother\n/usr/bin/b\n/usr/bin/b.real\nother\n"
                   "/usr/bin/c\n/usr/bin/c.real\nother\n")) {
    state.SkipWithError("cannot write the package's files");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    ack_peer peer(acks_ahead ? files + 1 : 0);
    ::setenv("KELVO_HASH_FDS", peer.fds_value().c_str(), 1);
    // The one "No digsigsums file" per report is not worth a terminal line per iteration.
    const int saved_stderr = ::dup(2);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, 2);
    state.ResumeTiming();
    benchmark::DoNotOptimize(kelvo::report_package_files(package));
    state.PauseTiming();
    ::dup2(saved_stderr, 2);
    ::close(saved_stderr);
    ::close(null_fd);
    ::unsetenv("KELVO_HASH_FDS");
    if (peer.finish() != files + 1) {
      state.SkipWithError("the report did not send one request per file and the postinst");
      return;
    }
    state.ResumeTiming();
  }
  set_per_file(state, files);
}

// The digest engine alone over the same files.
void hash_file_listed_files(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const file_tree& tree = tree_of(files);
  if (!tree.ok) {
    state.SkipWithError("cannot write the files");
    return;
  }
  for (auto _ : state) {
    char digest[kelvo::hex_digest_size];
    for (const char* path = tree.null_list.data();
         path < tree.null_list.data() + tree.null_list.size(); path += std::strlen(path) + 1) {
      benchmark::DoNotOptimize(kelvo::hash_file(path, digest, kelvo::hex_digest_size));
    }
  }
  set_per_file(state, files);
}

// sha1sum over the same files, as few processes as xargs makes of them.
void sha1sum_listed_files(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const file_tree& tree = tree_of(files);
  if (!tree.ok) {
    state.SkipWithError("cannot write the files");
    return;
  }
  const std::string command = "xargs -0 sha1sum >/dev/null <" + tree.root + "/files.null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sha1sum failed");
      return;
    }
  }
  set_per_file(state, files);
}

void sizes(benchmark::internal::Benchmark* bench) {
  bench->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_CAPTURE(package_report_listed_files, acked_in_turn, false)
    ->Apply(sizes)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(package_report_listed_files, acked_ahead, true)
    ->Apply(sizes)
    ->Complexity(benchmark::oN);
BENCHMARK(hash_file_listed_files)->Apply(sizes)->Complexity(benchmark::oN);
BENCHMARK(sha1sum_listed_files)->Apply(sizes)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
