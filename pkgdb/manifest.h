// SPDX-License-Identifier: GPL-2.0-or-later
// The digsigsums manifest, both ways: the line that declares one file, as a manifest's writer
// puts it, and the scanner: one in-place pass over a loaded manifest text that pairs every "R"
// entry's path with the digest of the last accepted "H" entry before it.
#pragma once

#include <cstring>

#include "base/message.h"
#include "base/ownership.h"

namespace kelvo {

// ---- The manifest line: "H 40 <hex digest> R <length> <relative path>\n". The path is written
// as it is: a name that holds a newline cannot be written as one line, and the writer of a
// manifest refuses it.

// The path as a manifest line names it, relative to the root directory: without a leading "./"
// when the path is longer than those two bytes, else without a leading "/", else unchanged.
const char* manifest_relative_path(const char* path) noexcept;

// Appends the manifest line of one file to text; false, with text as it was, when memory is
// exhausted.
bool append_manifest_line(byte_buffer& text, const char* hex_digest, const char* path) noexcept;

// ---- The scanner.

// The caller's current-digest buffer: a digest of at most 40 characters and its terminator.
inline constexpr int current_digest_size = 41;

// Callers mark their current_digest buffer as "no digest yet" by filling all 41 bytes with a
// non-NUL byte: an accepted "H" entry always leaves a terminator inside it, so an "R" entry met
// before any accepted "H" entry of the scan can be told apart and is never reported with bytes
// that were never set. Mark the buffer before every scan (a reused buffer holds the last scan's
// digest).
inline void mark_no_digest_yet(char* current_digest) {
  std::memset(current_digest, 0xff, current_digest_size);
}
inline bool digest_is_set(const char* current_digest) {
  return std::memchr(current_digest, '\0', current_digest_size) != nullptr;
}

// Called for each "R" entry with its path (a terminated string inside the manifest text) and
// the current digest buffer. Returns true to end the scan there.
using manifest_action = bool (*)(void* context, const char* path, const char* current_digest);

// Scans manifest in place (newlines and field-ending spaces become terminators), up to its first
// NUL and never past it. current_digest is the caller's 41-byte buffer, written only by accepted
// "H" entries (the field and its terminator); a digest field of 41 or more characters writes
// "Bad entry %s\n" with the rest of its line. "H" and "R" entries cut short by the end of their
// line are ignored. Returns true when on_file ended the scan, false when the text (or, with
// stop_at_empty_line, the part before its first empty line) ran out.
// The "Bad entry" messages go to messages.
bool scan_manifest(char* manifest, char* current_digest, bool stop_at_empty_line,
                   manifest_action on_file, void* context, const message_sink& messages);

}  // namespace kelvo
