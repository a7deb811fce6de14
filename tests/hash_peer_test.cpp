// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-hash-peer, the reference hash service: what it prints, how it acknowledges (with and
// without faults), and its exit status, seen from a small scripted client and from the real hook.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"

namespace kelvo {
namespace {

using test::env_change;
using test::request_line;
using test::run_result;

const std::string perl = "/usr/bin/perl";
const std::vector<std::string> script_names = {"preinst", "prerm", "postinst", "postrm"};

// A client that sends each argument as it stands, reads exactly 3 bytes after each (noting the
// size of every read), then closes its request end and reads whatever else arrives until the
// channel ends. It reports on standard error, which the peer passes on: a line with the
// acknowledgements and the rest, then one with the read sizes. An acknowledgement that never
// comes makes it say so and exit with 9.
const std::string client_program = R"perl(
sub quit { print STDERR @_; exit 9; }
my ($r, $w) = split /:/, $ENV{KELVO_HASH_FDS};
open(my $rf, "<&=", $r) or quit "read end $r: $!\n";
open(my $wf, ">&=", $w) or quit "write end $w: $!\n";
my (@acks, @reads);
for my $request (@ARGV) {
  syswrite($wf, $request) == length($request) or quit "write: $!\n";
  my ($ack, @sizes) = ("");
  while (length($ack) < 3) {
    my $n = sysread($rf, my $bytes, 3 - length($ack));
    quit "acknowledgement ended after '$ack'\n" if !$n;
    push @sizes, $n;
    $ack .= $bytes;
  }
  push @acks, $ack;
  push @reads, join(",", @sizes);
}
close($wf);
my $rest = "";
while (sysread($rf, my $bytes, 4096)) { $rest .= $bytes; }
print STDERR "acks=@acks rest=$rest\nreads=@reads\n";
)perl";

const std::string request_a = request_line("foo", "/usr/bin/tool", std::string(40, 'a'), 'T');
const std::string request_b = request_line("bar", "/a path/with spaces", "", 'F');
// An object name may hold a newline: it is taken by its length and printed as it came.
const std::string request_c = request_line("baz", "/odd\nname", "0123", 'T');

run_result run_peer(const std::vector<std::string>& options,
                    const std::vector<std::string>& command,
                    const std::vector<env_change>& env = {}) {
  std::vector<std::string> argv = {KELVO_HASH_PEER};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.emplace_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return test::run_program(argv, env);
}

run_result run_client(const std::vector<std::string>& options,
                      const std::vector<std::string>& requests) {
  std::vector<std::string> command = {perl, "-e", client_program};
  command.insert(command.end(), requests.begin(), requests.end());
  return run_peer(options, command);
}

class HashPeer : public testing::Test {
 protected:
  void SetUp() override {
    if (::access(perl.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "the scripted client needs " << perl;
    }
  }
};

TEST_F(HashPeer, PrintsEachRequestAsReceivedAndAcknowledgesItWithThreeBytes) {
  const run_result run = run_client({}, {request_a, request_b, request_c});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, request_a + request_b + request_c);
  EXPECT_EQ(run.err, "acks=ACK ACK ACK rest=\nreads=3 3 3\n");
}

// A digest may be any bytes but a space or a newline: its control bytes would reach a terminal
// raw (an escape sequence among them), so they are shown escaped; the rest of the line, and every
// other digest, is as received.
TEST_F(HashPeer, ControlBytesOfADigestAreShownEscaped) {
  const struct {
    std::string digest;
    std::string shown;
  } cases[] = {
      {"ab\033[2Jc", "\"ab\\033[2Jc\""},
      {"\t0\x7f\r", "\"\\t0\\177\\015\""},
      {"quote\"\x01", "\"quote\\\"\\001\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // no control byte: as received
  };
  for (const auto& c : cases) {
    const run_result run = run_client({}, {request_line("foo", "/bin/\033x", c.digest, 'F')});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, request_line("foo", "/bin/\033x", "", 'F')
                           .insert(std::string("hash: H 40 ").size(), c.shown))
        << c.digest;
  }
}

TEST_F(HashPeer, SeveralRequestsInOneWriteAreTakenApartByTheirLengths) {
  const run_result run = run_client({}, {request_c + request_a});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, request_c + request_a);
  // The client waited for one acknowledgement; the second arrives after it stopped writing.
  EXPECT_EQ(run.err, "acks=ACK rest=ACK\nreads=3\n");
}

TEST_F(HashPeer, RequestSplitAtAnyByteIsTakenWhole) {
  // Two writes with a pause between, the first ending right after the digest, then after its
  // space, then a request written one byte at a time: the peer waits for the rest each time.
  const std::string digest = std::string(40, 'a');
  const std::string line = request_line("foo", "/usr/bin/tool", digest, 'T');
  const std::size_t after_digest = std::string("hash: H 40 ").size() + digest.size();
  const std::string client = R"perl(
my ($r, $w) = split /:/, $ENV{KELVO_HASH_FDS};
open(my $rf, "<&=", $r) or die; open(my $wf, ">&=", $w) or die;
for my $part (@ARGV) {
  syswrite($wf, $part) == length($part) or die;
  select(undef, undef, undef, 0.002);
}
my $ack = "";
while (length($ack) < 3 && sysread($rf, my $bytes, 3 - length($ack))) { $ack .= $bytes; }
print STDERR "ack=$ack\n";
)perl";
  std::vector<std::vector<std::string>> cuttings = {
      {line.substr(0, after_digest), line.substr(after_digest)},
      {line.substr(0, after_digest + 1), line.substr(after_digest + 1)},
      {}};
  for (char byte : line) {
    cuttings.back().emplace_back(1, byte);
  }
  for (const std::vector<std::string>& parts : cuttings) {
    SCOPED_TRACE(parts.size());
    std::vector<std::string> command = {perl, "-e", client};
    command.insert(command.end(), parts.begin(), parts.end());
    const run_result run = run_peer({}, command);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, line);
    EXPECT_EQ(run.err, "ack=ACK\n");
  }
}

TEST_F(HashPeer, ByteByByteHoldsEachByteBackUntilTheClientHasReadTheOneBefore) {
  // A client that reads late, and asks for 3 bytes each time, still gets one at a time.
  const std::string client = R"perl(
my ($r, $w) = split /:/, $ENV{KELVO_HASH_FDS};
open(my $rf, "<&=", $r) or die; open(my $wf, ">&=", $w) or die;
syswrite($wf, $ARGV[0]) == length($ARGV[0]) or die;
my @sizes;
for (1 .. 3) {
  select(undef, undef, undef, 0.03);
  push @sizes, sysread($rf, my $bytes, 3);
}
print STDERR "reads=@sizes\n";
)perl";
  const run_result run = run_peer({"--ack-byte-by-byte"}, {perl, "-e", client, request_a});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, request_a);
  EXPECT_EQ(run.err, "reads=1 1 1\n");
}

TEST_F(HashPeer, FaultOptionsAsTheClientSeesThem) {
  struct fault_case {
    std::vector<std::string> options;
    std::string out;
    std::string err;  // the client's report; its read sizes only where they are certain
    int status;
  };
  const std::vector<fault_case> cases = {
      {{"--ack-byte-by-byte"},
       request_a + request_b + request_c,
       "acks=ACK ACK ACK rest=\nreads=1,1,1 1,1,1 1,1,1\n",
       0},
      // Exactly 3 bytes are taken per request, so each later acknowledgement begins with the
      // surplus of the earlier ones.
      {{"--extra-ack-bytes", "2"},
       request_a + request_b + request_c,
       "acks=ACK ++A CK+ rest=+ACK++\n",
       0},
      {{"--extra-ack-bytes=1", "--ack-byte-by-byte"},
       request_a + request_b + request_c,
       "acks=ACK +AC K+A rest=CK+\n",
       0},
      {{"--close-after", "1"}, request_a + request_b, "acknowledgement ended after ''\n", 9},
      {{"--close-after=0"}, request_a, "acknowledgement ended after ''\n", 9},
  };
  for (const fault_case& fault : cases) {
    SCOPED_TRACE(testing::PrintToString(fault.options));
    const run_result run = run_client(fault.options, {request_a, request_b, request_c});
    EXPECT_EQ(run.status, fault.status);
    EXPECT_EQ(run.out, fault.out);
    EXPECT_EQ(run.err.substr(0, fault.err.size()), fault.err);
  }
}

TEST_F(HashPeer, ExitStatusIsTheCommands) {
  struct status_case {
    std::vector<std::string> command;
    int status;
  };
  const std::vector<status_case> cases = {
      {{"/bin/sh", "-c", "exit 0"}, 0},
      {{"/bin/sh", "-c", "exit 3"}, 3},
      {{"/bin/sh", "-c", "kill -KILL $$"}, 128 + 9},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + 15},
      {{"kelvo-no-such-command-here"}, 127},
      {{"/dev/null"}, 126},
  };
  for (const status_case& command_case : cases) {
    SCOPED_TRACE(testing::PrintToString(command_case.command));
    const run_result run = run_peer({}, command_case.command);
    EXPECT_EQ(run.status, command_case.status) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(HashPeer, CommandsStandardOutputGoesToStandardError) {
  const run_result run = run_peer(
      {}, {"/bin/sh", "-c", "echo from-command; printf '%s' \"$1\" >&\"${KELVO_HASH_FDS#*:}\"",
           "sh", request_a});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, request_a);
  EXPECT_NE(run.err.find("from-command\n"), std::string::npos);
}

TEST_F(HashPeer, UnwritableStandardOutputIsReportedAndTheServiceGoesOn) {
  // Started with its standard streams closed, the peer must not take a new pipe for one of them.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&- >&-"};
  for (const std::string& word : test::project_command(
           {KELVO_HASH_PEER, "--", perl, "-e", client_program, request_a, request_b})) {
    argv.push_back(word);
  }
  const run_result run = test::run_program(argv);
  EXPECT_EQ(run.status, 74);
  EXPECT_NE(run.err.find("kelvo-hash-peer: cannot write standard output: "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("acks=ACK ACK rest=\n"), std::string::npos) << run.err;
}

// A request, the usage text or the version that cannot be written is said and makes the status 74;
// a closed standard output with nothing written to it is no fault.
TEST_F(HashPeer, LostStandardOutputIsSaidAndExits74) {
  const std::vector<std::string> client = {KELVO_HASH_PEER, "--", perl, "-e", client_program};
  for (const auto& [redirection, error] : {std::pair{">/dev/full", ENOSPC}, {"<&- >&-", EBADF}}) {
    for (const std::vector<std::string>& argv :
         {client, {KELVO_HASH_PEER, "--help"}, {KELVO_HASH_PEER, "--version"}}) {
      std::vector<std::string> with_request = argv;
      if (argv == client) {
        with_request.push_back(request_a);
      }
      SCOPED_TRACE(testing::PrintToString(with_request) + " " + redirection);
      const run_result run = test::run_with_output(redirection, with_request);
      EXPECT_EQ(run.status, 74) << run.err;
      EXPECT_NE(run.err.find(std::string("kelvo-hash-peer: cannot write standard output: ") +
                             std::strerror(error) + "\n"),
                std::string::npos)
          << run.err;
    }
    const run_result quiet = test::run_with_output(redirection, client);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err.find("cannot write"), std::string::npos) << quiet.err;
  }
}

TEST_F(HashPeer, RequestsLeftBehindByAnEndedCommandAreStillRead) {
  // The command writes two requests and exits without waiting for either acknowledgement.
  const run_result run =
      run_peer({}, {"/bin/sh", "-c", "printf '%s' \"$1\" >&\"${KELVO_HASH_FDS#*:}\"", "sh",
                    request_a + request_b});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, request_a + request_b);
}

TEST_F(HashPeer, MalformedRequestEndsTheChannelWithStatus65) {
  const std::vector<std::string> malformed = {
      "hash: H 40 abc X 9 foo::/bin\n",                           // flag letter
      "hash: H 40 abc T 8 foo::/bin\n",                           // length one short
      "hash: H 40 " + std::string(41, 'a') + " T 9 foo::/bin\n",  // digest too long
      "hash: H 40 abc T 09 foo::/bin\n",                          // leading zero
      "hash: H 40 abc T 8 foo:/bin\n",                            // no "::"
      "HASH: H 40 abc T 9 foo::/bin\n",
  };
  for (const std::string& bad : malformed) {
    SCOPED_TRACE(bad);
    // The valid request before it is printed and acknowledged; the bad one ends the channel, so
    // the client's wait for its acknowledgement ends without one.
    const run_result run = run_client({}, {request_a, bad});
    EXPECT_EQ(run.out, request_a);
    EXPECT_NE(run.err.find("kelvo-hash-peer: request 2 is malformed ("), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("acknowledgement ended after ''"), std::string::npos) << run.err;
    // The command's failure outranks the peer's finding.
    EXPECT_EQ(run.status, 9);
  }
  const run_result cut = run_peer(
      {}, {"/bin/sh", "-c", "printf 'hash: H 40 abc T 9 foo::' >&\"${KELVO_HASH_FDS#*:}\""});
  EXPECT_EQ(cut.status, 65);
  EXPECT_EQ(cut.out, "");
  EXPECT_EQ(cut.err,
            "kelvo-hash-peer: request 1 is malformed (channel ended inside a request): "
            "\"hash: H 40 abc T 9 foo::\"\n");
}

TEST(HashPeerUsage, HelpVersionAndWrongUsage) {
  const run_result help = test::run_program({KELVO_HASH_PEER, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: kelvo-hash-peer", 0), 0U);
  EXPECT_NE(help.out.find("--close-after N"), std::string::npos);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(test::run_program({KELVO_HASH_PEER, "-h"}).out, help.out);

  const run_result version = test::run_program({KELVO_HASH_PEER, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("kelvo-hash-peer ") + KELVO_VERSION + "\n");
  EXPECT_EQ(version.err, "");

  struct usage_case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const std::vector<usage_case> wrong = {
      {{}, "no COMMAND given"},
      {{"--"}, "no COMMAND given"},
      {{"--close-after"}, "option --close-after needs a value"},
      {{"--close-after", "x", "--", "/bin/true"},
       "--close-after takes a count of requests, not 'x'"},
      {{"--close-after", "-1", "--", "/bin/true"},
       "--close-after takes a count of requests, not '-1'"},
      {{"--close-after=+1", "--", "/bin/true"},
       "--close-after takes a count of requests, not '+1'"},
      {{"--close-after=", "--", "/bin/true"}, "--close-after takes a count of requests, not ''"},
      {{"--extra-ack-bytes", "65537", "--", "/bin/true"},
       "--extra-ack-bytes takes a count from 0 to 65536, not '65537'"},
      {{"--extra-ack-bytes=1k", "--", "/bin/true"},
       "--extra-ack-bytes takes a count from 0 to 65536, not '1k'"},
      {{"--ack-byte-by-byte=yes", "--", "/bin/true"}, "option --ack-byte-by-byte takes no value"},
      {{"--bogus", "--", "/bin/true"}, "unknown option --bogus"},
      {{"--bogus=1", "/bin/true"}, "unknown option --bogus"},
      {{"-x", "/bin/true"}, "unknown option -x"},
  };
  for (const usage_case& c : wrong) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv = {KELVO_HASH_PEER};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const run_result run = test::run_program(argv);
    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "kelvo-hash-peer: " + c.first_line +
                           "\nTry 'kelvo-hash-peer --help' for more information.\n");
  }
  // Options end at the first argument that is not one: COMMAND's own options stay its own.
  EXPECT_EQ(test::run_program({KELVO_HASH_PEER, "/bin/sh", "-c", "exit 4"}).status, 4);
  EXPECT_EQ(
      test::run_program({KELVO_HASH_PEER, "--close-after=1", "/bin/sh", "-c", "exit 5", "--bogus"})
          .status,
      5);
}

// The real hook under the peer, for package foo with four "#!" scripts and no manifest in a
// scratch admin directory.
class HashPeerWithHook : public testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& script : script_names) {
      test::write_file(tmp_ci + script, "#!/bin/sh\necho " + script + "\n", 0755);
      expected_.push_back(
          request_line("foo", tmp_ci + script, test::sha1sum_of(tmp_ci + script), 'T'));
    }
  }

  run_result run_hook(const std::vector<std::string>& options) {
    return run_peer(options, test::project_command({KELVO_PREINST_HOOK}),
                    {{"DPKG_PERPKG_PREINVOKE_PACKAGE", "foo"},
                     {"DPKG_WRAPPER_DEBUG", std::nullopt},
                     {"KELVO_HASH_FDS", std::nullopt}});
  }

  std::string expected(std::size_t count) const {
    std::string lines;
    for (std::size_t i = 0; i < count; ++i) {
      lines += expected_[i];
    }
    return lines;
  }

  const test::scratch_admin_dir admin;
  const std::string tmp_ci = admin / "tmp.ci/";
  std::vector<std::string> expected_;
};

TEST_F(HashPeerWithHook, FourRequestsInOrder) {
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, {"--ack-byte-by-byte"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    const run_result run = run_hook(options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expected(4));
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(HashPeerWithHook, SurplusAcknowledgementBytesDoNotDisturbTheHook) {
  const run_result run = run_hook({"--extra-ack-bytes", "5"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, expected(4));
  // The hook may end before the surplus is written: only the peer may note that.
  EXPECT_EQ(run.err.find("error ("), std::string::npos) << run.err;
}

TEST_F(HashPeerWithHook, ClosedChannel) {
  // Request 2 is printed but not acknowledged; the hook's next writes meet the closed pipe and
  // fail, whether or not its caller ignores SIGPIPE: the hook ignores it itself.
  for (const std::vector<std::string>& options : {std::vector<std::string>{"--close-after", "1"},
                                                  {"--close-after", "1", "--ignore-sigpipe"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    const run_result run = run_hook(options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expected(2));
    EXPECT_EQ(run.err, "Read error (0)\nWrite error (-1)\nWrite error (-1)\n");
  }
}

// A client that writes after the peer has closed: SIGPIPE ends it, unless the peer was told to
// run it with the signal ignored, and then the write fails.
TEST_F(HashPeer, IgnoreSigpipeIsHandedToTheCommand) {
  const std::string client = R"perl(
my ($r, $w) = split /:/, $ENV{KELVO_HASH_FDS};
open(my $rf, "<&=", $r) or die; open(my $wf, ">&=", $w) or die;
syswrite($wf, $ARGV[0]);
sysread($rf, my $bytes, 3);
print STDERR (syswrite($wf, $ARGV[0]) ? "written\n" : "write: $!\n");
)perl";
  const run_result killed = run_peer({"--close-after", "0"}, {perl, "-e", client, request_a});
  EXPECT_EQ(killed.status, 128 + SIGPIPE) << killed.err;
  EXPECT_EQ(killed.out, request_a);
  const run_result ignored =
      run_peer({"--close-after", "0", "--ignore-sigpipe"}, {perl, "-e", client, request_a});
  EXPECT_EQ(ignored.status, 0);
  EXPECT_EQ(ignored.out, request_a);
  EXPECT_EQ(ignored.err, std::string("write: ") + std::strerror(EPIPE) + "\n");
}

}  // namespace
}  // namespace kelvo
