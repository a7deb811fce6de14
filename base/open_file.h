// SPDX-License-Identifier: GPL-2.0-or-later
// Opening the files the system reads, as they are or inside a root directory. Paths come from
// dpkg's database and from packages, so a path may name anything: a FIFO, a device, a directory, or
// a link to one. Files are opened without waiting (a FIFO with no writer would otherwise block the
// hook, and so dpkg, forever) and their readers look at the type with fstat on the descriptor
// before reading anything: only regular files are read.
#pragma once

#include <sys/stat.h>

namespace kelvo {

// A descriptor open for reading on path, without waiting and close-on-exec, or -1 with errno
// set. With root_fd -1 path is opened as it is; otherwise it is resolved inside the directory
// root_fd as in a chroot: ".." and absolute symbolic links stay inside it, and the magic links of
// /proc/PID/fd are refused (with openat2; without it, where the kernel or an emulator lacks it,
// the components are resolved one by one to the same effect, a magic link read as the plain
// link that it shows).
int open_for_reading(int root_fd, const char* path) noexcept;

// The same resolution, for a descriptor (O_PATH) that only names the file: for fstat of a file
// whatever its permissions or type.
int open_for_status(int root_fd, const char* path) noexcept;

// A descriptor open for reading on path, resolved as open_for_reading resolves it, when it is a
// regular file, and only then: its status is taken first (fstatat, or in a root through a
// descriptor that only names the file), so that nothing that acts on being opened (the master
// of a pseudo-terminal, a terminal, a tape drive) is ever opened, and the file opened is checked
// to be the one whose status was taken. status holds that status. -1 with errno set when the
// file cannot be opened (ESTALE: it was replaced in between); -1 with errno 0 and status filled
// when it is not a regular file.
int open_regular_file(int root_fd, const char* path, struct stat& status) noexcept;

// The same, except that a path whose last component is a symbolic link is not followed (as
// lstat takes it): -1 with errno 0 and status the link's. For what must be a regular file
// itself, as dpkg --verify wants the files that it holds against their MD5s.
int open_regular_file_itself(int root_fd, const char* path, struct stat& status) noexcept;

// A descriptor open on the directory path, for reading its entries, resolved as open_for_reading
// resolves it; -1 with errno set (ENOTDIR: not a directory).
int open_directory(int root_fd, const char* path) noexcept;

// A descriptor (O_PATH, close-on-exec) of the directory root, for the functions above, or -1 with
// errno set. An empty root or "/" is the running system itself: -1 with errno 0, which the
// functions above take as "no root".
int open_root(const char* root) noexcept;

// The status of path as seen inside root_fd (links followed inside it), or of path itself with
// root_fd -1. False with errno set when it cannot be had.
bool stat_in_root(int root_fd, const char* path, struct stat& status) noexcept;

// The status of path itself, a symbolic link that it ends in not followed (lstat), its
// directories resolved inside root_fd as stat_in_root resolves them, or path as it is with
// root_fd -1. False with errno set when it cannot be had (ENOENT: it is not there).
bool lstat_in_root(int root_fd, const char* path, struct stat& status) noexcept;

// True when path names a directory (a symbolic link to one counts).
bool is_directory(const char* path) noexcept;

}  // namespace kelvo
