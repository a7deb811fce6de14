// The digsigsums manifest scanner: one in-place pass over a loaded manifest text that pairs
// every "R" entry's path with the digest of the last accepted "H" entry before it.
#pragma once

namespace kelvo {

// Called for each "R" entry with its path (a terminated string inside the manifest text) and
// the current digest buffer. Returns true to end the scan there.
using manifest_action = bool (*)(void* context, const char* path, const char* current_digest);

// Scans manifest in place (newlines and field-ending spaces become terminators).
// current_digest is the caller's 41-byte buffer, written only by accepted "H" entries.
// Returns true when on_file ended the scan, false when the text (or, with stop_at_empty_line,
// the part before its first empty line) ran out.
bool scan_manifest(char* manifest, char* current_digest, bool stop_at_empty_line,
                   manifest_action on_file, void* context);

}  // namespace kelvo
