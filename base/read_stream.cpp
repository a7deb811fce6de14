#include "base/read_stream.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/openat2.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/ownership.h"

namespace kelvo {
namespace {

// O_NONBLOCK: a FIFO opens at once instead of waiting for a writer. O_LARGEFILE: on a 32-bit
// host built without 64-bit file offsets a file of 2 GiB or more still opens, and its reader
// learns from fstat that it is too large (glibc adds the flag to open() itself when offsets are
// 64-bit, but openat2 is a raw system call).
constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_LARGEFILE;

int open_in_root_by_openat2(int root_fd, const char* path) noexcept {
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<std::uint64_t>(read_flags);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root_fd, path, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) {
      return static_cast<int>(fd);
    }
  }
#else
  (void)root_fd;
  (void)path;
  errno = ENOSYS;
  return -1;
#endif
}

// Without openat2 (kernels before 5.6, emulators that lack it): the root's own path with path
// appended, opened as usual. This is weaker: a symbolic link inside the root that points at an
// absolute path, or a ".." that climbs past the root, is followed out of it. Trees that dpkg
// unpacked and the tools' own scratch roots hold no such links unless someone put them there.
int open_in_root_by_path(int root_fd, const char* path) noexcept {
  const std::size_t path_length = std::strlen(path);
  const std::size_t size = PATH_MAX + 1 + path_length + 1;
  const heap_text joined = heap_alloc_text(size);
  if (!joined) {
    errno = ENOMEM;
    return -1;
  }
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", root_fd);
  const ssize_t root_length = ::readlink(link, joined.get(), PATH_MAX);
  if (root_length <= 0 || root_length >= PATH_MAX) {
    errno = root_length < 0 ? errno : ENAMETOOLONG;
    return -1;
  }
  auto at = static_cast<std::size_t>(root_length);
  if (path[0] != '/') {
    joined.get()[at++] = '/';
  }
  std::memcpy(joined.get() + at, path, path_length + 1);
  return ::open(joined.get(), read_flags);
}

}  // namespace

file_descriptor::~file_descriptor() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

int open_for_reading(int root_fd, const char* path) noexcept {
  if (root_fd == -1) {
    return ::open(path, read_flags);
  }
  const int fd = open_in_root_by_openat2(root_fd, path);
  if (fd >= 0 || errno != ENOSYS) {
    return fd;
  }
  return open_in_root_by_path(root_fd, path);
}

}  // namespace kelvo
