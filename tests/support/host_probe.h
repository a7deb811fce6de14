// SPDX-License-Identifier: GPL-2.0-or-later
// What the machine running the tests can show, found out by trying rather than assumed. A
// 32-bit host, or a program run by an emulator (qemu-user through binfmt_misc), lacks some of
// what a native amd64 run has; the tests that need it skip and say why.
#pragma once

#include <sys/types.h>

#include <string>

namespace kelvo::test {

// Empty when an address-space limit (RLIMIT_AS) makes a larger mapping fail; otherwise why not.
const std::string& address_space_limit_unavailable_reason();

// Empty when /proc/self/task/TID/syscall shows this program's own system call numbers for a
// thread blocked in a read (see thread_blocked_in_read); otherwise why not.
const std::string& syscall_watch_unavailable_reason();

// Empty when every read of /proc/self/mem in its first 4 MiB fails with EIO (nothing is mapped
// there), so that a descriptor of it put in place of an open file's makes every later read of
// that file fail, wherever the reader stands; otherwise why not.
const std::string& failing_memory_read_unavailable_reason();

// True when thread tid of this process is blocked in a read of fd.
bool thread_blocked_in_read(pid_t tid, int fd);

// True when the program running these tests is itself an ELF32 file (a 32-bit host).
bool running_program_is_elf32();

}  // namespace kelvo::test
