// SPDX-License-Identifier: GPL-2.0-or-later
// Reading ahead: a second thread reads a big file's blocks into a ring while this one hashes
// them, so that reading and hashing overlap. Used inside digest/ only.
#pragma once

#include <cstdint>

#include "base/thread.h"
#include "digest/digest_verdict.h"
#include "digest/elf32_window.h"
#include "digest/file_reading.h"
#include "digest/sha1.h"

namespace kelvo {

// Hashes the rest of the file from done on as the reader hands it over: has_digest, or
// read_error; no_memory (nothing read yet) when the ring or the thread cannot be had, for the
// caller to read in turn.
digest_verdict hash_read_ahead(const opened_file& file, std::int64_t done,
                               const exclusion_window& window, sha1_ctx& sha1,
                               const thread_starter& threads);

}  // namespace kelvo
