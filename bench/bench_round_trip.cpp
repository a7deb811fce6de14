// SPDX-License-Identifier: GPL-2.0-or-later
// One request and its acknowledgement through kelvo-hash-peer, against a minimal two-process
// ping-pong over two pipes (a forked child that reads whatever arrives and writes 3 bytes back),
// with the same client loop and the same request line, in one run whose repetitions of the two
// are interleaved at random; beside them the library's own client, send_hash_request, through
// the peer. The client and the service sit on two fixed CPUs in every case (the first two this
// process may use; KELVO_BENCH_NO_PIN=1 leaves placement to the scheduler).
//
// Run without KELVO_HASH_FDS, the program runs itself again as the command of the
// kelvo-hash-peer of its build tree (../tools/kelvo-hash-peer beside this program's directory, or
// KELVO_HASH_PEER), whose printed requests go to /dev/null; the report still comes on standard
// output. At the end it prints the ratio of the medians, round trip through the peer over
// ping-pong, and exits 1 when it is above the goal of 1.3.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "report/channel.h"
#include "report/environment_entry_points.h"
#include "report/request_line.h"

namespace {

constexpr double goal = 1.3;
constexpr char output_fd_variable[] = "KELVO_BENCH_OUTPUT_FD";

// The request the hook sends for a preinst whose digest a manifest declares.
constexpr char package[] = "foo";
constexpr char script_path[] = "/var/lib/dpkg/tmp.ci/preinst";
constexpr char digest[] = "0123456789abcdef0123456789abcdef01234567";
const std::string request_line = [] {
  std::string line(kelvo::request_buffer_size(package, script_path), '\0');
  line.resize(static_cast<std::size_t>(
      kelvo::format_request_line(line.data(), line.size(), package, script_path, digest, true)));
  return line;
}();

// The first two CPUs this process may use: the client's and the service's; none to pin nothing.
struct cpu_pair {
  int client = -1;
  int service = -1;
};

cpu_pair chosen_cpus() {
  static const cpu_pair cpus = [] {
    cpu_pair chosen;
    cpu_set_t allowed;
    if (std::getenv("KELVO_BENCH_NO_PIN") != nullptr ||
        ::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
      return chosen;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE && chosen.service < 0; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        (chosen.client < 0 ? chosen.client : chosen.service) = cpu;
      }
    }
    return chosen.service < 0 ? cpu_pair{} : chosen;
  }();
  return cpus;
}

void pin(pid_t pid, int cpu) {
  if (cpu < 0) {
    return;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ::sched_setaffinity(pid, sizeof one, &one);
}

// The client's half of one exchange: the request in one write, then 3 bytes.
bool round_trip(int write_fd, int read_fd) {
  if (::write(write_fd, request_line.data(), request_line.size()) !=
      static_cast<ssize_t>(request_line.size())) {
    return false;
  }
  char ack[3];
  for (std::size_t got = 0; got < sizeof ack;) {
    const ssize_t n = ::read(read_fd, ack + got, sizeof ack - got);
    if (n <= 0) {
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void pipe_ping_pong(benchmark::State& state) {
  int requests[2];
  int acks[2];
  if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(acks, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(requests[1]);
    ::close(acks[0]);
    pin(0, chosen_cpus().service);
    char buffer[4096];
    while (::read(requests[0], buffer, sizeof buffer) > 0) {
      if (::write(acks[1], "ACK", 3) != 3) {
        break;
      }
    }
    ::_exit(0);
  }
  ::close(requests[0]);
  ::close(acks[1]);
  for (auto _ : state) {
    if (!round_trip(requests[1], acks[0])) {
      state.SkipWithError("the ping-pong child went away");
      break;
    }
  }
  ::close(requests[1]);
  ::close(acks[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
}

bool channel(std::int32_t& read_fd, std::int32_t& write_fd) {
  return kelvo::get_hash_fds(read_fd, write_fd) == 0;
}

void peer_round_trip(benchmark::State& state) {
  std::int32_t read_fd = -1;
  std::int32_t write_fd = -1;
  if (!channel(read_fd, write_fd)) {
    state.SkipWithError("no channel");
    return;
  }
  for (auto _ : state) {
    if (!round_trip(write_fd, read_fd)) {
      state.SkipWithError("the peer went away");
      break;
    }
  }
}

void send_hash_request_through_peer(benchmark::State& state) {
  std::int32_t read_fd = -1;
  std::int32_t write_fd = -1;
  if (!channel(read_fd, write_fd)) {
    state.SkipWithError("no channel");
    return;
  }
  for (auto _ : state) {
    if (kelvo::send_hash_request(package, script_path, digest, true, read_fd, write_fd) != 0) {
      state.SkipWithError("the peer went away");
      break;
    }
  }
}

void settings(benchmark::internal::Benchmark* bench) {
  bench->Unit(benchmark::kMicrosecond)
      ->UseRealTime()
      ->MinTime(0.2)
      ->Repetitions(15)
      ->ReportAggregatesOnly(true);
}

BENCHMARK(pipe_ping_pong)->Apply(settings);
BENCHMARK(peer_round_trip)->Apply(settings);
BENCHMARK(send_hash_request_through_peer)->Apply(settings);

// The console report, keeping each benchmark's median time per exchange.
class median_reporter : public benchmark::ConsoleReporter {
 public:
  median_reporter() : ConsoleReporter(::isatty(STDOUT_FILENO) != 0 ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median" && !run.error_occurred) {
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints the ratio against the goal: 0 when it is met, 1 when not (or nothing was measured).
  int summarise() const {
    const auto peer = medians_.find("peer_round_trip");
    const auto ping_pong = medians_.find("pipe_ping_pong");
    if (peer == medians_.end() || ping_pong == medians_.end() || ping_pong->second <= 0) {
      std::printf("round trip: no figures\n");
      return 1;
    }
    const double ratio = peer->second / ping_pong->second;
    const cpu_pair cpus = chosen_cpus();
    std::printf(
        "\nround trip through kelvo-hash-peer %.2f us, pipe ping-pong %.2f us (medians, %s): "
        "%.2fx; goal: at most %.2fx\n%s\n",
        peer->second, ping_pong->second,
        cpus.client < 0 ? "not pinned" : "client and service each on a CPU of its own", ratio, goal,
        ratio <= goal ? "goal met" : "goal missed");
    return ratio <= goal ? 0 : 1;
  }

 private:
  std::map<std::string, double> medians_;
};

// Runs this program again as the command of kelvo-hash-peer; returns only when that fails.
int run_under_peer(char** argv) {
  std::string peer =
      std::getenv("KELVO_HASH_PEER") != nullptr ? std::getenv("KELVO_HASH_PEER") : std::string();
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    std::perror("bench_round_trip: /proc/self/exe");
    return 1;
  }
  self[length] = '\0';
  if (peer.empty()) {
    const std::string directory(self, std::strrchr(self, '/') - self);
    peer = directory + "/../tools/kelvo-hash-peer";
  }
  // The peer gives its command standard error for standard output, and prints the requests on
  // its own: the report goes out through a copy of standard output, the requests to /dev/null.
  const int output = ::fcntl(STDOUT_FILENO, F_DUPFD, 10);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (output < 0 || null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) {
    std::perror("bench_round_trip: redirecting standard output");
    return 1;
  }
  ::setenv(output_fd_variable, std::to_string(output).c_str(), 1);
  std::vector<char*> command = {peer.data(), const_cast<char*>("--"), self};
  for (char** arg = argv + 1; *arg != nullptr; ++arg) {
    command.push_back(*arg);
  }
  command.push_back(nullptr);
  ::execv(peer.c_str(), command.data());
  ::dup2(output, STDOUT_FILENO);
  std::fprintf(stderr, "bench_round_trip: cannot run %s: %s\n", peer.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("KELVO_HASH_FDS") == nullptr) {
    return run_under_peer(argv);
  }
  if (const char* output = std::getenv(output_fd_variable)) {
    ::dup2(std::atoi(output), STDOUT_FILENO);
  }
  const cpu_pair cpus = chosen_cpus();
  pin(0, cpus.client);
  pin(::getppid(), cpus.service);  // the peer, whose command this process is
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  median_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.summarise();
}
