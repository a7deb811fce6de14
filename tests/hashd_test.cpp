// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-hashd as its clients meet it: requests in over its socket, acknowledgements out only for
// what it stored, and what "kelvo-hashd query" then prints. Each test runs its own service on a
// scratch socket and database.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"

namespace kelvo {
namespace {

using test::request_line;

// Connects to the socket at path: the descriptor, or -1 (errno set).
int connect_to(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Writes request and reads its acknowledgement: the bytes read (3, or fewer when the service
// ended the connection first).
std::size_t acknowledged_bytes(int fd, const std::string& request) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return 0;
  }
  char ack[3];
  std::size_t got = 0;
  while (got < sizeof ack) {
    const ssize_t n = read(fd, ack + got, sizeof ack - got);
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// One kelvo-hashd on a scratch socket and database, its standard error in a file; killed at
// the end of the test if still running.
class service {
 public:
  enum class runner { wrapped, bare };
  // bare: never under the executable-runner prefix, for a service that the test kills (valgrind
  // has no summary to give for a process killed with SIGKILL).
  explicit service(const std::vector<std::string>& options = {}, bool activated = false,
                   runner how = runner::wrapped)
      : activated_(activated), how_(how) {
    start(options);
  }
  // Stopped as systemd stops it, so that a run under valgrind ends with its summary.
  ~service() {
    if (pid_ > 0) {
      stop(SIGTERM);
    }
  }
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  void start(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {KELVO_HASHD, "--listen", socket_path(), "--db",
                                     database_path()};
    if (how_ == runner::wrapped) {
      argv = test::project_command(argv);
    }
    argv.insert(argv.end(), options.begin(), options.end());
    const std::string err = dir_ / "stderr";
    // Activated, it is handed a socket made here at activated_path(), as systemd hands one over:
    // descriptor 3, LISTEN_FDS=1 and LISTEN_PID its own pid.
    const int listener = activated_ ? listen_at(activated_path()) : -1;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (std::string& arg : argv) {
      args.push_back(arg.data());
    }
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // A test that ends at its time limit takes its service with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 2);
      if (activated_) {
        dup2(listener, 3);
        setenv("LISTEN_FDS", "1", 1);
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
      }
      execv(args[0], args.data());
      _exit(127);
    }
    if (listener >= 0) {
      close(listener);
    }
    // Ready once the socket takes a connection.
    const test::time_limit limit(30);
    for (;;) {
      const int fd = connect_to(client_path());
      if (fd >= 0) {
        close(fd);
        return;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "kelvo-hashd ended: " << stderr_text();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Ends it with signal, and its exit status (128 + signal when it was killed).
  int stop(int signal_number) {
    const test::time_limit limit(30);
    kill(pid_, signal_number);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }
  const std::string& directory() const { return dir_.path(); }
  std::string socket_path() const { return dir_ / "hash.sock"; }
  std::string activated_path() const { return dir_ / "activated.sock"; }
  // Where clients connect.
  std::string client_path() const { return activated_ ? activated_path() : socket_path(); }
  std::string database_path() const { return dir_ / "hashd.sqlite"; }
  std::string stderr_text() const { return test::read_file(dir_ / "stderr"); }
  test::run_result query(const std::vector<std::string>& options = {}) const {
    std::vector<std::string> argv = {KELVO_HASHD, "query", "--db", database_path()};
    argv.insert(argv.end(), options.begin(), options.end());
    return test::run_program(argv);
  }
  std::vector<std::string> rows(const std::vector<std::string>& options = {}) const {
    const test::run_result run = query(options);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(run.out.substr(start, end - start));
    }
    return lines;
  }

 private:
  static int listen_at(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd, 16), 0);
    return fd;
  }

  test::scratch_dir dir_;
  bool activated_ = false;
  runner how_ = runner::wrapped;
  pid_t pid_ = -1;
};

const std::string digest_a = "0123456789abcdef0123456789abcdef01234567";
const std::string digest_b = "89abcdef0123456789abcdef0123456789abcdef";

// The JSON of a row without its time (which the test cannot know), as the service prints it.
std::string without_time(const std::string& json) {
  const std::size_t after = json.find("\",\"package\"");
  return after == std::string::npos ? json : "{" + json.substr(after + 2);
}

TEST(Hashd, KeepsEachAcknowledgedRequestWithItsClient) {
  const test::time_limit limit(60);
  service hashd;
  struct stat socket_stat {};
  ASSERT_EQ(lstat(hashd.socket_path().c_str(), &socket_stat), 0);
  EXPECT_EQ(socket_stat.st_mode & 07777, 0600U);
  EXPECT_EQ(socket_stat.st_uid, geteuid());

  const int fd = connect_to(hashd.socket_path());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(
      acknowledged_bytes(fd, request_line("foo", "/var/lib/dpkg/tmp.ci/preinst", digest_a, 'T')),
      3U);
  EXPECT_EQ(acknowledged_bytes(fd, request_line("libc6:amd64", "/usr/bin/a b", "", 'F')), 3U);
  // A request cut at every byte is still one request.
  const std::string split = request_line("bar", "/usr/bin/x\ny", digest_b, 'F');
  for (std::size_t i = 0; i + 1 < split.size(); ++i) {
    ASSERT_EQ(send(fd, &split[i], 1, MSG_NOSIGNAL), 1);
  }
  EXPECT_EQ(acknowledged_bytes(fd, split.substr(split.size() - 1)), 3U);
  close(fd);

  const std::string client =
      ",\"uid\":" + std::to_string(geteuid()) + ",\"pid\":" + std::to_string(getpid()) + "}";
  const std::vector<std::string> json = hashd.rows({"--format=json"});
  ASSERT_EQ(json.size(), 3U);
  EXPECT_EQ(without_time(json[0]),
            "{\"package\":\"foo\",\"path\":\"/var/lib/dpkg/tmp.ci/preinst\","
            "\"digest\":\"" +
                digest_a + "\",\"flag\":\"T\"" + client);
  EXPECT_EQ(without_time(json[1]),
            "{\"package\":\"libc6:amd64\",\"path\":\"/usr/bin/a b\","
            "\"digest\":\"\",\"flag\":\"F\"" +
                client);
  EXPECT_EQ(without_time(json[2]),
            "{\"package\":\"bar\",\"path\":\"/usr/bin/x\\ny\","
            "\"digest\":\"" +
                digest_b + "\",\"flag\":\"F\"" + client);
  EXPECT_EQ(hashd.stop(SIGTERM), 0);
  EXPECT_EQ(hashd.stderr_text(), "");
  EXPECT_NE(access(hashd.socket_path().c_str(), F_OK), 0) << "the socket stays after SIGTERM";
}

// Under socket activation it serves the socket it was handed, makes none of its own and leaves
// the one it was handed in place when it stops.
TEST(Hashd, ServesTheSocketThatSystemdHandsOver) {
  const test::time_limit limit(60);
  service hashd({}, true);
  const int fd = connect_to(hashd.activated_path());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(acknowledged_bytes(fd, request_line("foo", "/bin/x", digest_a, 'F')), 3U);
  close(fd);
  EXPECT_EQ(hashd.rows().size(), 1U);
  EXPECT_NE(access(hashd.socket_path().c_str(), F_OK), 0) << "made a socket of its own";
  EXPECT_EQ(hashd.stop(SIGTERM), 0);
  EXPECT_EQ(access(hashd.activated_path().c_str(), F_OK), 0) << "removed the socket it was given";
}

// kelvo-report run on a connected socket as its channel (KELVO_HASH_FDS=N:N), as a connector
// runs it: every request it sends is kept, as the test peer would have printed it.
TEST(Hashd, KeepsWhatKelvoReportSendsOverTheSocket) {
  const test::time_limit limit(60);
  const test::scratch_admin_dir admin;
  test::scratch_dir files;
  const std::string tool = files / "tool";
  const std::string other = files / "other tool";
  test::write_file(tool, "#!/bin/sh\necho tool\n", 0755);
  test::write_file(other, "#!/bin/sh\necho other\n", 0755);
  test::write_file(admin / "info/foo.list", tool + "\n" + other + "\n");
  service hashd;
  const int fd = connect_to(hashd.socket_path());
  ASSERT_GE(fd, 0);
  fcntl(fd, F_SETFD, 0);
  const std::string fds = std::to_string(fd) + ":" + std::to_string(fd);
  const test::run_result report = test::run_program(
      test::project_command({KELVO_REPORT, "--admindir", admin.path(), "package", "foo"}),
      {{"KELVO_HASH_FDS", fds}, {"DPKG_ROOT", std::nullopt}}, "", {fd});
  close(fd);
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(hashd.rows({"--format=json", "--package", "foo"}).size(), 2U);
  const std::vector<std::string> text = hashd.rows({"--package", "foo"});
  ASSERT_EQ(text.size(), 2U);
  const std::string client = " " + std::to_string(geteuid()) + " ";
  for (const auto& [line, path] : {std::pair{text[0], tool}, std::pair{text[1], other}}) {
    EXPECT_NE(line.find(client), std::string::npos) << line;
    const std::string tail = " F " + test::sha1sum_of(path) + " foo::" + path;
    EXPECT_TRUE(line.ends_with(tail)) << line << "\nwanted the end: " << tail;
  }
}

// Killed at any moment, the service has lost no request it acknowledged.
TEST(Hashd, KilledMidRunKeepsEveryAcknowledgedRequest) {
  const test::time_limit limit(120);
  for (const char* mode : {"normal", "durable"}) {
    SCOPED_TRACE(mode);
    service hashd(std::string(mode) == "durable" ? std::vector<std::string>{"--durable"}
                                                 : std::vector<std::string>{},
                  false, service::runner::bare);
    std::atomic<std::size_t> acknowledged{0};
    std::thread sender([&] {
      const int fd = connect_to(hashd.socket_path());
      for (std::size_t i = 0; fd >= 0 && i < 1000000; ++i) {
        if (acknowledged_bytes(
                fd, request_line("pkg", "/file/" + std::to_string(i), digest_a, 'F')) != 3) {
          break;
        }
        ++acknowledged;
      }
      close(fd);
    });
    while (acknowledged < 300) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(hashd.stop(SIGKILL), 128 + SIGKILL);
    sender.join();
    const std::size_t rows = hashd.rows().size();
    EXPECT_GE(rows, acknowledged.load());
    EXPECT_LE(rows, acknowledged.load() + 1) << "more rows than requests sent";
  }
}

// A client that is not allowed is told nothing, its request is not stored, and the service
// names it. The socket is open to the group that the other user is in, so that the uid check
// is what refuses it.
TEST(Hashd, RefusesAClientWhoseUidIsNotAllowed) {
  const test::time_limit limit(60);
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run a client as another user";
  }
  service hashd({"--group", "nogroup"});
  ASSERT_EQ(chmod(hashd.directory().c_str(), 0711), 0);
  struct stat socket_stat {};
  ASSERT_EQ(lstat(hashd.socket_path().c_str(), &socket_stat), 0);
  EXPECT_EQ(socket_stat.st_mode & 07777, 0660U);
  const std::string socket = hashd.socket_path();
  const std::string request = request_line("evil", "/usr/bin/x", digest_a, 'F');
  const auto client_as = [&](uid_t uid) {
    return test::run_in_child([&] {
      if (setgid(65534) != 0 || setuid(uid) != 0) {
        return 2;
      }
      const int fd = connect_to(socket);
      if (fd < 0) {
        return 100;
      }
      return static_cast<int>(acknowledged_bytes(fd, request));
    });
  };
  EXPECT_EQ(client_as(65534), 0) << "acknowledged";
  EXPECT_EQ(hashd.rows().size(), 0U);
  const std::string said = hashd.stderr_text();
  EXPECT_NE(said.find("kelvo-hashd: refused a connection from uid 65534 (pid "), std::string::npos)
      << said;

  // The same user, once allowed, is served.
  hashd.stop(SIGTERM);
  hashd.start({"--group", "nogroup", "--allow-uid", "65534"});
  EXPECT_EQ(client_as(65534), 3);
  ASSERT_EQ(hashd.rows().size(), 1U);
  EXPECT_NE(hashd.rows()[0].find(" 65534 "), std::string::npos) << hashd.rows()[0];
}

// What is not a request ends its connection unacknowledged, with a message, and nothing of it is
// stored; the service goes on serving others.
TEST(Hashd, EndsAConnectionOnWhatIsNotARequest) {
  const test::time_limit limit(60);
  struct bad_case {
    const char* name;
    std::string request;
    const char* said;
  };
  const std::vector<bad_case> cases = {
      {"malformed", "hash: H 41 " + digest_a + " F 8 foo::/bin\n", "malformed request: "},
      {"bad flag", "hash: H 40 " + digest_a + " X 8 foo::/bin\n", "malformed request: "},
      {"name over the limit", request_line("foo", "/" + std::string(60, 'n'), digest_a, 'F'),
       "an object name of 66 bytes, longer than the limit of 64"},
      {"length over the limit",
       "hash: H 40 " + digest_a + " F 1000000 foo::/" + std::string(300, 'n'),
       "a request longer than 130 bytes (object names of at most 64 bytes are taken)"},
      {"control byte in the digest",
       request_line("foo", "/bin",
                    "01\x01"
                    "23",
                    'F'),
       "a digest with a control byte: "},
      {"delete byte in the digest", request_line("foo", "/bin", "01\x7f", 'F'),
       "a digest with a control byte: "},
      {"no package", "hash: H 40 " + digest_a + " F 8 foo__bin\n", "malformed request: "},
  };
  service hashd({"--max-name", "64"});
  for (const bad_case& bad : cases) {
    SCOPED_TRACE(bad.name);
    const int fd = connect_to(hashd.socket_path());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(acknowledged_bytes(fd, bad.request), 0U);
    close(fd);
    const int good = connect_to(hashd.socket_path());
    EXPECT_EQ(acknowledged_bytes(good, request_line("good", "/bin/ok", digest_a, 'F')), 3U);
    close(good);
    EXPECT_NE(hashd.stderr_text().find(bad.said), std::string::npos) << hashd.stderr_text();
  }
  EXPECT_EQ(hashd.rows().size(), cases.size());
  EXPECT_EQ(hashd.rows({"--package", "good"}).size(), cases.size());
}

TEST(Hashd, ServesEightClientsAtOnce) {
  const test::time_limit limit(120);
  service hashd({"--max-clients", "4"});
  constexpr std::size_t clients = 8;
  constexpr std::size_t each = 200;
  std::vector<std::size_t> acknowledged(clients, 0);
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const int fd = connect_to(hashd.socket_path());
      for (std::size_t i = 0; fd >= 0 && i < each; ++i) {
        const std::string path = "/c" + std::to_string(c) + "/" + std::to_string(i);
        if (acknowledged_bytes(fd, request_line("pkg" + std::to_string(c), path, digest_a, 'F')) ==
            3) {
          ++acknowledged[c];
        }
      }
      close(fd);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (std::size_t c = 0; c < clients; ++c) {
    EXPECT_EQ(acknowledged[c], each) << "client " << c;
    EXPECT_EQ(hashd.rows({"--package", "pkg" + std::to_string(c)}).size(), each);
  }
}

TEST(Hashd, QueryFiltersAndEscapes) {
  const test::time_limit limit(60);
  service hashd;
  const int fd = connect_to(hashd.socket_path());
  ASSERT_GE(fd, 0);
  const std::string odd_path = std::string("/o\"d\\d\x01\t\n\xff\xc3\xa9", 12);
  for (const std::string& request :
       {request_line("foo", "/bin/a", digest_a, 'F'), request_line("foo", odd_path, digest_b, 'T'),
        request_line("bar", "/bin/a", digest_b, 'F')}) {
    ASSERT_EQ(acknowledged_bytes(fd, request), 3U);
  }
  close(fd);

  struct filter_case {
    std::vector<std::string> options;
    std::size_t rows;
  };
  const std::vector<filter_case> filters = {
      {{}, 3},
      {{"--package", "foo"}, 2},
      {{"--package", "fo"}, 0},
      {{"--path", "/bin/a"}, 2},
      {{"--path", odd_path}, 1},
      {{"--digest", digest_b}, 2},
      {{"--package", "foo", "--digest", digest_b}, 1},
      {{"--since", "0"}, 3},
      {{"--since", "2000-01-01"}, 3},
      {{"--since", "2000-01-01T00:00:00"}, 3},
      {{"--since", "4000-01-01"}, 0},
      {{"--package", "x' OR '1'='1"}, 0},
  };
  for (const filter_case& filter : filters) {
    EXPECT_EQ(hashd.rows(filter.options).size(), filter.rows)
        << testing::PrintToString(filter.options);
  }

  const std::vector<std::string> text = hashd.rows({"--path", odd_path});
  ASSERT_EQ(text.size(), 1U);
  EXPECT_TRUE(text[0].ends_with(" T " + digest_b + " \"foo::/o\\\"d\\\\d\\001\\t\\n\xff\xc3\xa9\""))
      << text[0];
  const std::vector<std::string> json = hashd.rows({"--path", odd_path, "--format=json"});
  ASSERT_EQ(json.size(), 1U);
  EXPECT_NE(json[0].find("\"path\":\"/o\\\"d\\\\d\\u0001\\t\\n\\u00ff\xc3\xa9\""),
            std::string::npos)
      << json[0];

  for (const std::vector<std::string>& wrong : {std::vector<std::string>{"--since", "yesterday"},
                                                {"--format=xml"},
                                                {"--bogus"},
                                                {"extra"}}) {
    const test::run_result run = hashd.query(wrong);
    EXPECT_EQ(run.status, 64) << run.err;
    EXPECT_EQ(run.out, "");
  }
  const test::run_result missing =
      test::run_program({KELVO_HASHD, "query", "--db", hashd.database_path() + ".none"});
  EXPECT_EQ(missing.status, 66);
  EXPECT_NE(missing.err.find("kelvo-hashd: cannot read the database "), std::string::npos)
      << missing.err;
}

}  // namespace
}  // namespace kelvo
