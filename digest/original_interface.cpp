// SPDX-License-Identifier: GPL-2.0-or-later
#include "digest/original_interface.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "digest/digest_verdict.h"

namespace kelvo {
namespace {

// The line of one file in a manifest: an "H" entry with its digest, an "R" entry with its path.
// The same bytes as pkgdb/manifest.h's append_manifest_line, which lies in a layer of its own.
constexpr char manifest_line_format[] = "H %d %s %c %zu %s\n";

// The path as the line names it (pkgdb/manifest.h's manifest_relative_path).
const char* relative_path(const char* path) noexcept {
  if (path[0] == '.' && path[1] == '/' && path[2] != '\0') {
    return path + 2;
  }
  return path[0] == '/' ? path + 1 : path;
}

}  // namespace

hash_file_status hash_file(const char* path, char* hex_out, int hex_out_size) {
  // A buffer too small for a hex digest could only be overrun: no digest can be handed over.
  if (hex_out != nullptr && hex_out_size < hex_digest_size) {
    return hash_file_no_digest;
  }
  std::uint8_t raw_digest[raw_digest_size];
  const digest_verdict verdict = digest_file_quiet(-1, path, raw_digest);
  say_digest_messages(standard_error(), verdict);
  if (verdict != digest_verdict::has_digest) {
    return hash_file_no_digest;
  }
  if (hex_out != nullptr) {
    digest_to_hex(raw_digest, hex_out);
  } else {
    print_digest_line(stderr, path, raw_digest);
  }
  return hash_file_handed_over;
}

void print_digest_line(std::FILE* stream, const char* path, const std::uint8_t* raw_digest) {
  struct stat status {};
  // EOVERFLOW: the path exists, only its size does not fit this build's file offsets.
  if (::stat(path, &status) != 0 && errno != EOVERFLOW) {
    say_formatted(standard_error(), "Cannot stat a file %s\n", path);
    std::exit(1);
  }
  char hex[hex_digest_size];
  digest_to_hex(raw_digest, hex);
  const char* const relative = relative_path(path);
  std::fprintf(stream, manifest_line_format, 40, hex, 'R', std::strlen(relative), relative);
}

}  // namespace kelvo
