// SPDX-License-Identifier: GPL-2.0-or-later
// The private /var/lib/dpkg for the few tests that need dpkg's default paths. A test binary
// linked with the sandbox main (tests/CMakeLists.txt lists them) re-runs itself, once, through
// scripts/private-dpkg --or-run-without, which gives it a private mount namespace with a tmpfs
// on /var/lib/dpkg: fixtures stand at the exact paths the system reads and this machine's real
// database is never written. Where no namespace can be had, those tests skip and say why. All
// other tests use a scratch admin directory (tests/support/files.h) and no namespace at all.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace kelvo::test {

inline constexpr char sandbox_dpkg_dir[] = "/var/lib/dpkg";

// Called once by main, before anything else: unless this process already runs in the private
// namespace (KELVO_PRIVATE_DPKG_DEVICE is the device of a tmpfs on /var/lib/dpkg) or has been
// told that none can be had (KELVO_PRIVATE_DPKG_UNAVAILABLE), replaces it with itself run
// through scripts/private-dpkg with the same arguments. Listing the tests needs no namespace.
void enter_sandbox(int argc, char** argv);

// Empty when the sandbox is in place; otherwise why it is not.
const std::string& sandbox_unavailable_reason();

// What a test says when it skips for want of the sandbox: the whole reason the first time in
// this process (what would let the tests run, for one being root, is said there), and after
// that only a pointer to it, so that a binary run whole says why once and not for every case.
std::string sandbox_skip_message();

// True when /var/lib/dpkg is the private tmpfs that scripts/private-dpkg mounted.
bool sandbox_active();

// Removes everything under the sandbox's /var/lib/dpkg; refuses (false) unless it is the
// private tmpfs.
bool sandbox_reset();

}  // namespace kelvo::test

// Skips the test when the sandbox is missing; otherwise starts it from an empty /var/lib/dpkg.
#define KELVO_REQUIRE_SANDBOX()                                                        \
  do {                                                                                 \
    if (!::kelvo::test::sandbox_unavailable_reason().empty()) {                        \
      GTEST_SKIP() << ::kelvo::test::sandbox_skip_message();                           \
    }                                                                                  \
    ASSERT_TRUE(::kelvo::test::sandbox_reset()) << "/var/lib/dpkg is not the sandbox"; \
  } while (0)
