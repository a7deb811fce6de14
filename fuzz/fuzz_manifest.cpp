// SPDX-License-Identifier: GPL-2.0-or-later
// Feeds arbitrary manifest texts to the scanner with both callers' actions: the package report's
// (copy every entry, stop at the first empty line or not) and the script lookup's (compare with
// one wanted path and end the scan there). Checks what the scan may touch and hand on, that
// nothing after the text's first NUL changes the outcome, and that the paths, digests, result and
// "Bad entry" messages are those of a second reading of the format written here over string
// views (entries cut short by the end of their line are ignored, as the scanner documents).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/ownership.h"
#include "fuzz/stderr_capture.h"
#include "pkgdb/manifest.h"
#include "pkgdb/original_interface.h"

namespace {

constexpr char wanted_path[] = "var/lib/dpkg/info/foo.preinst";

struct scan_log {
  const char* text_begin;
  const char* text_end;
  std::string calls;  // every path and digest handed on, in order
};

// The digest that an action sees: set (at most 40 characters and a terminator) or the mark.
void log_call(scan_log& log, const char* path, const char* current_digest) {
  if (path < log.text_begin || path >= log.text_end) {
    std::abort();
  }
  log.calls.append(path).push_back('\x01');
  if (kelvo::digest_is_set(current_digest)) {
    if (std::strlen(current_digest) >= kelvo::current_digest_size) {
      std::abort();
    }
    log.calls.append(current_digest);
  } else {
    log.calls.push_back('\x02');
  }
  log.calls.push_back('\x03');
}

struct copied_entry {
  copied_entry* next;
  char digest[kelvo::current_digest_size];
  char path[1];  // "/" and the entry's path, allocated to size
};

struct package_context {
  scan_log log;
  copied_entry* head = nullptr;
  copied_entry** tail = &head;
};

// Copies like the package report: "/" in front of the path, and the digest when one is set.
bool copy_like_package_report(void* context, const char* path, const char* current_digest) {
  auto& package = *static_cast<package_context*>(context);
  log_call(package.log, path, current_digest);
  if (!kelvo::digest_is_set(current_digest)) {
    return false;
  }
  const std::size_t path_length = std::strlen(path);
  auto* entry = static_cast<copied_entry*>(std::malloc(sizeof(copied_entry) + path_length + 1));
  if (entry == nullptr) {
    return false;
  }
  entry->next = nullptr;
  std::memcpy(entry->digest, current_digest, std::strlen(current_digest) + 1);
  entry->path[0] = '/';
  std::memcpy(entry->path + 1, path, path_length + 1);
  *package.tail = entry;
  package.tail = &entry->next;
  return false;
}

void free_entries(copied_entry* head) {
  while (head != nullptr) {
    copied_entry* next = head->next;
    std::free(head);
    head = next;
  }
}

// Compares like the script lookup: ends the scan at the wanted path.
bool compare_like_script_lookup(void* context, const char* path, const char* current_digest) {
  auto& log = *static_cast<scan_log*>(context);
  log_call(log, path, current_digest);
  return std::strcmp(path, wanted_path) == 0;
}

struct outcome {
  bool result;
  std::string calls;
  std::string digest;
};

outcome scan_copy(const std::uint8_t* data, std::size_t size, bool stop_at_empty_line,
                  bool package_flavour) {
  kelvo::heap_text text = kelvo::heap_alloc_text(size + 1);
  if (!text) {
    std::abort();
  }
  std::memcpy(text.get(), data, size);
  text.get()[size] = '\0';

  char digest[kelvo::current_digest_size];
  kelvo::mark_no_digest_yet(digest);
  outcome result{};
  if (package_flavour) {
    package_context package{{text.get(), text.get() + size + 1, {}}};
    result.result = kelvo::scan_manifest(text.get(), digest, stop_at_empty_line,
                                         &copy_like_package_report, &package);
    free_entries(package.head);
    result.calls = package.log.calls;
    if (result.result) {
      std::abort();  // this action never ends the scan
    }
  } else {
    scan_log log{text.get(), text.get() + size + 1, {}};
    result.result = kelvo::scan_manifest(text.get(), digest, stop_at_empty_line,
                                         &compare_like_script_lookup, &log);
    result.calls = log.calls;
  }
  result.digest = kelvo::digest_is_set(digest) ? digest : "\x02";

  // Only newlines and spaces before the first NUL may have become terminators.
  const std::size_t text_length = std::strlen(reinterpret_cast<const char*>(data));
  for (std::size_t at = 0; at < size; ++at) {
    const char before = static_cast<char>(data[at]);
    const char now = text.get()[at];
    if (now != before && (at >= text_length || now != '\0' || (before != ' ' && before != '\n'))) {
      std::abort();
    }
  }
  return result;
}

// The next field of a line: up to the next space, and whether a space ended it.
struct split {
  std::string_view field;
  std::string_view rest;
  bool has_rest;
};

split take_field(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    return {line, {}, false};
  }
  return {line.substr(0, space), line.substr(space + 1), true};
}

struct reference_outcome {
  bool result = false;
  std::string calls;
  std::string digest = "\x02";
  std::string messages;
};

void reference_call(reference_outcome& out, std::string_view path) {
  out.calls.append(path).push_back('\x01');
  out.calls.append(out.digest).push_back('\x03');
}

reference_outcome reference_scan(std::string_view text, bool stop_at_empty_line,
                                 bool script_flavour) {
  reference_outcome out;
  text = text.substr(0, text.find('\0'));
  for (;;) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    if (stop_at_empty_line && line.empty()) {
      return out;
    }
    std::string_view cursor = line;
    bool more = true;
    while (more) {
      const split f = take_field(cursor);
      more = f.has_rest;
      cursor = f.rest;
      if (f.field == "S" || f.field == "H" || f.field == "R") {
        const split first = take_field(cursor);  // "S": the first field; "H", "R": the length
        if (!more || !first.has_rest) {
          break;
        }
        if (f.field == "R") {
          reference_call(out, first.rest);
          if (script_flavour && first.rest == wanted_path) {
            out.result = true;
            return out;
          }
          break;
        }
        const split second = take_field(first.rest);  // "S": the second field; "H": the digest
        if (f.field == "S" && !second.has_rest) {
          break;
        }
        if (f.field == "H" && second.field.size() <= 40) {
          out.digest = second.field;
        } else if (f.field == "H") {
          out.messages += "Bad entry " + std::string(second.rest) + "\n";
        }
        more = second.has_rest;
        cursor = second.rest;
      }
    }
    if (newline == std::string_view::npos) {
      return out;
    }
    text.remove_prefix(newline + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A NUL-terminated copy for strlen above, and the text up to its first NUL for comparison.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t text_length = std::strlen(bytes.c_str());
  for (const bool package_flavour : {true, false}) {
    for (const bool stop_at_empty_line : {true, false}) {
      kelvo::fuzz::stderr_capture messages;
      const outcome whole = scan_copy(reinterpret_cast<const std::uint8_t*>(bytes.c_str()), size,
                                      stop_at_empty_line, package_flavour);
      const std::string whole_messages = messages.text();
      kelvo::fuzz::stderr_capture cut_messages;
      const outcome cut = scan_copy(reinterpret_cast<const std::uint8_t*>(bytes.c_str()),
                                    text_length, stop_at_empty_line, package_flavour);
      if (whole.result != cut.result || whole.calls != cut.calls || whole.digest != cut.digest ||
          whole_messages != cut_messages.text()) {
        std::abort();  // something after the first NUL was read
      }
      const reference_outcome expected =
          reference_scan(bytes, stop_at_empty_line, !package_flavour);
      if (whole.result != expected.result || whole.calls != expected.calls ||
          whole.digest != expected.digest || whole_messages != expected.messages) {
        std::abort();  // the scanner and the second reading of the format disagree
      }
    }
  }
  return 0;
}
