// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/files.h"

namespace kelvo::test {
namespace {

// An ending by signal is mapped to 128 plus its number, as shells do, so SIGTERM (15) gives 143. A
// program that itself exits with 143 looks the same to callers. A status that is neither an exit
// nor a signal gives -1.
int decode_status(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  // A signal handled in this process can interrupt the wait. Only that case is tried again, and
  // any other failure returns -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return decode_status(status);
}

// Feeds input and drains both outputs together, so that no pipe fills and stalls the child.
void pump(int in_fd, const std::string& input, int out_fd, int err_fd, run_result& result) {
  std::size_t input_sent = 0;
  if (input.empty() && in_fd >= 0) {
    ::close(in_fd);
    // poll skips entries whose descriptor is negative, so -1 retires a closed pipe without
    // rebuilding the array.
    in_fd = -1;
  }
  char chunk[65536];
  // The end of both outputs ends the loop, not the end of input: a child may close its outputs
  // without reading all it was sent.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      // A hang-up can be reported without POLLIN once the writers are gone and the pipe is
      // drained. It must still lead to a read, since the zero that read returns is what retires
      // the descriptor.
      if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) {
          ::close(fd);
          fd = -1;
        } else {
          (i == 0 ? result.out : result.err).append(chunk, static_cast<std::size_t>(got));
        }
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t sent = ::write(in_fd, input.data() + input_sent, input.size() - input_sent);
      if (sent > 0) {
        input_sent += static_cast<std::size_t>(sent);
      }
      // Closing after the last byte is what lets the child see the end of its input. A failed
      // write drops the rest of the input in the same way, and the outputs are still drained.
      if (sent <= 0 || input_sent == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) {
    ::close(in_fd);
  }
}

std::vector<std::string> blank_separated_words(const char* text) {
  std::vector<std::string> words;
  std::string word;
  for (const char* at = text;; ++at) {
    // The terminating NUL counts as a separator too, so the last word is stored before the return.
    // Runs of blanks give no empty words, and quotes have no special meaning.
    if (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\0') {
      if (!word.empty()) {
        words.push_back(word);
        word.clear();
      }
      if (*at == '\0') {
        return words;
      }
    } else {
      word.push_back(*at);
    }
  }
}

}  // namespace

std::vector<std::string> project_command(std::vector<std::string> argv) {
  const char* const wrapper = std::getenv("KELVO_TEST_EXEC_WRAPPER");
  // The trailing slash keeps a sibling directory from matching: with a tree at /b/out,
  // /b/out-old/x is not one of its executables.
  const std::string build_tree = std::string(KELVO_BINARY_DIR) + "/";
  if (wrapper == nullptr || argv.empty() || !argv[0].starts_with(build_tree)) {
    return argv;
  }
  std::vector<std::string> command = blank_separated_words(wrapper);
  // This keeps a wrapper that itself lies in the build tree from being put in front twice. One
  // that lies elsewhere is already turned away by the path test above, since argv then starts with
  // the wrapper.
  if (command.empty() || command[0] == argv[0]) {
    return argv;
  }
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

run_result run_program(const std::vector<std::string>& argv, const std::vector<env_change>& env,
                       const std::string& input, const std::vector<int>& keep_fds) {
  const std::vector<std::string> command = project_command(argv);
  run_result result;
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipes' original ends out of the program, while the dup2 copies on 0, 1
  // and 2 stay open. If the program inherited the writing end of its own input, it would never see
  // that input end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.err = "pipe failed";
    return result;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // The flag is cleared after the fork, in the child's own descriptor table, so the test process
    // keeps its descriptors close-on-exec. A number that is not open is passed over.
    for (const int fd : keep_fds) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) {
        ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
      }
    }
    for (const env_change& change : env) {
      if (change.value) {
        ::setenv(change.name.c_str(), change.value->c_str(), 1);
      } else {
        ::unsetenv(change.name.c_str());
      }
    }
    std::vector<char*> args;
    args.reserve(command.size() + 1);
    // The pointers refer to the strings in command, which must stay alive and unchanged until the
    // exec.
    for (const std::string& arg : command) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // execvp: a wrapper may be named without its directory.
    ::execvp(args[0], args.data());
    // Descriptor 2 is already the error pipe, so a failed exec shows up in result.err, with status
    // 127.
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The outputs are drained before the wait, because a child blocked on a full pipe would never
  // exit. The child's ends had to be closed here first, or the reads would never reach the end.
  pump(in_pipe[1], input, out_pipe[0], err_pipe[0], result);
  result.status = pid > 0 ? wait_for(pid) : -1;
  return result;
}

run_result run_with_output(const std::string& redirection, const std::vector<std::string>& argv,
                           const std::vector<env_change>& env) {
  // The shell takes the first word after the script as $0 and the rest as $@, so arguments need no
  // quoting, while the redirection is pasted in for the shell to parse. With exec the program
  // replaces the shell, and its own exit status or signal is what is reported.
  std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirection};
  // The prefix has to be added here: run_program sees only /bin/sh as the first word and would
  // leave the command as it is.
  for (std::string& word : project_command(argv)) {
    command.push_back(std::move(word));
  }
  return run_program(command, env);
}

scoped_env::scoped_env(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
  // The value is copied before the change, since setenv may invalidate what getenv returned. An
  // empty saved_ means the variable was unset, which differs from being set to an empty string.
  if (const char* old = std::getenv(name_.c_str())) {
    saved_ = old;
  }
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

scoped_env::~scoped_env() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

stderr_capture::stderr_capture() {
  // Text buffered before the capture belongs to the old descriptor, so it is flushed before the
  // switch.
  std::fflush(stderr);
  std::string name = scratch_parent() + "/kelvo-stderr-XXXXXX";
  // mkstemp fills in the name in place. The file is unlinked at once and lives only as long as its
  // descriptors. If it cannot be made, nothing is redirected and text() returns an empty string.
  file_fd_ = ::mkstemp(name.data());
  if (file_fd_ >= 0) {
    ::unlink(name.c_str());
    saved_fd_ = ::dup(2);
    ::dup2(file_fd_, 2);
  }
}

stderr_capture::~stderr_capture() {
  // What is still buffered must reach the file before descriptor 2 is put back, or it would appear
  // on the real standard error.
  std::fflush(stderr);
  if (saved_fd_ >= 0) {
    ::dup2(saved_fd_, 2);
    ::close(saved_fd_);
  }
  if (file_fd_ >= 0) {
    ::close(file_fd_);
  }
}

std::string stderr_capture::text() {
  std::fflush(stderr);
  std::string text;
  if (file_fd_ < 0) {
    return text;
  }
  char chunk[4096];
  off_t at = 0;
  for (;;) {
    // Descriptor 2 shares its file offset with file_fd_, so reading by position leaves the place
    // of the next write alone. Each call therefore returns everything from the start of the
    // capture.
    const ssize_t got = ::pread(file_fd_, chunk, sizeof chunk, at);
    if (got <= 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(got));
    at += got;
  }
  return text;
}

int run_in_child(const std::function<int()>& body) {
  // Output still buffered at the fork would be copied into the child and written by both
  // processes.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int code = body();
    // _exit does not flush stdio, so what body printed is flushed by hand. It also skips the exit
    // handlers inherited from the test process.
    std::fflush(nullptr);
    ::_exit(code);
  }
  return pid > 0 ? wait_for(pid) : -1;
}

std::string check_in_child(const std::function<std::string()>& check) {
  int said[2];
  if (::pipe2(said, O_CLOEXEC) != 0) {
    return std::string("no pipe for the child's finding: ") + std::strerror(errno);
  }
  const int status = run_in_child([&check, &said] {
    ::close(said[0]);
    const std::string found = check();
    // An empty finding is said too: nothing said means the child ended before it could say.
    const std::string message = found.empty() ? std::string(1, '\0') : found;
    return ::write(said[1], message.data(), message.size()) == static_cast<ssize_t>(message.size())
               ? 0
               : 1;
  });
  ::close(said[1]);
  std::string found;
  char chunk[512];
  for (ssize_t got = 0; (got = ::read(said[0], chunk, sizeof chunk)) > 0;) {
    found.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(said[0]);
  // The NUL marker counts as success only with status 0. If the child said it but then ended
  // badly, the ending is reported instead.
  if (found == std::string(1, '\0') && status == 0) {
    return "";
  }
  // Words from the check take precedence over the exit status, as they say more.
  if (!found.empty() && found != std::string(1, '\0')) {
    return found;
  }
  return status > 128 ? "the child was killed by signal " + std::to_string(status - 128)
                      : "the child exited with status " + std::to_string(status);
}

namespace {

// Runs check in a child under the seccomp filter given, or says why it is skipped.
template <std::size_t N>
std::string check_under_filter(sock_filter (&filter)[N],
                               const std::function<std::string()>& check) {
  // A seccomp filter cannot be removed once installed and passes to child processes, so it goes
  // into a process made for this check. Without privileges, the kernel accepts a filter only after
  // no_new_privs is set, hence the order of the two calls.
  return check_in_child([&] {
    sock_fprog program{static_cast<unsigned short>(N), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      return std::string("skip: cannot install a seccomp filter here (an emulator)");
    }
    return check();
  });
}

// Where the low and the high 32 bits of a system call's argument lie in seccomp_data.
constexpr std::uint32_t argument_low(std::size_t index) {
  // A filter loads 32 bits at a time, while arguments are 64 bits wide. The arguments start at
  // offset 16, so on a little-endian machine argument 2 has its low half at 32 and its high half
  // at 36; big-endian swaps them.
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + sizeof(std::uint64_t) * index +
                                    (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4));
}
constexpr std::uint32_t argument_high(std::size_t index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + sizeof(std::uint64_t) * index +
                                    (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 4 : 0));
}

}  // namespace

namespace {

// Standard error as it was when the limit was set: a test may have captured it since.
int time_limit_stderr = -1;

// A signal handler may call only async-signal-safe functions, so this uses write and _exit rather
// than stdio and exit.
void past_the_time_limit(int /*signal*/) {
  constexpr char said[] = "\nthe test ran past its time limit: it waits for ever\n";
  (void)!::write(time_limit_stderr, said, sizeof said - 1);
  ::_exit(124);
}

}  // namespace

// alarm(0) cancels the outer alarm and returns its remaining seconds. The other initializers
// depend on that, so outer_left_ must stay declared before set_. With 10 seconds left outside,
// asking for 60 sets 10 and asking for 5 sets 5.
time_limit::time_limit(unsigned seconds)
    : outer_left_(::alarm(0)),
      set_(outer_left_ != 0 && outer_left_ < seconds ? outer_left_ : seconds),
      outer_stderr_(time_limit_stderr) {
  // Asking for a number from 3 up keeps the copy off the standard descriptors, even when one of
  // them is closed.
  time_limit_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  struct sigaction action {};
  action.sa_handler = past_the_time_limit;
  ::sigaction(SIGALRM, &action, nullptr);
  ::alarm(set_);
}

time_limit::~time_limit() {
  // The alarm is cancelled before the descriptor is closed, so the handler cannot run with a
  // closed one.
  const unsigned left = ::alarm(0);
  ::close(time_limit_stderr);
  time_limit_stderr = outer_stderr_;
  // With an outer limit the handler stays installed and only the alarm is set again. If the outer
  // had 50 seconds left and this one set 20 with 15 remaining, 5 were used and 45 are set. The
  // minimum of one matters because alarm(0) would cancel the outer limit.
  if (outer_left_ == 0) {
    ::signal(SIGALRM, SIG_DFL);
    return;
  }
  // The outer limit's time, less what this one used of it (to the second), and at least one.
  const unsigned used = set_ - left;
  ::alarm(outer_left_ > used ? outer_left_ - used : 1);
}

std::string check_without_openat2(const std::function<std::string()>& check) {
  // A filter that makes openat2 fail with ENOSYS, as on a kernel before 5.6.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return check_under_filter(filter, check);
}

namespace {

// Runs check in a child in which the system call number call (read or pread64, whose third
// argument is the count) fails with EIO when it asks for exactly count bytes.
std::string check_with_call_failing(std::uint32_t call, std::uint32_t count,
                                    const std::function<std::string()>& check) {
  // Jump distances count from the following instruction: the 5, 3 and 1 all land on the final
  // ALLOW, so adding or removing an instruction means recounting them. Both halves of the count
  // are compared, so a larger count with the same low 32 bits goes through.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_low(2)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, count, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_high(2)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return check_under_filter(filter, check);
}

}  // namespace

std::string check_with_reads_failing(std::uint32_t count,
                                     const std::function<std::string()>& check) {
  return check_with_call_failing(SYS_read, count, check);
}

std::string check_with_positional_reads_failing(std::uint32_t count,
                                                const std::function<std::string()>& check) {
  return check_with_call_failing(SYS_pread64, count, check);
}

namespace {

// Whether the effective capabilities let this process open files whatever their modes say
// (CAP_DAC_OVERRIDE, bit 1, or CAP_DAC_READ_SEARCH, bit 2); unknown counts as yes.
bool bypasses_file_modes() {
  const std::string status = read_file("/proc/self/status");
  // The leading newline ties the match to the start of a line. If the line is not found, the
  // answer is yes, and the caller then does not run its check.
  const std::size_t at = status.find("\nCapEff:\t");
  if (at == std::string::npos) {
    return true;
  }
  const unsigned long long effective =
      std::strtoull(status.c_str() + at + std::strlen("\nCapEff:\t"), nullptr, 16);
  return (effective & 0x6ULL) != 0;
}

}  // namespace

std::optional<std::string> check_as_other_user(const std::function<std::string()>& check) {
  static constexpr char cannot_drop[] = "cannot drop to another user";
  const std::string found = check_in_child([&check] {
    constexpr uid_t nobody = 65534;
    // Groups and gid are dropped before the uid, because after setuid the process no longer has
    // the right to change them. A process that is not root skips all of this and goes on to the
    // capability test.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 ||
                             ::setuid(nobody) != 0 || ::geteuid() != nobody)) {
      return std::string(cannot_drop);
    }
    return bypasses_file_modes() ? std::string(cannot_drop) : check();
  });
  // The child can only send back text, so this exact phrase stands for the missing result, and a
  // check must not return it as a finding.
  if (found == cannot_drop) {
    return std::nullopt;
  }
  return found;
}

// The count includes the "." and ".." entries and the descriptor opened for the listing itself, so
// it is meaningful only when compared with another call's result. It is 0 when the directory
// cannot be opened.
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  DIR* listing = ::opendir("/proc/self/fd");
  while (listing != nullptr && ::readdir(listing) != nullptr) {
    ++count;
  }
  if (listing != nullptr) {
    ::closedir(listing);
  }
  return count;
}

}  // namespace kelvo::test
