// The report channel: reading KELVO_HASH_FDS and one request/acknowledgement exchange.
#include "report/channel.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/test_peer.h"

namespace kelvo {
namespace {

using test::scoped_env;
using test::stderr_capture;

struct fds_case {
  const char* value;
  int result;
  std::int32_t read_fd;
  std::int32_t write_fd;
};

void PrintTo(const fds_case& c, std::ostream* out) { *out << '"' << c.value << '"'; }

class HashFdsValues : public testing::TestWithParam<fds_case> {};

TEST_P(HashFdsValues, ConvertAsDocumented) {
  const fds_case& c = GetParam();
  const scoped_env env("KELVO_HASH_FDS", c.value);
  std::int32_t read_fd = -100;
  std::int32_t write_fd = -100;
  stderr_capture err;
  EXPECT_EQ(get_hash_fds(read_fd, write_fd), c.result);
  if (c.result == 0) {
    EXPECT_EQ(read_fd, c.read_fd);
    EXPECT_EQ(write_fd, c.write_fd);
    EXPECT_EQ(err.text(), "");
  } else {
    EXPECT_EQ(err.text(), "KELVO_HASH_FDS environment variable is invalid.\n");
  }
  // The value is read where it stands, never modified.
  EXPECT_STREQ(std::getenv("KELVO_HASH_FDS"), c.value);
}

INSTANTIATE_TEST_SUITE_P(Table, HashFdsValues,
                         testing::Values(fds_case{"3:4", 0, 3, 4}, fds_case{"0x10:010", 0, 16, 8},
                                         fds_case{":3:4", 0, 3, 4}, fds_case{"3:4:5", 0, 3, 4},
                                         fds_case{"3::4", 0, 3, 0}, fds_case{"a:b", 0, 0, 0},
                                         fds_case{" 7: 8", 0, 7, 8},
                                         fds_case{"4294967295:-1", 0, -1, -1},
                                         fds_case{"3", -14, 0, 0}, fds_case{"3:", -14, 0, 0},
                                         fds_case{":::", -14, 0, 0}, fds_case{"", -14, 0, 0},
                                         fds_case{"::3:", -14, 0, 0}));

TEST(HashFds, MissingVariableIsReported) {
  const scoped_env env("KELVO_HASH_FDS", std::nullopt);
  std::int32_t read_fd = 0;
  std::int32_t write_fd = 0;
  stderr_capture err;
  EXPECT_EQ(get_hash_fds(read_fd, write_fd), -14);
  EXPECT_EQ(err.text(), "No KELVO_HASH_FDS environment\n");
}

// One exchange with the test peer; returns the request bytes as the peer read them.
struct exchange {
  int result;
  std::string request;
  std::string err;
};

exchange send_one(const char* package, const char* path, const char* digest, bool flag,
                  test::peer_faults faults = {}) {
  test::test_peer peer(faults);
  stderr_capture err;
  const int result =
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
  EXPECT_EQ(t.result, 0);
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
  test::peer_faults faults;
  faults.ack_byte_by_byte = true;
  const exchange t = send_one("foo", "/bin/x", digest40, true, faults);
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(t.err, "");
}

TEST(HashRequest, ExactlyThreeBytesAreConsumedPerRequest) {
  // Acknowledgements of 4 bytes, each written whole: every request still needs a byte of its
  // own acknowledgement while fewer than 3 are left over, so after the third request all three
  // have been written and exactly one byte of each is unread.
  test::peer_faults faults;
  faults.extra_ack_bytes = 1;
  test::test_peer peer(faults);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(send_hash_request("foo", "/bin/x", digest40, true, peer.hook_read_fd(),
                                peer.hook_write_fd()),
              0);
  }
  EXPECT_EQ(peer.unread_ack_bytes(), 3U);
  EXPECT_EQ(peer.finish().requests.size(), 3U);
}

TEST(HashRequest, PeerClosingWithoutAcknowledgingIsAReadErrorOfZero) {
  test::peer_faults faults;
  faults.close_after = 0;
  const exchange t = send_one("foo", "/bin/x", digest40, true, faults);
  EXPECT_EQ(t.result, -1);
  EXPECT_EQ(t.err, "Read error (0)\n");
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
  EXPECT_EQ(send_hash_request("foo", "/bin/x", digest40, true, acks[0], closed_fd_number()), -1);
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
            -1);
  EXPECT_EQ(err.text(), "Read error (-1)\n");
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

TEST(HashRequest, BrokenPipeWithSigpipeIgnoredIsAWriteError) {
  const int status = test::run_in_child([] {
    std::signal(SIGPIPE, SIG_IGN);
    const int write_fd = broken_write_end();
    stderr_capture err;
    const int result = send_hash_request("foo", "/bin/x", digest40, true, 0, write_fd);
    return result == -1 && err.text() == "Write error (-1)\n" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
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

}  // namespace
}  // namespace kelvo
