// SPDX-License-Identifier: GPL-2.0-or-later
// Replacing a file whole or not at all: the new bytes go into a new file of a name of its own in
// the same directory, reach the disk, and only then take the old file's name.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kelvo {

// Writes size bytes of data as the file name in the directory dir_fd, with exactly mode (whatever
// the umask). The new file is created beside it (O_EXCL, never through a symbolic link), filled,
// flushed to the disk and renamed over name, which is replaced (a symbolic link there included)
// and never written through. The usual signals that end a process (SIGHUP, SIGINT, SIGQUIT,
// SIGTERM) wait until the file is in place or gone, so that no new file is left behind. 0, or the
// errno of the step that failed, with the directory as it was. The result stays an errno rather
// than a named status: its caller hands it on as the errno of what it tells and says it with
// strerror, and any enum of the steps would lose the system's reason.
int write_file_atomically(int dir_fd, const char* name, const void* data, std::size_t size,
                          mode_t mode) noexcept;

}  // namespace kelvo
