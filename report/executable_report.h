// SPDX-License-Identifier: GPL-2.0-or-later
// Reports one file of a package when any of its execute bits is set.
#pragma once

#include <sys/types.h>

#include "digest/file_digest.h"
#include "pkgdb/admin_dir.h"

namespace kelvo {

// 0 (not executable, or reported); -1 no channel; -2 no digest; -3 the request failed.
int report_executable_file(const char* package, const char* path, mode_t mode);
// The same for a file of the installed system at where.root: path is resolved inside the root
// (an absolute link stays in it) and named as it is in the request. verdict, when given, says
// why a file had no digest (-2). With dry_run the request line goes to standard output and no
// channel is used.
int report_executable_file_at(const dpkg_location& where, const char* package, const char* path,
                              mode_t mode, digest_verdict* verdict = nullptr, bool dry_run = false);

}  // namespace kelvo
