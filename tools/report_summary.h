// SPDX-License-Identifier: GPL-2.0-or-later
// What kelvo-report says and counts of a run, package by package, and its summaries at the end.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pkgdb/admin_dir.h"
#include "pkgdb/package_name.h"
#include "report/package_report.h"
#include "report_console.h"
#include "report_tool.h"

namespace kelvo::report_tool {

// What the run says and counts, package by package.
struct run_state {
  const dpkg_location& where;
  const std::vector<asked_package>& packages;
  console& out;
  bool verbose = false;
  bool dry_run = false;
  bool check = false;        // the verify command
  bool dpkg_format = false;  // a check's lines as dpkg --verify writes them
  bool several = false;      // a run of several packages: per-package notes are counted, not said
  bool quiet = false;        // --quiet: packages without a manifest are not spoken of
  std::size_t done = 0;
  std::size_t listed_paths = 0;
  std::size_t requests_sent = 0;
  std::size_t requests_failed = 0;
  std::size_t left_out = 0;
  std::size_t not_found = 0;
  std::size_t without_manifest = 0;  // installed packages that have none
  std::size_t not_sent = 0;          // files not reported once the channel closed
  std::size_t denied = 0;            // files left out for want of permission
  std::size_t without_digest[file_reason_count] = {};
  // A check:
  std::size_t with_manifest = 0;
  std::size_t with_md5sums = 0;  // md5sums lists or Conffiles fields declared the MD5s
  std::size_t checked = 0;
  std::size_t changed = 0;
  std::size_t missing = 0;
  std::size_t no_digest = 0;
  std::size_t unchecked = 0;           // entries after a manifest's first empty line
  std::size_t manifests_left_out = 0;  // there, but could not be read
  int status = exit_reported;

  std::size_t count_of(file_reason verdict) const {
    return without_digest[static_cast<std::size_t>(verdict)];
  }
};

// The listener that says and counts into state.
package_listener listener_of(run_state& state);

// The lines of the run's end on standard error: a check's summary (and what it could not
// check); a report's closed channel, its packages without a manifest (in a run of several),
// its count of missing files, and with --verbose its summary; a hint to run as root when
// files could not be opened for want of permission.
void say_end_of_run(const run_state& state);

// "1 package" or "2 packages": count and the word, singular or plural.
std::string counted(std::size_t count, const char* one, const char* many);

}  // namespace kelvo::report_tool
