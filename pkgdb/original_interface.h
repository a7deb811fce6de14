// SPDX-License-Identifier: GPL-2.0-or-later
// The original interface of dpkg's files: the entry points that read the environment or write to
// standard error, on top of the core (pkgdb/admin_dir.h, pkgdb/whole_file.h, pkgdb/manifest.h,
// pkgdb/diversions.h), which takes its environment, places and message sinks from the caller.
// The front ends, the original interface of report/, tests and the benchmarks use them; the core
// calls none of them.
#pragma once

#include <cstdint>

#include "base/ownership.h"
#include "pkgdb/admin_dir.h"
#include "pkgdb/diversions.h"
#include "pkgdb/manifest.h"
#include "pkgdb/whole_file.h"

namespace kelvo {

// DPKG_ROOT and DPKG_ADMINDIR as this process's environment holds them, each none when it is
// unset or empty.
dpkg_environment dpkg_environment_of_process() noexcept;

// choose_dpkg_location with the environment of this process.
location_status choose_dpkg_location(const char* admindir_option, const char* root_option,
                                     chosen_location& chosen) noexcept;

// Loads the file whose path is path_format with argument in place of its one "%s".
// Returns the text's size with its terminator (file size + 1) and hands the text to contents,
// or -12 (no memory), -2 (cannot be opened, or not a regular file: a FIFO, a device or a
// directory, also through a symbolic link, is never read; errno then says why, 0 for a file that
// is not regular) or -5 (short read, or 2 GiB or more), leaving contents empty. The path is built
// in a block of its own, released before anything is read. Writes no message.
std::int32_t read_whole_file(const char* argument, const char* path_format, heap_text& contents);

// scan_manifest with its "Bad entry" messages on standard error.
bool scan_manifest(char* manifest, char* current_digest, bool stop_at_empty_line,
                   manifest_action on_file, void* context);

// A new table, or none when the file cannot be read ("No diversions file\n"), is invalid
// ("Invalid diversions file\n") or holds no diversion (silent), or its block cannot be had.
// The admin directory is that of the environment (DPKG_ADMINDIR, else /var/lib/dpkg); the
// messages go to standard error.
diversion_table* diversion_table_load();

}  // namespace kelvo
