// SPDX-License-Identifier: GPL-2.0-or-later
#include "digest/digest_verdict.h"

namespace kelvo {

// Maps each digest verdict to fixed wording in two independent ways: a phrase returned to the
// caller, and a line passed to a message sink for the two failures that have one. The phrases are
// string literals, so callers never free them and may keep the pointer.
const char* digest_verdict_text(digest_verdict verdict) noexcept {
  switch (verdict) {
    case digest_verdict::has_digest:
      return "has a digest";
    case digest_verdict::cannot_open:
      return "cannot be opened";
    case digest_verdict::not_regular:
      return "not a regular file";
    case digest_verdict::too_large:
      return "2 GiB or more";
    case digest_verdict::not_script_or_elf32:
      return "not a \"#!\" script or ELF32 file";
    case digest_verdict::elf64:
      return "ELF64";
    case digest_verdict::big_endian_elf32:
      return "big-endian ELF32";
    case digest_verdict::elf32_without_sections:
      return "ELF32 without a section table";
    case digest_verdict::elf32_unusable_sections:
      return "ELF32 with a section table that cannot be read";
    case digest_verdict::read_error:
      return "read error";
    case digest_verdict::no_memory:
      return "out of memory";
  }
  // Reached only by a value outside the enumerators, so the result is never null; without a
  // default label, compilers can warn about an unhandled enumerator.
  return "no digest";
}

// These strings differ from the phrases above ("error reading\n" against "read error"), so
// changing one set leaves the other as it was.
void say_digest_messages(const message_sink& messages, digest_verdict verdict) noexcept {
  if (verdict == digest_verdict::read_error) {
    say(messages, "error reading\n");
  } else if (verdict == digest_verdict::no_memory) {
    say(messages, "Malloc failed\n");
  }
}

}  // namespace kelvo
