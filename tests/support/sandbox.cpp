#include "tests/support/sandbox.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelvo::test {
namespace {

constexpr const char* dpkg_dir = "/var/lib/dpkg";

std::string& reason_storage() {
  static std::string reason = "the sandbox was never entered";
  return reason;
}

dev_t& sandbox_device() {
  static dev_t device = 0;
  return device;
}

bool write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string enter_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
      return failure("unshare(CLONE_NEWNS)");
    }
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return failure("unshare(CLONE_NEWUSER|CLONE_NEWNS) (user namespaces disabled?)");
    }
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return failure("writing the user namespace's id maps");
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failure("making / private");
  }
  struct stat before {};
  if (::stat(dpkg_dir, &before) != 0) {
    return failure("/var/lib/dpkg is missing");
  }
  if (::mount("kelvo-test", dpkg_dir, "tmpfs", 0, "mode=0755") != 0) {
    return failure("mounting a tmpfs on /var/lib/dpkg");
  }
  struct stat after {};
  struct statfs fs {};
  if (::stat(dpkg_dir, &after) != 0 || after.st_dev == before.st_dev ||
      ::statfs(dpkg_dir, &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
    return "the tmpfs on /var/lib/dpkg did not take";
  }
  sandbox_device() = after.st_dev;
  return "";
}

bool under_dpkg_dir(const std::string& path) {
  const std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
  return absolute == dpkg_dir || absolute.rfind(std::string(dpkg_dir) + "/", 0) == 0;
}

}  // namespace

void enter_sandbox() { reason_storage() = enter_namespace(); }

const std::string& sandbox_unavailable_reason() { return reason_storage(); }

bool sandbox_active() {
  struct stat now {};
  struct statfs fs {};
  return reason_storage().empty() && ::stat(dpkg_dir, &now) == 0 &&
         now.st_dev == sandbox_device() && ::statfs(dpkg_dir, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

bool sandbox_reset() {
  if (!sandbox_active()) {
    return false;
  }
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dpkg_dir, ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
  ::chmod(dpkg_dir, 0755);
  return true;
}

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
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  const ssize_t written = ::write(fd, content.data(), content.size());
  ::fchmod(fd, mode);
  ::close(fd);
  ASSERT_EQ(written, static_cast<ssize_t>(content.size())) << path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void remove_tree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

scratch_dir::scratch_dir() {
  std::string pattern = "/tmp/kelvo-test-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
  }
}

scratch_dir::~scratch_dir() {
  if (!path_.empty()) {
    remove_tree(path_);
  }
}

}  // namespace kelvo::test
