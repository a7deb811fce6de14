// SPDX-License-Identifier: GPL-2.0-or-later
// Digesting a package's files, each where the gathering found it.
#include <cerrno>
#include <cstdint>

#include "digest/file_digest.h"
#include "report/pipeline.h"

namespace kelvo::pipeline {

void digest_entry(file_node& entry, int root_fd, int root_error, const thread_starter* read_ahead) {
  std::uint8_t raw[raw_digest_size];
  // A root that could not be opened holds no file that can be read.
  if (entry.in_root && root_fd < 0) {
    entry.reason = file_reason::cannot_open;
    entry.error = root_error;
    return;
  }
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

void digest_all(package_work& work, int root_fd, int root_error, const thread_starter* read_ahead) {
  for (file_node* entry = work.files ? work.files->next : nullptr; entry != nullptr;
       entry = entry->next) {
    if (is_digested(*entry)) {
      digest_entry(*entry, root_fd, root_error, read_ahead);
    }
  }
}

}  // namespace kelvo::pipeline
