// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/open_file.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/openat2.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/descriptor_io.h"
#include "base/ownership.h"

namespace kelvo {
namespace {

// O_NONBLOCK: a FIFO opens at once instead of waiting for a writer. O_LARGEFILE: on a 32-bit
// host built without 64-bit file offsets a file of 2 GiB or more still opens, and its reader
// learns from fstat that it is too large (glibc adds the flag to open() itself when offsets are
// 64-bit, but openat2 is a raw system call).
// O_NOCTTY: a terminal is never made the controlling one of a session leader that reads it.
constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_LARGEFILE;

// The descriptor only names the file, for fstat: it opens whatever the permissions.
constexpr int name_flags = O_PATH | O_CLOEXEC;

// openat2 from dir_fd with the given resolve flags. EAGAIN: with RESOLVE_IN_ROOT, a rename or
// mount anywhere on the system while a ".." was resolved, which the kernel cannot tell from an
// attempt to climb out; it asks for another try.
int call_openat2(int dir_fd, const char* path, int flags, std::uint64_t resolve) noexcept {
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  constexpr int tries = 16;
  for (int tried = 0;;) {
    const long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
    if (fd >= 0 || (errno != EINTR && (errno != EAGAIN || ++tried == tries))) {
      return static_cast<int>(fd);
    }
  }
#else
  (void)dir_fd;
  (void)path;
  (void)flags;
  (void)resolve;
  errno = ENOSYS;
  return -1;
#endif
}

int open_in_root_by_openat2(int root_fd, const char* path, int flags) noexcept {
  return call_openat2(root_fd, path, flags, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS);
}

// Without openat2 (kernels before 5.6, emulators and checkers that lack it) the same resolution
// is done here, one component at a time: every component is opened with O_PATH|O_NOFOLLOW from
// the directory reached so far, a symbolic link is read and its target put in front of the rest
// (from the root again when it is absolute), and ".." never climbs above the root: not by
// counting, which a directory renamed during the walk would fool, but by looking, after each
// "..", that the directory reached is still the root or below it. It fails as openat2 does: a
// path of PATH_MAX bytes or more is ENAMETOOLONG, and a trailing slash after anything but a
// directory ENOTDIR.
constexpr int max_links = 40;  // as the kernel allows

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class in_root_resolution {
 public:
  in_root_resolution(int root_fd, heap_text pending, int flags) noexcept
      : root_fd_(root_fd), flags_(flags), pending_(std::move(pending)) {}

  int open() noexcept {
    if (std::strlen(pending_.get()) >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    file_descriptor here(::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0));
    if (!here) {
      return -1;
    }
    int depth = 0;  // directories entered below the root
    int links = 0;
    char* rest = pending_.get();
    for (;;) {
      rest += std::strspn(rest, "/");
      if (*rest == '\0') {
        // The path named a directory (or the root): open that.
        return ::openat(here.get(), ".", flags_);
      }
      char* const name = rest;
      rest += std::strcspn(rest, "/");
      const bool last = rest[std::strspn(rest, "/")] == '\0';
      const bool slash_after = *rest == '/';
      if (*rest != '\0') {
        *rest++ = '\0';
      }
      if (std::strcmp(name, ".") == 0) {
        continue;
      }
      if (std::strcmp(name, "..") == 0) {
        if (depth > 0) {
          here.reset(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
          if (!here) {
            return -1;
          }
          --depth;
          if (!inside_root(here.get())) {
            errno = EXDEV;  // a directory on the way was moved out of the root
            return -1;
          }
        }
        continue;
      }
      char target[PATH_MAX];
      const ssize_t length = ::readlinkat(here.get(), name, target, sizeof target);
      if (length >= 0) {
        if (++links > max_links || static_cast<std::size_t>(length) >= sizeof target) {
          errno = length >= static_cast<ssize_t>(sizeof target) ? ENAMETOOLONG : ELOOP;
          return -1;
        }
        if (!follow(target, static_cast<std::size_t>(length), rest, slash_after)) {
          return -1;
        }
        rest = pending_.get();
        if (target[0] == '/') {
          here.reset(::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0));
          depth = 0;
          if (!here) {
            return -1;
          }
        }
        continue;
      }
      if (errno != EINVAL) {  // EINVAL: no link; anything else (ENOENT, EACCES) ends here
        return -1;
      }
      if (last) {
        return ::openat(here.get(), name, flags_ | O_NOFOLLOW | (slash_after ? O_DIRECTORY : 0));
      }
      here.reset(::openat(here.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!here) {
        return -1;
      }
      ++depth;
    }
  }

 private:
  // Whether dir is the root or a directory below it, looked at by climbing from it: a directory
  // whose ".." is itself is the file system's root, which the root was not met before.
  bool inside_root(int dir) const noexcept {
    struct stat root {};
    struct stat at {};
    if (::fstat(root_fd_, &root) != 0 || ::fstat(dir, &at) != 0) {
      return false;
    }
    file_descriptor climbing(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    for (int level = 0; climbing && level < PATH_MAX; ++level) {
      if (same_file(at, root)) {
        return true;
      }
      file_descriptor parent(::openat(climbing.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat above {};
      if (!parent || ::fstat(parent.get(), &above) != 0 || same_file(above, at)) {
        return false;
      }
      climbing.reset(parent.release());
      at = above;
    }
    return false;
  }

  // Makes the link's target, then the rest of the path, the path still to resolve; a slash
  // stands between them when one followed the link's name.
  bool follow(const char* target, std::size_t length, const char* rest, bool slash) noexcept {
    const std::size_t rest_length = std::strlen(rest);
    heap_text next = heap_alloc_text(length + 1 + rest_length + 1);
    if (!next) {
      errno = ENOMEM;
      return false;
    }
    std::memcpy(next.get(), target, length);
    const std::size_t separator = slash ? 1 : 0;
    next.get()[length] = '/';
    std::memcpy(next.get() + length + separator, rest, rest_length + 1);
    pending_ = std::move(next);
    return true;
  }

  int root_fd_;
  int flags_;
  heap_text pending_;
};

int open_in_root_by_walking(int root_fd, const char* path, int flags) noexcept {
  const std::size_t size = std::strlen(path) + 1;
  heap_text pending = heap_alloc_text(size);
  if (!pending) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(pending.get(), path, size);
  return in_root_resolution(root_fd, std::move(pending), flags).open();
}

// Set once openat2 has answered ENOSYS: a kernel (or emulator, or checker) without it will not
// gain it, and asking again for every file of a package would only cost a system call each
// (and, under valgrind, a warning each).
constinit std::atomic<bool> openat2_missing{false};

// Whether a path names ".." anywhere: only then can a walk from the root climb.
bool climbs(const char* path) noexcept {
  for (const char* at = path; (at = std::strstr(at, "..")) != nullptr; at += 2) {
    if ((at == path || at[-1] == '/') && (at[2] == '/' || at[2] == '\0')) {
      return true;
    }
  }
  return false;
}

// A path with no ".." and no symbolic link on its way cannot leave the directory it starts
// from: opened from the root as a relative path with every link refused, it needs no scoped
// resolution, whose final check (that the file lies under the root) takes a lock that every
// CPU shares. ELOOP (a link on the way) leaves the resolution to openat2's RESOLVE_IN_ROOT.
int open_without_links(int root_fd, const char* path, int flags) noexcept {
  // The path as given, leading slashes and all, is what must fit, as for the scoped resolution.
  if (std::strlen(path) >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const char* const relative = path + std::strspn(path, "/");
  return call_openat2(root_fd, *relative != '\0' ? relative : ".", flags,
                      RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

// links_possible: false once a quick open has met a link on the way, so that it is not tried
// again.
int open_resolved(int root_fd, const char* path, int flags, bool links_possible = true) noexcept {
  if (root_fd == -1) {
    return ::open(path, flags);
  }
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    if (links_possible && !climbs(path)) {
      const int fd = open_without_links(root_fd, path, flags);
      if (fd >= 0 || (errno != ELOOP && errno != ENOSYS)) {
        return fd;
      }
    }
    const int fd = open_in_root_by_openat2(root_fd, path, flags);
    if (fd >= 0 || (errno != ENOSYS && errno != EAGAIN)) {
      return fd;
    }
    // A system so busy with renames that openat2 keeps asking again: the walk, which checks
    // where each ".." leads itself, gives the answer.
    if (errno == ENOSYS) {
      openat2_missing.store(true, std::memory_order_relaxed);
    }
  }
  return open_in_root_by_walking(root_fd, path, flags);
}

}  // namespace

int open_for_reading(int root_fd, const char* path) noexcept {
  return open_resolved(root_fd, path, read_flags);
}

int open_for_status(int root_fd, const char* path) noexcept {
  return open_resolved(root_fd, path, name_flags);
}

namespace {

// The descriptor open on the file that status describes, or -1: the open is checked against
// what was looked at before it, so that a file swapped in between is never taken for it.
int checked_open(int fd, struct stat& status) noexcept {
  file_descriptor opened_fd(fd);
  struct stat opened {};
  if (!opened_fd || ::fstat(opened_fd.get(), &opened) != 0) {
    return -1;
  }
  if (!same_file(opened, status)) {
    errno = ESTALE;
    return -1;
  }
  status = opened;  // the size as the file stands now
  return opened_fd.release();
}

// In a root, the quick way: a stat of the path (one walk, no open), then, for a regular file,
// an open that refuses every link on the way. A link there, or anything but a regular file,
// leaves the answer to the scoped resolution: none here (-1, links_met saying whether a link
// was what stopped it).
int open_regular_without_links(int root_fd, const char* path, struct stat& status,
                               bool& links_met) noexcept {
  links_met = false;
  if (openat2_missing.load(std::memory_order_relaxed) || climbs(path)) {
    return -1;
  }
  const char* const relative = path + std::strspn(path, "/");
  // The stat may follow a link out of the root: it is only a guess, which the open below
  // confirms (it fails on any link) or the scoped resolution replaces.
  if (*relative == '\0' || ::fstatat(root_fd, relative, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode)) {
    return -1;
  }
  const int fd = open_without_links(root_fd, path, read_flags);
  if (fd < 0) {
    links_met = errno == ELOOP;
    return -1;
  }
  return checked_open(fd, status);
}

}  // namespace

int open_regular_file(int root_fd, const char* path, struct stat& status) noexcept {
  status = {};
  bool links_met = false;
  if (root_fd == -1) {
    if (::fstatat(AT_FDCWD, path, &status, 0) != 0) {
      return -1;
    }
  } else {
    const int quick = open_regular_without_links(root_fd, path, status, links_met);
    if (quick >= 0 || errno == ESTALE) {
      return quick;
    }
    status = {};
    const file_descriptor name(open_resolved(root_fd, path, name_flags, !links_met));
    if (!name || ::fstat(name.get(), &status) != 0) {
      return -1;
    }
  }
  if (!S_ISREG(status.st_mode)) {
    errno = 0;
    return -1;
  }
  return checked_open(open_resolved(root_fd, path, read_flags, !links_met), status);
}

int open_directory(int root_fd, const char* path) noexcept {
  return open_resolved(root_fd, path, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC | O_LARGEFILE);
}

int open_root(const char* root) noexcept {
  if (root[0] == '\0' || (root[0] == '/' && root[1 + std::strspn(root + 1, "/")] == '\0')) {
    errno = 0;
    return -1;
  }
  return ::open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool stat_in_root(int root_fd, const char* path, struct stat& status) noexcept {
  if (root_fd < 0) {
    return ::stat(path, &status) == 0;
  }
  const file_descriptor file(open_for_status(root_fd, path));
  return file && ::fstat(file.get(), &status) == 0;
}

int open_regular_file_itself(int root_fd, const char* path, struct stat& status) noexcept {
  status = {};
  bool links_met = false;
  if (root_fd == -1) {
    if (::fstatat(AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return -1;
    }
  } else {
    // The quick way looks at the last component without following it already.
    const int quick = open_regular_without_links(root_fd, path, status, links_met);
    if (quick >= 0 || errno == ESTALE) {
      return quick;
    }
    if (!lstat_in_root(root_fd, path, status)) {
      return -1;
    }
  }
  if (!S_ISREG(status.st_mode)) {
    errno = 0;
    return -1;
  }
  // A link put in its place since is refused, by the open or by the check of what it opened.
  return checked_open(open_resolved(root_fd, path, read_flags | O_NOFOLLOW, !links_met), status);
}

bool lstat_in_root(int root_fd, const char* path, struct stat& status) noexcept {
  if (root_fd < 0) {
    return ::fstatat(AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW) == 0;
  }
  const char* const slash = std::strrchr(path, '/');
  const char* const name = slash != nullptr ? slash + 1 : path;
  // A last component that moves (".", "..") or is none: the directory it names, resolved.
  if (*name == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
    return stat_in_root(root_fd, path, status);
  }
  char parent[PATH_MAX];
  const auto length = static_cast<std::size_t>(name - path);
  if (length >= sizeof parent) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(parent, path, length);
  parent[length] = '\0';
  const file_descriptor directory(open_for_status(root_fd, length == 0 ? "/" : parent));
  return directory && ::fstatat(directory.get(), name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool is_directory(const char* path) noexcept {
  struct stat status {};
  return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace kelvo
