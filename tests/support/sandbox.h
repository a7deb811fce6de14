// The private /var/lib/dpkg that fixture tests write to. The test binary's main enters a private
// mount namespace (a user namespace too when not root) and mounts a tmpfs on /var/lib/dpkg, so
// fixtures stand at the exact paths the system reads and this machine's real database is never
// written. Where no namespace can be had, sandbox tests skip and say why.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kelvo::test {

// Called once by main while the process is still single-threaded.
void enter_sandbox();

// Empty when the sandbox is in place; otherwise why it is not.
const std::string& sandbox_unavailable_reason();

// Removes everything under the sandbox's /var/lib/dpkg; refuses (false) unless it is the
// sandbox's own tmpfs.
bool sandbox_reset();

// True when /var/lib/dpkg is the sandbox's tmpfs.
bool sandbox_active();

// Writes a file, creating its parent directories. Paths under /var/lib/dpkg are refused (the
// test fails) unless the sandbox is active.
void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
std::string read_file(const std::string& path);
void make_dirs(const std::string& path);

// A fresh directory under /tmp, removed with its contents at the end of the test.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void remove_tree(const std::string& path);

}  // namespace kelvo::test

// Skips the test when the sandbox is missing; otherwise starts it from an empty /var/lib/dpkg.
#define KELVO_REQUIRE_SANDBOX()                                                                    \
  do {                                                                                             \
    if (!::kelvo::test::sandbox_unavailable_reason().empty()) {                                    \
      GTEST_SKIP() << "no private /var/lib/dpkg: " << ::kelvo::test::sandbox_unavailable_reason(); \
    }                                                                                              \
    ASSERT_TRUE(::kelvo::test::sandbox_reset()) << "/var/lib/dpkg is not the sandbox";             \
  } while (0)
