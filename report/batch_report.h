// SPDX-License-Identifier: GPL-2.0-or-later
// The report of many packages in one run: for each package exactly the requests and messages of
// its report alone, packages one after another in the order given, while the files' digests are
// computed ahead on worker threads. Requests stay strictly one at a time, each acknowledged
// before the next; what standard output, standard error and the channel see does not depend on
// the number of workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "digest/file_digest.h"
#include "pkgdb/admin_dir.h"

namespace kelvo {

// One package to report: the name it was asked for by (or that the status database shows) and
// the name of its files in ADMIN_DIR/info, which its requests carry.
struct batch_package {
  std::string given;
  std::string info_name;
  bool valid_name;  // false: refused without reading anything
};

struct batch_options {
  dpkg_location where;
  unsigned jobs = 1;      // digest workers; 1: every digest on the calling thread, in order
  bool dry_run = false;   // request lines to standard output; no channel
  bool verbose = false;   // a line per listed file without a request, and a summary
  bool quiet = false;     // no "No digsigsums file" lines
  bool progress = false;  // a progress line on standard error, cleared at the end
  std::size_t files_in_flight = 16384;  // digests gathered ahead, unless one package has more
  std::size_t packages_ahead = 0;       // gathered ahead; 0: four per worker
};

// Exit statuses of a package, from best to worst; the run's is the worst of its packages'.
inline constexpr int package_reported = 0;
inline constexpr int package_not_found = 2;       // not installed, or a name dpkg would refuse
inline constexpr int package_request_failed = 3;  // a request was not acknowledged
inline constexpr int package_left_out = 4;        // a file or source that a failure dropped

inline constexpr std::size_t verdict_count =
    static_cast<std::size_t>(digest_verdict::not_in_manifest) + 1;

struct batch_summary {
  std::size_t packages = 0;
  std::size_t listed_paths = 0;  // manifest entries and listed paths (not installed scripts)
  std::size_t requests_sent = 0;
  std::size_t requests_failed = 0;
  std::size_t left_out = 0;
  std::size_t not_found = 0;
  std::size_t without_digest[verdict_count] = {};  // by verdict
  int status = package_reported;                   // the worst package's
};

// Reports packages in order over the channel read_fd:write_fd (unused with dry_run). Messages of
// the tool's own begin with "kelvo-report: ".
batch_summary report_packages(const std::vector<batch_package>& packages,
                              const batch_options& options, std::int32_t read_fd,
                              std::int32_t write_fd);

// Writes the --verbose summary to standard error.
void write_batch_summary(const batch_summary& summary);

// The request line that the channel carries for one file, "hash: H 40 DIGEST F|T LENGTH
// PACKAGE::PATH\n": what --dry-run writes in place of sending it.
std::string request_line_text(const char* package, const char* path, const char* digest, bool flag);

}  // namespace kelvo
