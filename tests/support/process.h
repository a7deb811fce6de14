// SPDX-License-Identifier: GPL-2.0-or-later
// Running the system's executables from tests, and capturing what in-process code writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::test {

struct env_change {
  std::string name;
  std::optional<std::string> value;  // none: unset
};

struct run_result {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// The executable-runner prefix. When KELVO_TEST_EXEC_WRAPPER is set and not empty (the valgrind
// check sets it), every run of one of the project's own executables, a path under the build tree
// (KELVO_BINARY_DIR), goes through it: `$KELVO_TEST_EXEC_WRAPPER /path/to/exe args...`. Its
// value is split at blanks, as the shell splits an unquoted expansion, so that it may carry
// options; its first word is looked up in PATH when it holds no "/". Returns argv with that
// prefix in front, or argv unchanged (another program, no wrapper, or already prefixed). Build
// every command that execs one of the project's executables with it, also where a shell or
// kelvo-hash-peer execs it on the test's behalf; run_program applies it to argv itself.
std::vector<std::string> project_command(std::vector<std::string> argv);

// Runs argv[0] (a path; through the executable-runner prefix when it is one of the project's
// executables) with this process's environment changed as given, standard input from input, and
// every descriptor in keep_fds inherited as it is. Output is captured whole.
run_result run_program(const std::vector<std::string>& argv,
                       const std::vector<env_change>& env = {}, const std::string& input = "",
                       const std::vector<int>& keep_fds = {});

// The same with standard output redirected by the shell's redirection (">/dev/full", ">&-"),
// for a program that must see its output fail: run.out stays empty. To close standard output,
// close standard input too ("<&- >&-"): a runner in front (valgrind) would otherwise take
// descriptor 1 with the first file it opens, and the program would find it open.
run_result run_with_output(const std::string& redirection, const std::vector<std::string>& argv,
                           const std::vector<env_change>& env = {});

// Sets or unsets an environment variable for the life of the object.
class scoped_env {
 public:
  scoped_env(std::string name, std::optional<std::string> value);
  ~scoped_env();
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Redirects descriptor 2 (and stderr) to a file while alive; text() is what was written.
class stderr_capture {
 public:
  stderr_capture();
  ~stderr_capture();
  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;
  std::string text();

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
};

// Checks run in a child process say what they found in words: check returns "" when every
// condition it checks holds, else which did not and what it saw (or "skip: WHY" when it cannot
// check here). The result is what check returned, or, when the child ended before it could say,
// how it ended ("the child was killed by signal 14", "the child exited with status 1").
std::string check_in_child(const std::function<std::string()>& check);
// The same in a child for which file modes hold: root drops to an unprivileged uid and gid
// (65534), another user runs as itself; none when that child could still open any file (a
// capability kept, root unable to drop).
std::optional<std::string> check_as_other_user(const std::function<std::string()>& check);
// While it lives, this test process ends (status 124, after a line on standard error) should it
// still be running seconds from its making: code that waits for ever makes its test fail within
// seconds, not at the suite's timeout. Limits may nest (a helper that waits sets one of its
// own): the nearer one holds, and the outer one is set again, as far as it had left, at the
// inner one's end.
class time_limit {
 public:
  explicit time_limit(unsigned seconds);
  ~time_limit();
  time_limit(const time_limit&) = delete;
  time_limit& operator=(const time_limit&) = delete;

 private:
  unsigned outer_left_ = 0;  // seconds the outer limit had left; 0: none
  unsigned set_ = 0;         // seconds this one set
  int outer_stderr_ = -1;
};

// The same in a child in which openat2 answers ENOSYS, as on a kernel before 5.6, so that the
// library resolves paths inside a root by its own walk ("skip: ..." when no seccomp filter can
// be installed here).
std::string check_without_openat2(const std::function<std::string()>& check);
// The same with every read(2) of exactly count bytes failing with EIO, as a failing disk's
// would, in the child and in what it runs.
std::string check_with_reads_failing(std::uint32_t count,
                                     const std::function<std::string()>& check);
// The same with every pread(2) of exactly count bytes failing with EIO: a reader's one read of a
// table at a known offset, while its reads in turn go through.
std::string check_with_positional_reads_failing(std::uint32_t count,
                                                const std::function<std::string()>& check);
// Whether a check's finding says it cannot check here, and why.
inline bool check_skipped(const std::string& found) { return found.starts_with("skip: "); }

// Descriptors this process has open (entries of /proc/self/fd), to show none was left open.
std::size_t open_descriptor_count();

// Runs body in a forked child and returns its exit status (128 + signal when killed): for a
// test of how a process ends.
int run_in_child(const std::function<int()>& body);

}  // namespace kelvo::test
