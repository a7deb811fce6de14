// SPDX-License-Identifier: GPL-2.0-or-later
#include "pkgdb/manifest.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace kelvo {
namespace {

// The line of one file in a manifest: an "H" entry with its digest, an "R" entry with its path.
constexpr char manifest_line_format[] = "H %d %s %c %zu %s\n";

constexpr std::size_t longest_digest = current_digest_size - 1;

// The first byte at or after from that is in stop_set or is the terminator. Every search of
// the scan goes through here, so none can pass the terminator of the line or of the text.
char* find_end(char* from, const char* stop_set) { return from + std::strcspn(from, stop_set); }

// Ends the field at from with a terminator when a space ends it; returns where the rest of the
// line begins, or none when the field runs to the end of the line.
char* split_field(char* from) {
  char* end = find_end(from, " ");
  if (*end == '\0') {
    return nullptr;
  }
  *end = '\0';
  return end + 1;
}

bool is_letter_field(const char* field, char letter) {
  return field[0] == letter && field[1] == '\0';
}

// "S": the letter and two fields of any content. Returns where the next field begins, or none
// when the line ends before the entry does.
char* pass_over_s_entry(char* rest) {
  if (rest == nullptr) {
    return nullptr;
  }
  char* second = split_field(rest);
  if (second == nullptr) {
    return nullptr;
  }
  return split_field(second);
}

// "H": a length field, then the digest field. Returns where the next field begins, or none when
// nothing of the line remains. An entry cut short before its digest field is ignored.
char* read_h_entry(char* rest, char* current_digest, const message_sink& messages) {
  if (rest == nullptr) {
    return nullptr;
  }
  char* digest = split_field(rest);
  if (digest == nullptr) {
    return nullptr;
  }
  char* digest_end = find_end(digest, " ");
  char* after = nullptr;
  if (*digest_end == ' ') {
    *digest_end = '\0';
    after = digest_end + 1;
  }
  const auto length = static_cast<std::size_t>(digest_end - digest);
  if (length <= longest_digest) {
    std::memcpy(current_digest, digest, length + 1);
  } else {
    say_formatted(messages, "Bad entry %s\n", after != nullptr ? after : "");
  }
  return after;
}

// "R": a length field, then the path, which is all the rest of the line. Returns the path, or
// none for an entry cut short before it (ignored).
char* read_r_entry(char* rest) {
  if (rest == nullptr) {
    return nullptr;
  }
  return split_field(rest);
}

}  // namespace

bool scan_manifest(char* manifest, char* current_digest, bool stop_at_empty_line,
                   manifest_action on_file, void* context, const message_sink& messages) {
  char* next_line = manifest;
  while (next_line != nullptr) {
    char* line = next_line;
    char* line_end = find_end(line, "\n");
    next_line = nullptr;
    if (*line_end == '\n') {
      *line_end = '\0';
      next_line = line_end + 1;
    }
    if (stop_at_empty_line && line == line_end) {
      return false;
    }

    char* cursor = line;
    while (cursor != nullptr) {
      char* field = cursor;
      char* rest = split_field(field);
      if (is_letter_field(field, 'S')) {
        cursor = pass_over_s_entry(rest);
      } else if (is_letter_field(field, 'H')) {
        cursor = read_h_entry(rest, current_digest, messages);
      } else if (is_letter_field(field, 'R')) {
        const char* path = read_r_entry(rest);
        if (path != nullptr && on_file(context, path, current_digest)) {
          return true;
        }
        cursor = nullptr;  // an "R" entry always ends its line
      } else {
        cursor = rest;
      }
    }
  }
  return false;
}

const char* manifest_relative_path(const char* path) noexcept {
  if (path[0] == '.' && path[1] == '/' && path[2] != '\0') {
    return path + 2;
  }
  return path[0] == '/' ? path + 1 : path;
}

bool append_manifest_line(byte_buffer& text, const char* hex_digest, const char* path) noexcept {
  const char* const relative = manifest_relative_path(path);
  const std::size_t length = std::strlen(relative);
  // "H 40 ", the digest, " R ", at most 20 digits, " ", the path, the newline, the terminator.
  const std::size_t most = 5 + std::strlen(hex_digest) + 3 + 20 + 1 + length + 2;
  if (!text.reserve_more(most)) {
    return false;
  }
  const int written =
      std::snprintf(text.end(), most, manifest_line_format, 40, hex_digest, 'R', length, relative);
  text.commit(static_cast<std::size_t>(written));
  return true;
}

}  // namespace kelvo
