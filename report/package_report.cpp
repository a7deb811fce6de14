// SPDX-License-Identifier: GPL-2.0-or-later
// The run: its root, its loads, then each package through the stages, on worker threads or on
// the calling thread.
#include "report/package_report.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "base/open_file.h"
#include "pkgdb/info_listing.h"
#include "report/pipeline.h"

namespace kelvo {

using pipeline::run_diversions;
using pipeline::run_shared;
using pipeline::run_status;

void report_packages(const package_to_report* packages, std::size_t count, const package_run& run,
                     const request_target& target, const package_listener& listener,
                     const message_sink& messages) {
  // With an empty root nothing is opened and the descriptor is -1, which leaves paths resolved as
  // they are.
  const file_descriptor root(run.where.root[0] != '\0' ? open_root(run.where.root) : -1);
  const int root_error = root ? 0 : errno;
  // Both loads hold a std::once_flag, which cannot be moved, so they are built in place; neither
  // reads anything until a package first needs it.
  run_shared shared{run_diversions(run.where, root.get(), messages),
                    run_status(run.where, root.get()), messages, root.get(), root_error};
  info_listing listing;
  const bool many = count >= pipeline::listing_from;
  pipeline::sender out(run, target, listener, messages, shared.diversions);
  // False means that nothing was sent, so the loop below can start again at package 0 with the
  // same sender.
  if (run.jobs > 1 && count > 0 &&
      pipeline::run_on_workers(packages, count, run, shared, out, many ? &listing : nullptr)) {
    return;
  }
  // 63 packages are gathered without a listing, 64 with one; if listing fails, the pointer stays
  // null and every file is tried.
  if (many && pipeline::list_info_files(run.where, shared, listing)) {
    shared.listing.store(&listing, std::memory_order_release);
  }
  for (std::size_t index = 0; index < count; ++index) {
    // Declared inside the loop so that its pool frees one package's nodes, after send has used
    // them, before the next is gathered.
    pipeline::package_work work;
    pipeline::begin_work(work, packages[index], index, shared);
    pipeline::gather_package(work, run, shared);
    pipeline::digest_all(work, shared.root_fd, shared.root_error, run);
    out.send(work);
  }
}

// Only writes the line: counting the loss in left_out is up to the caller.
void say_left_out(const message_sink& messages, const char* what, const char* why) {
  say_formatted(messages, "Left out %s: %s\n", what, why);
}

}  // namespace kelvo
