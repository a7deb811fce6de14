// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace kelvo::test {
namespace {

// Makes, reads and removes test files, and keeps writes out of dpkg's directory unless the sandbox
// is active. make_dirs and write_file check the absolute path, normalized as text, before they
// create anything; the slash in the prefix test leaves out siblings whose names merely start
// alike. A failed ASSERT returns from the helper only, so the calling test goes on.
bool under_dpkg_dir(const std::string& path) {
  const std::string dpkg_dir = sandbox_dpkg_dir;
  const std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
  return absolute == dpkg_dir || absolute.rfind(dpkg_dir + "/", 0) == 0;
}

}  // namespace

void make_dirs(const std::string& path) {
  if (under_dpkg_dir(path)) {
    ASSERT_TRUE(sandbox_active()) << "refusing to write " << path << " outside the sandbox";
  }
  std::error_code error;
  std::filesystem::create_directories(path, error);
  ASSERT_FALSE(error) << path << ": " << error.message();
}

void write_file(const std::string& path, std::string_view content, mode_t mode) {
  if (under_dpkg_dir(path)) {
    ASSERT_TRUE(sandbox_active()) << "refusing to write " << path << " outside the sandbox";
  }
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    ASSERT_FALSE(error) << parent << ": " << error.message();
  }
  // The umask can remove bits from mode, and an existing file keeps its old mode, hence the fchmod
  // after the write.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  // The result is checked only after the close, because a failed assertion returns at once and
  // would leave the descriptor open.
  const ssize_t written = ::write(fd, content.data(), content.size());
  ::fchmod(fd, mode);
  ::close(fd);
  ASSERT_EQ(written, static_cast<ssize_t>(content.size())) << path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened gives an empty string, just as an empty file does.
  text << in.rdbuf();
  return text.str();
}

void remove_tree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string scratch_parent() {
  const char* const tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

scratch_dir::scratch_dir() {
  std::string pattern = scratch_parent() + "/kelvo-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern then holds the real name.
  if (::mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
    return;
  }
  ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
  // Nothing can be made under /proc: no fixture lands in the root directory, and as an admin
  // directory this names no directory.
  path_ = "/proc/kelvo-no-scratch-dir";
  // Keeps the destructor from removing a path that this object did not make.
  owned_ = false;
}

scratch_dir::~scratch_dir() {
  if (owned_) {
    remove_tree(path_);
  }
}

// dir_ is declared before env_, so the directory exists before the variable names it and is
// removed only after the variable's scope has ended.
scratch_admin_dir::scratch_admin_dir() : env_("DPKG_ADMINDIR", dir_.path()) {}

namespace {

// The descriptor this process holds open on path; -1 when there is not exactly one.
int descriptor_of(const std::string& path) {
  int found = -1;
  int matches = 0;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) {
    return -1;
  }
  while (const dirent* entry = ::readdir(listing)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == path) {
      found = std::atoi(entry->d_name);
      ++matches;
    }
  }
  ::closedir(listing);
  return matches == 1 ? found : -1;
}

}  // namespace

void make_reads_fail(const std::string& path) {
  const int fd = descriptor_of(path);
  const int failing = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || failing < 0 || ::dup2(failing, fd) < 0) {
    ADD_FAILURE() << "cannot put a failing descriptor in place of " << path;
  }
  if (failing >= 0) {
    ::close(failing);
  }
}

}  // namespace kelvo::test
