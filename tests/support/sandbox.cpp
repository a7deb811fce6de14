// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/sandbox.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kelvo::test {
namespace {

// Set before this binary runs itself through scripts/private-dpkg: if what starts then is still
// not in the sandbox, it must not try again (and again).
constexpr const char* reentered_variable = "KELVO_TEST_SANDBOX_REENTERED";

// Moves the test binary into a private mount namespace by replacing the process with a script that
// starts the binary again; environment variables tell the new run what happened. enter_sandbox
// settles one reason string, which is empty exactly when the sandbox was found in place, and the
// skip message is built from it. Emptying the directory does not rely on that string but checks
// the mount anew.
std::string& reason_storage() {
  static std::string reason = "this test binary does not enter the sandbox";
  return reason;
}

bool lists_tests_only(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) {
      return true;
    }
  }
  return false;
}

// Returns only when the exec failed, with why.
std::string run_through_private_dpkg(int argc, char** argv) {
  const std::string private_dpkg = std::string(KELVO_SOURCE_DIR) + "/scripts/private-dpkg";
  std::error_code error;
  // argv[0] may be a relative or bare name, so the link gives the path to run again.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) {
    return "cannot find this test binary (/proc/self/exe): " + error.message();
  }
  std::vector<const char*> args = {private_dpkg.c_str(), "--or-run-without", "--", self.c_str()};
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  ::setenv(reentered_variable, "1", 1);
  ::execv(args[0], const_cast<char* const*>(args.data()));
  // Kept before unsetenv, which may change errno.
  const int exec_error = errno;
  ::unsetenv(reentered_variable);
  return "cannot run " + private_dpkg + ": " + std::strerror(exec_error);
}

}  // namespace

void enter_sandbox(int argc, char** argv) {
  std::string& reason = reason_storage();
  if (lists_tests_only(argc, argv)) {
    reason = "the tests are only being listed";
    return;
  }
  // This must come before the re-entry test below: a run started by the script has that variable
  // set even when all went well.
  if (sandbox_active()) {
    reason.clear();
    return;
  }
  if (const char* why = std::getenv("KELVO_PRIVATE_DPKG_UNAVAILABLE")) {
    reason = *why != '\0' ? why : "scripts/private-dpkg found no private mount namespace";
    return;
  }
  if (std::getenv(reentered_variable) != nullptr) {
    reason = "scripts/private-dpkg ran this binary, yet /var/lib/dpkg is not its private tmpfs";
    return;
  }
  // A successful exec never returns, so an assignment here always records a failure.
  reason = run_through_private_dpkg(argc, argv);
}

const std::string& sandbox_unavailable_reason() { return reason_storage(); }

std::string sandbox_skip_message() {
  static bool said = false;
  if (said) {
    return "no private /var/lib/dpkg (why: the first test of this binary that skipped says it)";
  }
  said = true;
  return "no private /var/lib/dpkg: " + sandbox_unavailable_reason();
}

bool sandbox_active() {
  const char* const device = std::getenv("KELVO_PRIVATE_DPKG_DEVICE");
  if (device == nullptr || *device == '\0') {
    return false;
  }
  char* end = nullptr;
  // strtoull reports overflow only through errno, which it does not clear on success.
  errno = 0;
  const unsigned long long expected = std::strtoull(device, &end, 10);
  struct stat now {};
  struct statfs fs {};
  // The whole text must be a number, the directory must be on that very device, and the device
  // must be a tmpfs; a variable left over from elsewhere is not enough.
  return errno == 0 && *end == '\0' && ::stat(sandbox_dpkg_dir, &now) == 0 &&
         static_cast<unsigned long long>(now.st_dev) == expected &&
         ::statfs(sandbox_dpkg_dir, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

bool sandbox_reset() {
  // Without this check the loop below could delete the machine's real package database.
  if (!sandbox_active()) {
    return false;
  }
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(sandbox_dpkg_dir, ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
  ::chmod(sandbox_dpkg_dir, 0755);
  return true;
}

}  // namespace kelvo::test
