// SPDX-License-Identifier: GPL-2.0-or-later
// Reports one file of a package when any of its execute bits is set.
#pragma once

#include <sys/types.h>

#include "base/message.h"
#include "digest/file_digest.h"
#include "pkgdb/admin_dir.h"
#include "report/channel.h"

namespace kelvo {

// Owner, group and others execute bits: a file with none of them is not reported.
inline constexpr mode_t any_execute_bit = 0111;

enum executable_report_status : int {
  executable_reported = 0,  // reported, or no execute bit (nothing done)
  executable_no_channel = -1,
  executable_no_digest = -2,
  executable_request_failed = -3,
};

// For a file of the installed system at where.root, its request sent to target: path is resolved
// inside the root (an absolute link stays in it) and named as it is in the request. verdict, when
// given, says why a file had no digest.
executable_report_status report_executable_file_at(const dpkg_location& where, const char* package,
                                                   const char* path, mode_t mode,
                                                   const request_target& target,
                                                   digest_verdict* verdict,
                                                   const message_sink& messages);

}  // namespace kelvo
