// SPDX-License-Identifier: GPL-2.0-or-later
// Why a package's file gets no request: the digest's verdict on the file itself, or one of the
// report's own reasons, which are not about the file's bytes but about the package's lists.
#pragma once

#include <cstddef>
#include <cstdint>

#include "digest/file_digest.h"

namespace kelvo {

enum class file_reason : std::uint8_t {
  // The digest's verdicts, value for value (reason_of gives them).
  has_digest,
  cannot_open,
  not_regular,
  too_large,
  not_script_or_elf32,
  elf64,
  big_endian_elf32,
  elf32_without_sections,
  elf32_unusable_sections,
  read_error,
  no_memory,
  // The report's own.
  not_in_manifest,    // "no digest declared in the manifest" (a manifest decides, and is silent)
  missing,            // "missing": the file is not there (cannot_open with ENOENT)
  obsolete_conffile,  // "obsolete conffile": the package no longer ships it
  conffile_removed_on_upgrade,  // "conffile removed on upgrade": dpkg removes it at the next
  not_owned,  // "not a file of the package": a manifest's entry for a path that is not in the
              // package's file list, nor one of its maintainer scripts, or not spelt as one
};

inline constexpr std::size_t file_reason_count =
    static_cast<std::size_t>(file_reason::not_owned) + 1;

// The first of the report's own reasons follows the last verdict.
static_assert(static_cast<std::size_t>(file_reason::not_in_manifest) == digest_verdict_count);
// Each verdict stands at its own value.
constexpr bool same_value(file_reason reason, digest_verdict verdict) {
  return static_cast<int>(reason) == static_cast<int>(verdict);
}
static_assert(same_value(file_reason::has_digest, digest_verdict::has_digest));
static_assert(same_value(file_reason::cannot_open, digest_verdict::cannot_open));
static_assert(same_value(file_reason::not_regular, digest_verdict::not_regular));
static_assert(same_value(file_reason::too_large, digest_verdict::too_large));
static_assert(same_value(file_reason::not_script_or_elf32, digest_verdict::not_script_or_elf32));
static_assert(same_value(file_reason::elf64, digest_verdict::elf64));
static_assert(same_value(file_reason::big_endian_elf32, digest_verdict::big_endian_elf32));
static_assert(same_value(file_reason::elf32_without_sections,
                         digest_verdict::elf32_without_sections));
static_assert(same_value(file_reason::elf32_unusable_sections,
                         digest_verdict::elf32_unusable_sections));
static_assert(same_value(file_reason::read_error, digest_verdict::read_error));
static_assert(same_value(file_reason::no_memory, digest_verdict::no_memory));

constexpr file_reason reason_of(digest_verdict verdict) noexcept {
  return static_cast<file_reason>(verdict);
}
// Whether the reason is a verdict of the digest's (then verdict_of gives it).
constexpr bool is_verdict(file_reason reason) noexcept {
  return static_cast<std::size_t>(reason) < digest_verdict_count;
}
constexpr digest_verdict verdict_of(file_reason reason) noexcept {
  return static_cast<digest_verdict>(reason);
}

// The words for a reason, for messages such as "PATH: no digest: REASON": a verdict's own
// (digest_verdict_text), else the report's.
const char* file_reason_text(file_reason reason) noexcept;

}  // namespace kelvo
