// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-report's name and exit statuses, shared by the files of the tool.
#pragma once

namespace kelvo::report_tool {

inline constexpr char program[] = "kelvo-report";

// Exit statuses, from best to worst: the run's is the worst of its packages'.
enum exit_status : int {
  exit_reported = 0,        // every package reported (file: reported, or not executable)
  exit_no_channel = 1,      // no KELVO_HASH_FDS, or an invalid one
  exit_not_found = 2,       // a package not installed or a name dpkg would refuse (file: no digest)
  exit_request_failed = 3,  // a request was not acknowledged
  exit_left_out = 4,        // a file or source that a failure dropped
  exit_usage = 64,          // wrong usage, or an admin directory or root that is no directory
};

inline int worse(int a, int b) { return a > b ? a : b; }

}  // namespace kelvo::report_tool
