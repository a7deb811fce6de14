// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/executable_report.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "digest/file_digest.h"
#include "report/batch_report.h"
#include "report/channel.h"
#include "report/package_report.h"

namespace kelvo {
namespace {

// Owner, group and others execute bits.
constexpr mode_t any_execute_bit = 0111;

}  // namespace

int report_executable_file(const char* package, const char* path, mode_t mode) {
  return report_executable_file_at(dpkg_location{default_admin_dir, ""}, package, path, mode);
}

int report_executable_file_at(const dpkg_location& where, const char* package, const char* path,
                              mode_t mode, digest_verdict* verdict, bool dry_run) {
  // Tested before anything else: a file nobody can execute costs no environment lookup and no
  // read.
  if ((mode & any_execute_bit) == 0) {
    return 0;
  }
  hash_fds fds{};
  if (!dry_run && get_hash_fds(fds.read_fd, fds.write_fd) != 0) {
    return -1;
  }
  const int root_fd = open_root(where);
  std::uint8_t raw[raw_digest_size];
  const digest_verdict found = where.root[0] != '\0' && root_fd < 0
                                   ? digest_verdict::cannot_open
                                   : digest_file_quiet(root_fd, path, raw);
  if (root_fd >= 0) {
    ::close(root_fd);
  }
  write_digest_messages(stderr, found, path);
  if (verdict != nullptr) {
    *verdict = found;
  }
  if (found != digest_verdict::has_digest) {
    return -2;
  }
  char digest[hex_digest_size];
  digest_to_hex(raw, digest);
  if (dry_run) {
    const std::string line = request_line_text(package, path, digest, true);
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  if (send_hash_request(package, path, digest, true, fds.read_fd, fds.write_fd) != 0) {
    return -3;
  }
  return 0;
}

}  // namespace kelvo
