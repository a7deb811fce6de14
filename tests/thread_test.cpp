// SPDX-License-Identifier: GPL-2.0-or-later
// The workers' threads: the CPUs a process may use, as its affinity mask gives them, kernel
// state of a thread's own, and threads with small stacks that run what they are given.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "tests/support/process.h"

namespace kelvo {
namespace {

// The CPUs of this process's mask, in order.
std::vector<int> allowed_cpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mask)) {
        cpus.push_back(cpu);
      }
    }
  }
  return cpus;
}

// As under taskset: one CPU, then two, of those this process may use.
TEST(UsableCpus, AreTheAffinityMasksNotTheOnlineOnes) {
  const std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(usable_cpu_count(), cpus.size());
  for (std::size_t wanted : {std::size_t{1}, std::size_t{2}}) {
    if (wanted > cpus.size()) {
      continue;
    }
    SCOPED_TRACE(std::to_string(wanted) + " CPUs allowed");
    const std::string found = test::check_in_child([&] {
      cpu_set_t mask;
      CPU_ZERO(&mask);
      for (std::size_t i = 0; i < wanted; ++i) {
        CPU_SET(cpus[i], &mask);
      }
      if (::sched_setaffinity(0, sizeof mask, &mask) != 0) {
        return std::string("skip: the affinity cannot be set here");
      }
      const unsigned counted = usable_cpu_count();
      return counted == wanted ? std::string() : "counted " + std::to_string(counted);
    });
    if (test::check_skipped(found)) {
      GTEST_SKIP() << found;
    }
    EXPECT_EQ(found, "");
  }
}

// A worker's own descriptor table: what it opens is not open in the other threads, and what was
// open before is still open in it. Its credentials say what they said.
TEST(PrivateFileState, TheThreadsDescriptorsAreItsOwnAndItsCredentialsUnchanged) {
  struct seen {
    int inherited_flags = -1;  // fcntl(F_GETFD) of a descriptor open before, in the thread
    int own = -1;              // a descriptor the thread opened after
    uid_t uid = 0;
    gid_t gid = 0;
  } in_thread;
  const int before = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(before, 0);
  std::thread worker([&] {
    take_private_file_state();
    in_thread.inherited_flags = ::fcntl(before, F_GETFD);
    const int opened = ::open("/dev/null", O_RDONLY);
    in_thread.own = opened >= 0 ? ::fcntl(opened, F_DUPFD_CLOEXEC, 900) : -1;
    in_thread.uid = ::geteuid();
    in_thread.gid = ::getegid();
  });
  worker.join();
  EXPECT_EQ(in_thread.inherited_flags, FD_CLOEXEC);
  ASSERT_GE(in_thread.own, 900);
  errno = 0;
  EXPECT_EQ(::fcntl(in_thread.own, F_GETFD), -1) << "the thread's descriptor is open here too";
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(in_thread.uid, ::geteuid());
  EXPECT_EQ(in_thread.gid, ::getegid());
  ::close(before);
}

TEST(SmallThread, RunsItsFunctionOnceAndIsJoinedBeforeItGoes) {
  std::atomic<int> runs{0};
  {
    small_thread threads[4];
    for (small_thread& thread : threads) {
      ASSERT_TRUE(thread.start(
          [](void* count) { static_cast<std::atomic<int>*>(count)->fetch_add(1); }, &runs));
    }
  }  // each joined here
  EXPECT_EQ(runs.load(), 4);
}

}  // namespace
}  // namespace kelvo
