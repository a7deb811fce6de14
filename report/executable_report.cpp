// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/executable_report.h"

#include "base/descriptor_io.h"
#include "base/open_file.h"
#include "base/thread.h"

namespace kelvo {
// Turns one file into at most one request: it checks the mode, opens the root if there is one,
// digests the file and sends the hex digest to target. A step that fails returns its own status,
// so nothing is sent without a digest.
executable_report_status report_executable_file_at(const dpkg_location& where, const char* package,
                                                   const char* path, mode_t mode,
                                                   const request_target& target,
                                                   digest_verdict* verdict,
                                                   const message_sink& messages) {
  if ((mode & any_execute_bit) == 0) {
    return executable_reported;
  }
  const bool in_root = where.root[0] != '\0';
  // With an empty root this holds -1 on purpose, so the test below needs in_root as well to tell
  // that from a root that failed to open.
  const file_descriptor root(in_root ? open_root(where.root) : -1);
  std::uint8_t raw[raw_digest_size];
  const digest_verdict found =
      in_root && !root ? digest_verdict::cannot_open
                       : digest_file_quiet(root.get(), path, raw, &small_thread_starter());
  say_digest_messages(messages, found);
  if (verdict != nullptr) {
    *verdict = found;
  }
  if (found != digest_verdict::has_digest) {
    return executable_no_digest;
  }
  char digest[hex_digest_size];
  digest_to_hex(raw, digest);
  if (target.send(target.context, package, path, digest, true, messages) != request_acknowledged) {
    return executable_request_failed;
  }
  return executable_reported;
}

}  // namespace kelvo
