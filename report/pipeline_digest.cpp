// SPDX-License-Identifier: GPL-2.0-or-later
// Digesting a package's files, each where the gathering found it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "base/open_file.h"

#include "digest/file_digest.h"
#include "report/pipeline.h"

namespace kelvo::pipeline {
namespace {

constexpr std::size_t md5_raw_size = 16;

void hex_of(const std::uint8_t* raw, std::size_t size, char* hex_out) {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < size; ++i) {
    hex_out[2 * i] = digits[raw[i] >> 4];
    hex_out[2 * i + 1] = digits[raw[i] & 0x0f];
  }
  hex_out[2 * size] = '\0';
}

// A path of a verify's file list that has no declared MD5: whether it is there, as lstat tells.
void look_for(file_node& entry, int root_fd) {
  struct stat status {};
  if (!lstat_in_root(entry.in_root ? root_fd : -1, entry.read_path, status)) {
    entry.reason = file_reason::cannot_open;
    entry.error = errno;
  }
}

// As dpkg --verify holds a file against its MD5: only when it is a regular file itself (md5
// takes a link to one for not_regular).
void digest_md5(file_node& entry, int root_fd, file_md5_function md5) {
  std::uint8_t raw[md5_raw_size];
  const digest_verdict verdict = md5(entry.in_root ? root_fd : -1, entry.read_path, raw);
  entry.reason = reason_of(verdict);
  if (verdict == digest_verdict::cannot_open) {
    entry.error = errno;
  } else if (verdict == digest_verdict::has_digest) {
    hex_of(raw, md5_raw_size, entry.computed);
  }
}

}  // namespace

void digest_entry(file_node& entry, int root_fd, int root_error, const package_run& run) {
  std::uint8_t raw[raw_digest_size];
  // A root that could not be opened holds no file that can be read.
  if (entry.in_root && root_fd < 0) {
    entry.reason = file_reason::cannot_open;
    entry.error = root_error;
    return;
  }
  if (entry.origin == entry_origin::looked_for) {
    look_for(entry, root_fd);
    return;
  }
  if (entry.origin == entry_origin::declared_md5) {
    digest_md5(entry, root_fd, run.md5);
    return;
  }
  const thread_starter* const read_ahead = run.read_ahead;
  // A verify's file (declared entries are digested only by a verify) is looked at again after.
  bool* const changed =
      entry.origin == entry_origin::declared ? &entry.changed_while_read : nullptr;
  const digest_verdict verdict =
      digest_file_quiet(entry.in_root ? root_fd : -1, entry.read_path, raw, read_ahead, changed);
  entry.reason = reason_of(verdict);
  if (verdict == digest_verdict::cannot_open) {
    entry.error = errno;
  } else if (verdict == digest_verdict::has_digest) {
    digest_to_hex(raw, entry.computed);
    if (entry.origin != entry_origin::declared) {
      entry.digest = entry.computed;
    }
  }
}

void digest_all(package_work& work, int root_fd, int root_error, const package_run& run) {
  for (file_node* entry = work.files ? work.files->next : nullptr; entry != nullptr;
       entry = entry->next) {
    if (is_digested(*entry)) {
      digest_entry(*entry, root_fd, root_error, run);
    }
  }
}

}  // namespace kelvo::pipeline
