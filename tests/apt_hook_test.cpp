// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-apt-hook as apt runs it: its list on standard input, .debs built with dpkg-deb in a
// scratch directory, a test peer as the hash service; and kelvo-connect, which hands a connected
// socket to a command.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"
#include "tests/support/test_peer.h"

namespace kelvo {
namespace {

using test::env_change;

const std::string digest_a = "0123456789abcdef0123456789abcdef01234567";
const std::string digest_b = "89abcdef0123456789abcdef0123456789abcdef";

// A package tree with a "#!" script for each of scripts, built into DIR/NAME.deb.
struct deb_contents {
  std::string name;
  std::vector<std::string> scripts;
  std::string manifest;         // DEBIAN/digsigsums, none when empty
  std::string extra_control{};  // more control fields, each ending in a newline
};

std::string build_deb(const test::scratch_dir& dir, const deb_contents& contents) {
  const std::string tree = dir / ("tree-" + contents.name);
  test::write_file(tree + "/DEBIAN/control", "Package: " + contents.name +
                                                 "\nVersion: 1.0\nArchitecture: amd64\n" +
                                                 contents.extra_control +
                                                 "Maintainer: Kelvo tests <tests@kelvo.invalid>\n"
                                                 "Description: apt hook test package\n");
  for (const std::string& script : contents.scripts) {
    std::string text = "#!/bin/sh\n# ";
    text += script;
    text += " of " + contents.name + "\n";
    std::string path = tree;
    path += "/DEBIAN/";
    path += script;
    test::write_file(path, text, 0755);
  }
  if (!contents.manifest.empty()) {
    test::write_file(tree + "/DEBIAN/digsigsums", contents.manifest);
  }
  std::string deb = dir / (contents.name + ".deb");
  const test::run_result built = test::run_program(
      {"/usr/bin/dpkg-deb", "--root-owner-group", "-Znone", "--build", tree, deb});
  EXPECT_EQ(built.status, 0) << built.err;
  return deb;
}

// A manifest line for SCRIPT of PACKAGE under its installed name.
std::string manifest_line(const std::string& package, const std::string& script,
                          const std::string& digest) {
  const std::string path = "var/lib/dpkg/info/" + package + "." + script;
  return "H 40 " + digest + " R " + std::to_string(path.size()) + " " + path + "\n";
}

// apt's list in version 3: the configuration lines, an empty line, the action lines.
std::string apt_list(const std::vector<std::string>& settings,
                     const std::vector<std::string>& actions) {
  std::string text = "VERSION 3\n";
  for (const std::string& setting : settings) {
    text += setting + "\n";
  }
  text += "\n";
  for (const std::string& action : actions) {
    text += action + "\n";
  }
  return text;
}

std::string unpack(const std::string& name, const std::string& deb) {
  return name + " - - none < 1.0 amd64 none " + deb;
}

struct hook_run {
  test::run_result process;
  std::vector<std::string> requests;
};

// Runs kelvo-apt-hook with list on standard input, a test peer as its service, and TMPDIR
// in the scratch directory, which is checked to be left empty.
hook_run run_apt_hook(const test::scratch_dir& dir, const std::string& list,
                      test::peer_faults faults = {}, std::vector<env_change> env = {}) {
  const std::string tmp = dir / "tmp";
  test::make_dirs(tmp);
  test::test_peer peer(faults);
  env.insert(env.begin(), {{"KELVO_HASH_FDS", peer.fds_value()},
                           {"KELVO_HASH_TIMEOUT", std::nullopt},
                           {"TMPDIR", tmp}});
  hook_run run;
  run.process =
      test::run_program({KELVO_APT_HOOK}, env, list, {peer.hook_read_fd(), peer.hook_write_fd()});
  for (const test::received_request& request : peer.finish().requests) {
    run.requests.push_back(request.line);
  }
  const test::run_result left = test::run_program({"/bin/ls", "-A", tmp});
  EXPECT_EQ(left.out, "") << "left behind in TMPDIR";
  return run;
}

// Each unpacked .deb gives the hook's requests for it, in apt's order: the manifest's digests,
// or the scripts' own, each script named in the admin directory's tmp.ci and the package as
// dpkg names its info files (NAME:ARCH for Multi-Arch: same). Configure and remove lines, and a
// package without scripts, give none.
TEST(AptHook, EachUnpackedDebGetsTheHooksRequests) {
  const test::time_limit limit(60);
  const test::scratch_dir dir;
  const std::string with_manifest =
      build_deb(dir, {"kelvo-a",
                      {"preinst", "postinst", "prerm", "postrm"},
                      manifest_line("kelvo-a", "postrm", digest_b) +
                          manifest_line("kelvo-a", "preinst", digest_a) +
                          manifest_line("kelvo-a", "prerm", digest_b) +
                          manifest_line("kelvo-a", "postinst", digest_a)});
  const std::string same = build_deb(dir, {"kelvo-same",
                                           {"preinst"},
                                           manifest_line("kelvo-same:amd64", "preinst", digest_b),
                                           "Multi-Arch: same\n"});
  const std::string computed = build_deb(dir, {"kelvo-computed", {"postinst"}, ""});
  const std::string bare = build_deb(dir, {"kelvo-bare", {}, ""});
  const test::run_result digest =
      test::run_program({KELVO_DIGEST, dir / "tree-kelvo-computed/DEBIAN/postinst"});
  ASSERT_EQ(digest.status, 0) << digest.err;
  const std::string computed_digest = digest.out.substr(5, 40);

  struct admin_case {
    const char* what;
    std::vector<std::string> settings;
    std::string admin_dir;
  };
  const admin_case cases[] = {
      {"default", {}, "/var/lib/dpkg"},
      {"status file", {"Dir::State::status=/srv/db/status"}, "/srv/db"},
      {"dpkg's --admindir wins",
       {"Dir::State::status=/srv/db/status", "DPkg::Options::=--force-confold",
        "DPkg::Options::=--admindir=/srv/other"},
       "/srv/other"},
      {"--admindir as two words",
       {"DPkg::Options::=--admindir", "DPkg::Options::=/srv/two"},
       "/srv/two"},
      {"escaped", {"Dir::State::status=/srv/with%20space/status"}, "/srv/with space"},
  };
  for (const admin_case& c : cases) {
    SCOPED_TRACE(c.what);
    const hook_run run = run_apt_hook(
        dir, apt_list(c.settings, {"kelvo-old 1.0 amd64 none < 1.1 amd64 none **CONFIGURE**",
                                   unpack("kelvo-a", with_manifest),
                                   "kelvo-gone 1.0 amd64 none > - - none **REMOVE**",
                                   unpack("kelvo-bare", bare), unpack("kelvo-same", same),
                                   unpack("kelvo-computed", computed)}));
    EXPECT_EQ(run.process.status, 0);
    EXPECT_EQ(run.process.err, "");
    const std::string tmp_ci = c.admin_dir + "/tmp.ci/";
    EXPECT_EQ(run.requests,
              (std::vector<std::string>{
                  test::request_line("kelvo-a", tmp_ci + "preinst", digest_a, 'T'),
                  test::request_line("kelvo-a", tmp_ci + "prerm", digest_b, 'T'),
                  test::request_line("kelvo-a", tmp_ci + "postinst", digest_a, 'T'),
                  test::request_line("kelvo-a", tmp_ci + "postrm", digest_b, 'T'),
                  test::request_line("kelvo-same:amd64", tmp_ci + "preinst", digest_b, 'T'),
                  test::request_line("kelvo-computed", tmp_ci + "postinst", computed_digest, 'T'),
              }));
  }
}

// What could not be reported is said; apt goes on (exit 0) unless Kelvo::FailClosed is true.
TEST(AptHook, FaultsFailOpenUnlessFailClosedIsAsked) {
  const test::time_limit limit(60);
  const test::scratch_dir dir;
  const std::string good = build_deb(dir, {"kelvo-good", {"preinst"}, ""});
  test::write_file(dir / "broken.deb", "!<arch>\nnot a package\n");
  test::peer_faults closing;
  closing.close_after = 0;
  struct fault_case {
    const char* what;
    std::vector<std::string> actions;
    test::peer_faults faults;
    std::vector<env_change> env;
    std::string said;  // a line the messages hold
    std::size_t requests;
  };
  const fault_case cases[] = {
      {"unreadable .deb",
       {unpack("kelvo-broken", dir / "broken.deb"), unpack("kelvo-good", good)},
       {},
       {},
       "kelvo-apt-hook: " + (dir / "broken.deb") +
           ": not reported: its control files cannot be read\n",
       1},
      {"missing .deb",
       {unpack("kelvo-missing", dir / "missing.deb")},
       {},
       {},
       "kelvo-apt-hook: 1 of 1 packages not reported",
       0},
      {"closed channel",
       {unpack("kelvo-good", good)},
       closing,
       {},
       "Read error (0)\nkelvo-apt-hook: kelvo-good: not reported: the hash service failed\n",
       1},
      {"no service at the socket",
       {unpack("kelvo-good", good)},
       {},
       {{"KELVO_HASH_FDS", std::nullopt}, {"KELVO_HASH_SOCKET", dir / "no.sock"}},
       "kelvo-apt-hook: cannot connect " + (dir / "no.sock") +
           ": No such file or directory\nkelvo-apt-hook: kelvo-good: not reported: no hash "
           "service\n",
       0},
  };
  for (const fault_case& c : cases) {
    for (const bool fail_closed : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (fail_closed ? ", fail closed" : ", fail open"));
      std::vector<std::string> settings;
      if (fail_closed) {
        settings.push_back("Kelvo::FailClosed=true");
      }
      const hook_run run = run_apt_hook(dir, apt_list(settings, c.actions), c.faults, c.env);
      EXPECT_EQ(run.process.status, fail_closed ? 1 : 0);
      EXPECT_NE(run.process.err.find(c.said), std::string::npos) << run.process.err;
      EXPECT_EQ(run.requests.size(), c.requests);
    }
  }
}

// A list that is not version 3 is said, and nothing is reported.
TEST(AptHook, AListOfAnotherVersionIsSaid) {
  const test::scratch_dir dir;
  const hook_run run = run_apt_hook(dir, "/var/cache/apt/archives/foo.deb\n");
  EXPECT_EQ(run.process.status, 0);
  EXPECT_NE(run.process.err.find("not apt's list in version 3"), std::string::npos);
  EXPECT_TRUE(run.requests.empty());
}

// A run of 200 packages: one request each, in apt's order, each extraction cleaned away.
TEST(AptHook, TwoHundredPackagesAreEachReported) {
  const test::time_limit limit(120);
  const test::scratch_dir dir;
  std::vector<std::string> actions;
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "kelvo-many-" + std::to_string(i);
    actions.push_back(unpack(
        name, build_deb(dir, {name, {"preinst"}, manifest_line(name, "preinst", digest_a)})));
    expected.push_back(test::request_line(name, "/var/lib/dpkg/tmp.ci/preinst", digest_a, 'T'));
  }
  const hook_run run = run_apt_hook(dir, apt_list({}, actions));
  EXPECT_EQ(run.process.status, 0);
  EXPECT_EQ(run.process.err, "");
  EXPECT_EQ(run.requests, expected);
}

// A listening Unix socket whose one connection a thread serves with the test peer's grammar.
class socket_service {
 public:
  explicit socket_service(std::string path) : path_(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    thread_ = std::thread([this] {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::string pending;
      std::string error;
      test::received_request request;
      while (client >= 0 && test::read_request(client, pending, request, error) == 1) {
        requests_.push_back(request.line);
        if (::write(client, "ACK", 3) != 3) {
          break;
        }
      }
      ::close(client);
    });
  }
  ~socket_service() {
    if (thread_.joinable()) {
      ::shutdown(listen_fd_, SHUT_RDWR);
      thread_.join();
    }
    ::close(listen_fd_);
  }
  socket_service(const socket_service&) = delete;
  socket_service& operator=(const socket_service&) = delete;

  std::vector<std::string> finish() {
    thread_.join();
    return requests_;
  }

 private:
  std::string path_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::vector<std::string> requests_;
};

// The hook runs unchanged under kelvo-connect: its requests arrive on the socket.
TEST(Connect, TheHookReportsOverTheConnectedSocket) {
  const test::time_limit limit(30);
  const test::scratch_admin_dir admin;
  test::write_file(admin / "tmp.ci/digsigsums", manifest_line("foo", "preinst", digest_a));
  socket_service service(admin / "hash.sock");
  const test::run_result run = test::run_program(
      test::project_command({KELVO_CONNECT, admin / "hash.sock", "--", KELVO_PREINST_HOOK}),
      {{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"}, {"KELVO_HASH_FDS", std::nullopt}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(service.finish(), (std::vector<std::string>{test::request_line(
                                  "foo", admin / "tmp.ci/preinst", digest_a, 'T')}));
}

// COMMAND gets KELVO_HASH_FDS=N:N with N its one descriptor beyond the standard three, and its
// exit status is kelvo-connect's; a socket that cannot be connected and a wrong usage have
// statuses of their own.
TEST(Connect, CommandInheritsTheSocketAloneAndGivesTheExitStatus) {
  const test::time_limit limit(30);
  const test::scratch_dir dir;
  socket_service service(dir / "hash.sock");
  const test::run_result run = test::run_program(
      {KELVO_CONNECT, dir / "hash.sock", "/bin/sh", "-c", "echo \"$KELVO_HASH_FDS\"; exit 7"});
  EXPECT_EQ(run.status, 7);
  const std::string fds = run.out.substr(0, run.out.find('\n'));
  const std::string fd = fds.substr(0, fds.find(':'));
  EXPECT_EQ(fds, fd + ":" + fd);
  // What find has open, with and without kelvo-connect in front: one descriptor more, the
  // socket, and no other socket.
  const auto open_descriptors = [](std::vector<std::string> front) {
    front.insert(front.end(),
                 {"/usr/bin/find", "/proc/self/fd", "-mindepth", "1", "-printf", "%f %l\n"});
    std::istringstream out(test::run_program(front).out);
    std::map<std::string, std::string> open;
    for (std::string name, target; out >> name >> target;) {
      open[name] = target;
    }
    return open;
  };
  const auto sockets = [](const std::map<std::string, std::string>& open) {
    std::vector<std::string> names;
    for (const auto& [name, target] : open) {
      if (target.rfind("socket:", 0) == 0) {
        names.push_back(name);
      }
    }
    return names;
  };
  const auto without = open_descriptors({});
  const auto with = open_descriptors({KELVO_CONNECT, dir / "hash.sock", "--"});
  EXPECT_EQ(with.size(), without.size() + 1);
  EXPECT_TRUE(sockets(without).empty());
  EXPECT_EQ(sockets(with), std::vector<std::string>{fd});
  EXPECT_TRUE(service.finish().empty());

  EXPECT_EQ(test::run_program({KELVO_CONNECT, dir / "none.sock", "--", "/bin/true"}).status, 69);
  EXPECT_EQ(test::run_program({KELVO_CONNECT, dir / "hash.sock"}).status, 64);
  EXPECT_EQ(test::run_program({KELVO_CONNECT}).status, 64);
  EXPECT_EQ(test::run_program({KELVO_CONNECT, "--bogus", "x", "y"}).status, 64);
}

}  // namespace
}  // namespace kelvo
