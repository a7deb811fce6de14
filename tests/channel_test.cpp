// SPDX-License-Identifier: GPL-2.0-or-later
// The report channel: reading KELVO_HASH_FDS and one request/acknowledgement exchange.
#include "report/channel.h"
#include "report/environment_entry_points.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"
#include "tests/support/process.h"
#include "tests/support/test_peer.h"

namespace kelvo {
namespace {

using test::scoped_env;
using test::stderr_capture;

struct fds_case {
  const char* value;
  hash_fds_status result;
  std::int32_t read_fd;
  std::int32_t write_fd;
};

void PrintTo(const fds_case& c, std::ostream* out) { *out << '"' << c.value << '"'; }

// A case's name, spelt from its value: letters and digits as they are, ":" as "_", and the
// other characters by name ("" is "empty").
std::string fds_case_name(const testing::TestParamInfo<fds_case>& info) {
  std::string name;
  for (const char* c = info.param.value; *c != '\0'; ++c) {
    switch (*c) {
      case ':':
        name += '_';
        break;
      case '+':
        name += "plus";
        break;
      case '-':
        name += "minus";
        break;
      case ' ':
        name += "space";
        break;
      case '\t':
        name += "tab";
        break;
      case '\n':
        name += "newline";
        break;
      default:
        name += *c;
    }
  }
  return name.empty() ? "empty" : name;
}

class HashFdsValues : public testing::TestWithParam<fds_case> {};

TEST_P(HashFdsValues, ConvertAsDocumented) {
  const fds_case& c = GetParam();
  const scoped_env env("KELVO_HASH_FDS", c.value);
  std::int32_t read_fd = -100;
  std::int32_t write_fd = -100;
  stderr_capture err;
  EXPECT_EQ(get_hash_fds(read_fd, write_fd), c.result);
  if (c.result == hash_fds_read) {
    EXPECT_EQ(read_fd, c.read_fd);
    EXPECT_EQ(write_fd, c.write_fd);
    EXPECT_EQ(err.text(), "");
  } else {
    EXPECT_EQ(err.text(), "KELVO_HASH_FDS environment variable is invalid.\n");
  }
  // The value is read where it stands, never modified.
  EXPECT_STREQ(std::getenv("KELVO_HASH_FDS"), c.value);
}

// Everything strtoul accepts with base 0 stays accepted; a number with no digits, a minus sign or
// a value above INT_MAX names no descriptor and is refused, on 32-bit and 64-bit hosts alike.
INSTANTIATE_TEST_SUITE_P(
    Table, HashFdsValues,
    testing::Values(
        fds_case{"3:4", hash_fds_read, 3, 4}, fds_case{"0x10:010", hash_fds_read, 16, 8},
        fds_case{":3:4", hash_fds_read, 3, 4}, fds_case{"3:4:5", hash_fds_read, 3, 4},
        fds_case{" 7: 8", hash_fds_read, 7, 8}, fds_case{"3:+4", hash_fds_read, 3, 4},
        fds_case{"3:4abc", hash_fds_read, 3, 4},
        fds_case{"2147483647:1", hash_fds_read, 2147483647, 1},
        fds_case{"\t+0X1f:\n9", hash_fds_read, 31, 9}, fds_case{"0:1", hash_fds_read, 0, 1},
        fds_case{"0x:08", hash_fds_read, 0, 0},
        fds_case{"00000000000000000000003:4", hash_fds_read, 3, 4},
        // no digits
        fds_case{"a:b", hash_fds_invalid, 0, 0}, fds_case{"none:none", hash_fds_invalid, 0, 0},
        fds_case{"3::4", hash_fds_invalid, 0, 0}, fds_case{"3: :4", hash_fds_invalid, 0, 0},
        fds_case{"+ 3:4", hash_fds_invalid, 0, 0}, fds_case{"0x10:x", hash_fds_invalid, 0, 0},
        // a minus sign
        fds_case{"-1:4", hash_fds_invalid, 0, 0}, fds_case{"3:-4", hash_fds_invalid, 0, 0},
        fds_case{"-0:1", hash_fds_invalid, 0, 0}, fds_case{" -0x3:4", hash_fds_invalid, 0, 0},
        // above INT_MAX, whatever the width of long
        fds_case{"2147483648:1", hash_fds_invalid, 0, 0},
        fds_case{"1:0x80000000", hash_fds_invalid, 0, 0},
        fds_case{"9:4294967297", hash_fds_invalid, 0, 0},
        fds_case{"4294967295:1", hash_fds_invalid, 0, 0},
        fds_case{"99999999999999999999999:1", hash_fds_invalid, 0, 0},
        // a number missing
        fds_case{"3", hash_fds_invalid, 0, 0}, fds_case{"3:", hash_fds_invalid, 0, 0},
        fds_case{":::", hash_fds_invalid, 0, 0}, fds_case{"", hash_fds_invalid, 0, 0},
        fds_case{"::3:", hash_fds_invalid, 0, 0}),
    fds_case_name);

TEST(HashFds, MissingVariableIsReported) {
  const scoped_env env("KELVO_HASH_FDS", std::nullopt);
  std::int32_t read_fd = 0;
  std::int32_t write_fd = 0;
  stderr_capture err;
  EXPECT_EQ(get_hash_fds(read_fd, write_fd), hash_fds_invalid);
  EXPECT_EQ(err.text(), "No KELVO_HASH_FDS environment\n");
}

// One exchange with the test peer; returns the request bytes as the peer read them.
struct exchange {
  request_status result;
  std::string request;
  std::string err;
};

exchange send_one(const char* package, const char* path, const char* digest, bool flag,
                  test::peer_faults faults = {}) {
  const test::time_limit limit(10);
  test::test_peer peer(faults);
  stderr_capture err;
  const request_status result =
      send_hash_request(package, path, digest, flag, peer.hook_read_fd(), peer.hook_write_fd());
  const test::peer_result seen = peer.finish();
  exchange out{result, "", err.text()};
  if (!seen.requests.empty()) {
    out.request = seen.requests.front().line;
  }
  return out;
}

constexpr const char* digest40 = "0123456789abcdef0123456789abcdef01234567";

TEST(HashRequest, BytesAreExactlyTheLineGrammar) {
  const exchange t = send_one("foo", "/var/lib/dpkg/tmp.ci/preinst", digest40, true);
  EXPECT_EQ(t.result, request_acknowledged);
  EXPECT_EQ(t.request,
            std::string("hash: H 40 ") + digest40 + " T 33 foo::/var/lib/dpkg/tmp.ci/preinst\n");
  EXPECT_EQ(t.err, "");

  const exchange f = send_one("foo", "/var/lib/dpkg/tmp.ci/preinst", digest40, false);
  EXPECT_EQ(f.request,
            std::string("hash: H 40 ") + digest40 + " F 33 foo::/var/lib/dpkg/tmp.ci/preinst\n");
}

TEST(HashRequest, ShortAndEmptyDigestsTravelUnchangedAfterTheFixedLength) {
  EXPECT_EQ(send_one("p", "/x", "abcdef012345", true).request,
            "hash: H 40 abcdef012345 T 5 p::/x\n");
  // An empty digest leaves two spaces between "40" and the flag letter.
  EXPECT_EQ(send_one("p", "/x", "", false).request, "hash: H 40  F 5 p::/x\n");
}

TEST(HashRequest, ObjectNameIsNotEscapedAndItsLengthCountsBytes) {
  const exchange t = send_one("", "/a b\tc", digest40, true);
  EXPECT_EQ(t.request, std::string("hash: H 40 ") + digest40 + " T 8 ::/a b\tc\n");
}

TEST(HashRequest, AcknowledgementArrivingOneByteAtATimeIsAwaited) {
  const test::time_limit limit(10);
  test::peer_faults faults;
  faults.ack_byte_by_byte = true;
  test::test_peer peer(faults);
  stderr_capture err;
  for (const char* path : {"/bin/x", "/bin/y"}) {
    EXPECT_EQ(
        send_hash_request("foo", path, digest40, true, peer.hook_read_fd(), peer.hook_write_fd()),
        request_acknowledged);
  }
  // Each byte was written only once the one before had been read: all of them were awaited.
  EXPECT_EQ(peer.unread_ack_bytes(), 0U);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(peer.finish().requests.size(), 2U);
}

TEST(HashRequest, ExactlyThreeBytesAreConsumedPerRequest) {
  const test::time_limit limit(10);
  // Acknowledgements of 4 bytes, each written whole: every request still needs a byte of its
  // own acknowledgement while fewer than 3 are left over, so after the third request all three
  // have been written and exactly one byte of each is unread.
  test::peer_faults faults;
  faults.extra_ack_bytes = 1;
  test::test_peer peer(faults);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(send_hash_request("foo", "/bin/x", digest40, true, peer.hook_read_fd(),
                                peer.hook_write_fd()),
              request_acknowledged);
  }
  EXPECT_EQ(peer.unread_ack_bytes(), 3U);
  EXPECT_EQ(peer.finish().requests.size(), 3U);
}

// A peer that closes before its acknowledgement is whole, after none, one or two of its bytes:
// the exchange ends at once, a read error of zero, and the channel is closed for good.
TEST(HashRequest, PeerClosingWithoutAcknowledgingIsAReadErrorOfZero) {
  for (const std::size_t sent : {0U, 1U, 2U}) {
    SCOPED_TRACE(std::to_string(sent) + " bytes of the acknowledgement");
    test::peer_faults faults;
    faults.close_after = 0;
    faults.ack_bytes_at_close = sent;
    const exchange t = send_one("foo", "/bin/x", digest40, true, faults);
    EXPECT_EQ(t.result, request_channel_closed);
    EXPECT_EQ(t.err, "Read error (0)\n");
  }
}

// Requests in a row over pipes that make the channel's calls come short or find nothing to do
// yet: each request still arrives whole and in order, and each acknowledgement is awaited.
struct descriptor_case {
  const char* name;
  bool nonblocking;
  int pipe_size;            // 0: the default
  std::size_t path_length;  // longer than the pipe: written in parts
  int ack_delay_ms;         // the acknowledgement comes after the hook began waiting for it
};

void PrintTo(const descriptor_case& c, std::ostream* out) { *out << c.name; }

class HashRequestDescriptors : public testing::TestWithParam<descriptor_case> {};

TEST_P(HashRequestDescriptors, RequestsGoOutWholeAndAcknowledgementsAreAwaited) {
  const test::time_limit limit(10);
  const descriptor_case& c = GetParam();
  test::peer_faults faults;
  faults.nonblocking = c.nonblocking;
  faults.pipe_size = c.pipe_size;
  if (c.ack_delay_ms > 0) {
    faults.before_ack = [](const void* delay_ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(*static_cast<const int*>(delay_ms)));
    };
    faults.before_ack_context = &c.ack_delay_ms;
  }
  test::test_peer peer(faults);
  std::vector<std::string> expected;
  stderr_capture err;
  for (char last : {'a', 'b', 'c'}) {
    const std::string path = "/" + std::string(c.path_length - 2, 'p') + last;
    EXPECT_EQ(send_hash_request("foo", path.c_str(), digest40, true, peer.hook_read_fd(),
                                peer.hook_write_fd()),
              request_acknowledged);
    expected.push_back(test::request_line("foo", path, digest40, 'T'));
  }
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(peer.unread_ack_bytes(), 0U);
  const test::peer_result seen = peer.finish();
  EXPECT_EQ(seen.error, "");
  ASSERT_EQ(seen.requests.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Compared without printing: the lines are up to 70 kB long.
    EXPECT_TRUE(seen.requests[i].line == expected[i])
        << "request " << i << " differs: " << seen.requests[i].line.size() << " bytes of "
        << expected[i].size();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HashRequestDescriptors,
    testing::Values(descriptor_case{"object_name_of_1000_bytes", false, 0, 1000, 0},
                    descriptor_case{"blocking_longer_than_the_pipe", false, 4096, 10000, 0},
                    descriptor_case{"nonblocking_longer_than_the_pipe", true, 4096, 10000, 0},
                    descriptor_case{"nonblocking_late_acknowledgement", true, 0, 20, 20},
                    descriptor_case{"nonblocking_both_at_once", true, 4096, 70000, 5}),
    [](const auto& info) { return std::string(info.param.name); });

volatile std::sig_atomic_t signals_caught = 0;

void count_signal(int /*signal*/) { signals_caught = signals_caught + 1; }

TEST(HashRequest, SignalsDuringTheWaitAreNoFailure) {
  // A handler installed without SA_RESTART makes a blocked read or write end with EINTR.
  struct sigaction action {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
  signals_caught = 0;
  const pthread_t waiting = ::pthread_self();
  test::peer_faults faults;
  faults.before_ack = [](const void* thread) {
    for (int i = 0; i < 20; ++i) {
      ::pthread_kill(*static_cast<const pthread_t*>(thread), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  faults.before_ack_context = &waiting;
  const exchange t = send_one("foo", "/bin/x", digest40, true, faults);
  ::sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_GT(signals_caught, 0);
  EXPECT_EQ(t.result, request_acknowledged);
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(t.request, test::request_line("foo", "/bin/x", digest40, 'T'));
}

int closed_fd_number() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

TEST(HashRequest, WriteToAClosedDescriptorFailsWithoutReading) {
  int acks[2];
  ASSERT_EQ(::pipe2(acks, O_CLOEXEC), 0);
  ASSERT_EQ(::write(acks[1], "ACK", 3), 3);
  stderr_capture err;
  EXPECT_EQ(send_hash_request("foo", "/bin/x", digest40, true, acks[0], closed_fd_number()),
            request_failed);
  EXPECT_EQ(err.text(), "Write error (-1)\n");
  int pending = 0;
  ASSERT_EQ(::ioctl(acks[0], FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 3) << "no read may follow a failed write";
  ::close(acks[0]);
  ::close(acks[1]);
}

TEST(HashRequest, ReadFromAClosedDescriptorIsAReadErrorOfMinusOne) {
  int requests[2];
  ASSERT_EQ(::pipe2(requests, O_CLOEXEC), 0);
  stderr_capture err;
  EXPECT_EQ(send_hash_request("foo", "/bin/x", digest40, true, closed_fd_number(), requests[1]),
            request_failed);
  EXPECT_EQ(err.text(), "Read error (-1)\n");
  ::close(requests[0]);
  ::close(requests[1]);
}

// A digest past what the request buffer holds beyond a hex digest's 40 characters.
TEST(HashRequest, ADigestTooLongForTheRequestIsRefusedAsSuchWithoutWriting) {
  int requests[2];
  ASSERT_EQ(::pipe2(requests, O_CLOEXEC), 0);
  const std::string too_long = std::string(digest40) + digest40;
  stderr_capture err;
  EXPECT_EQ(
      send_hash_request("foo", "/bin/x", too_long.c_str(), true, closed_fd_number(), requests[1]),
      request_failed);
  EXPECT_EQ(err.text(), "Digest too long\n");
  int pending = 0;
  ASSERT_EQ(::ioctl(requests[0], FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0) << "nothing of the request may be written";
  ::close(requests[0]);
  ::close(requests[1]);
}

// A channel whose reading end is gone: the request pipe's read end closed.
int broken_write_end() {
  int requests[2];
  if (::pipe(requests) != 0) {
    return -1;
  }
  ::close(requests[0]);
  return requests[1];
}

// A closed channel, told apart from other failures with the same message.
TEST(HashRequest, BrokenPipeWithSigpipeIgnoredIsAWriteErrorOnAClosedChannel) {
  const std::string found = test::check_in_child([] {
    std::signal(SIGPIPE, SIG_IGN);
    const int write_fd = broken_write_end();
    stderr_capture err;
    const request_status result = send_hash_request("foo", "/bin/x", digest40, true, 0, write_fd);
    const std::string said = err.text();
    if (result != request_channel_closed) {
      return "the result is " + std::to_string(result) + ", not -2";
    }
    return said == "Write error (-1)\n" ? std::string() : "the message is '" + said + "'";
  });
  EXPECT_EQ(found, "");
}

TEST(HashRequest, BrokenPipeWithDefaultSigpipeEndsTheProcess) {
  // The channel installs no signal handling: the inherited default disposition applies.
  const int status = test::run_in_child([] {
    std::signal(SIGPIPE, SIG_DFL);
    send_hash_request("foo", "/bin/x", digest40, true, 0, broken_write_end());
    return 0;
  });
  EXPECT_EQ(status, 128 + SIGPIPE);
}

// KELVO_HASH_TIMEOUT: milliseconds in decimal digits, 1 to INT_MAX; anything else is said and
// gives no limit, so that a mistyped value never stops a report.
TEST(HashTimeout, ValuesAreReadAsDocumented) {
  struct timeout_case {
    const char* value;
    std::int32_t result;
  };
  constexpr const char* invalid =
      "KELVO_HASH_TIMEOUT environment variable is invalid; no time limit.\n";
  const timeout_case cases[] = {
      {"250", 250},
      {"1", 1},
      {"2147483647", 2147483647},
      {"0", no_hash_timeout},
      {"", no_hash_timeout},
      {"-5", no_hash_timeout},
      {"+5", no_hash_timeout},
      {" 5", no_hash_timeout},
      {"5ms", no_hash_timeout},
      {"2147483648", no_hash_timeout},
      {"99999999999999999999999", no_hash_timeout},
      {"0x10", no_hash_timeout},
  };
  for (const timeout_case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.value + "\"");
    stderr_capture said;
    EXPECT_EQ(read_hash_timeout(c.value, standard_error()), c.result);
    EXPECT_EQ(said.text(), c.result == no_hash_timeout ? invalid : "");
  }
  stderr_capture said;
  EXPECT_EQ(read_hash_timeout(nullptr, standard_error()), no_hash_timeout);
  EXPECT_EQ(said.text(), "");
}

// A peer that holds back its first acknowledgement for hold_ms.
struct held_ack {
  int hold_ms;
  mutable int calls = 0;
};

void hold_first_ack(const void* context) {
  const auto& held = *static_cast<const held_ack*>(context);
  if (held.calls++ == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(held.hold_ms));
  }
}

test::peer_faults holding(const held_ack& held) {
  test::peer_faults faults;
  faults.before_ack = hold_first_ack;
  faults.before_ack_context = &held;
  return faults;
}

// With a limit, a service that does not answer in time fails the exchange as a closed channel
// does; without one, the answer is awaited however late it comes.
TEST(HashRequest, AStalledServiceFailsTheExchangeOnlyWithATimeLimit) {
  const test::time_limit limit(20);
  {
    const held_ack held{3000};
    test::test_peer peer(holding(held));
    const hash_fds fds{peer.hook_read_fd(), peer.hook_write_fd(), 100};
    stderr_capture said;
    // A late acknowledgement would be taken for the next request's: the channel is done.
    EXPECT_EQ(send_hash_request("foo", "/bin/x", digest40, true, fds, standard_error()),
              request_channel_closed);
    EXPECT_EQ(said.text(), "Read error (-1)\n");
    EXPECT_EQ(peer.finish().requests.size(), 1U);
  }
  {
    const held_ack held{300};
    test::test_peer peer(holding(held));
    const hash_fds fds{peer.hook_read_fd(), peer.hook_write_fd()};
    stderr_capture said;
    EXPECT_EQ(send_hash_request("foo", "/bin/x", digest40, true, fds, standard_error()),
              request_acknowledged);
    EXPECT_EQ(said.text(), "");
    EXPECT_EQ(peer.finish().requests.size(), 1U);
  }
}

// A request that cannot be written in time, into a full pipe that nobody reads, blocking as
// the channel's descriptors usually are: a write error, not a wait for ever.
TEST(HashRequest, ARequestThatCannotBeWrittenInTimeIsAWriteError) {
  const test::time_limit limit(10);
  int requests[2];
  int acks[2];
  ASSERT_EQ(::pipe(requests), 0);
  ASSERT_EQ(::pipe(acks), 0);
  ::fcntl(requests[1], F_SETFL, O_NONBLOCK);
  const std::string filler(4096, 'x');
  while (::write(requests[1], filler.data(), filler.size()) > 0) {
  }
  // Room for less than a page: a ready pipe is one with a whole page free.
  char drained[100];
  ASSERT_EQ(::read(requests[0], drained, sizeof drained), 100);
  ::fcntl(requests[1], F_SETFL, 0);
  const hash_fds fds{acks[0], requests[1], 100};
  stderr_capture said;
  EXPECT_EQ(send_hash_request("foo", "/bin/x", digest40, true, fds, standard_error()),
            request_channel_closed);
  EXPECT_EQ(said.text(), "Write error (-1)\n");
  for (const int fd : {requests[0], requests[1], acks[0], acks[1]}) {
    ::close(fd);
  }
}

}  // namespace
}  // namespace kelvo
