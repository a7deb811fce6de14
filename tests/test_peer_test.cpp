// SPDX-License-Identifier: GPL-2.0-or-later
// The report-channel test peer that the report tests talk to: its faults behave as the tests
// that use them take them to.
#include "tests/support/test_peer.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"

namespace kelvo {
namespace {

constexpr const char* digest40 = "0123456789abcdef0123456789abcdef01234567";

TEST(TestPeer, OneByteModeHoldsEachByteBackUntilTheOneBeforeIsRead) {
  // A reader that comes late still finds a single byte each time: the peer never gets ahead.
  test::peer_faults faults;
  faults.ack_byte_by_byte = true;
  test::test_peer peer(faults);
  const std::string request = test::request_line("foo", "/bin/x", digest40, 'T');
  ASSERT_EQ(::write(peer.hook_write_fd(), request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  std::string ack;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char bytes[3];
    const ssize_t got = ::read(peer.hook_read_fd(), bytes, sizeof bytes);
    ASSERT_EQ(got, 1) << "read " << i;
    ack += bytes[0];
  }
  EXPECT_EQ(ack, "ACK");
  EXPECT_EQ(peer.unread_ack_bytes(), 0U);
  EXPECT_EQ(peer.finish().requests.size(), 1U);
}

}  // namespace
}  // namespace kelvo
