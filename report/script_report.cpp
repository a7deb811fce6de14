// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/script_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/descriptor_io.h"
#include "base/open_file.h"
#include "base/ownership.h"
#include "pkgdb/admin_dir.h"
#include "pkgdb/manifest.h"
#include "pkgdb/package_files.h"
#include "pkgdb/whole_file.h"
#include "report/channel.h"

namespace kelvo {
namespace {

// Whole lines of a kept manifest are copied this much at a time for a scan (more for a longer
// line): small enough to stay in the cache, large enough that each scan call covers many lines.
constexpr std::size_t scan_block_size = std::size_t{64} * 1024;

struct script_search {
  const char* wanted;  // the installed path without its leading "/"
  bool found = false;  // the first matching "R" entry has been met
};

bool on_manifest_file(void* context, const char* path, const char* /*current_digest*/) {
  auto& search = *static_cast<script_search*>(context);
  if (std::strcmp(path, search.wanted) != 0) {
    return false;
  }
  search.found = true;
  return true;
}

// The files of ADMIN_DIR/tmp.ci as the run reads them: inside the root when the admin directory
// lies in one (dpkg runs the scripts chrooted there, so the image's file is the one that runs,
// whatever a link in it points at), else as they are.
struct unpacked_area {
  const dpkg_location& where;
  int root_fd;  // -1: none, or one that could not be opened

  std::int32_t load(const char* path, heap_text& text) const {
    file_place place{};
    return place_of_admin_file(where, root_fd, path, place)
               ? read_whole_file_in(place.root_fd, place.path, text)
               : read_cannot_open;
  }
  bool exists(const char* path) const {
    struct stat status {};
    file_place place{};
    return place_of_admin_file(where, root_fd, path, place) &&
           stat_in_root(place.root_fd, place.path, status);
  }
  digest_verdict digest(const char* path, std::uint8_t* raw) const {
    file_place place{};
    return place_of_admin_file(where, root_fd, path, place)
               ? digest_file_quiet(place.root_fd, place.path, raw)
               : digest_verdict::cannot_open;
  }
};

// ADMIN_DIR/tmp.ci/digsigsums as the lookups of one run see it. Nothing changes the manifest
// while dpkg waits for the hook, so the first load stands for all four: a result that another
// load of the same bytes would give again (a text, a file that cannot be opened, a short read)
// is kept for the run's later lookups; running out of memory is not, and the next lookup loads
// afresh, as its own load would have. A scan splits the text it scans, so a lookup that shares
// the text scans copies of it.
struct run_manifest {
  const char* admin_dir;
  const unpacked_area& area;
  bool shared;              // several lookups use the text: scan copies of it
  bool kept = false;        // loaded holds a result that stands for the run
  std::int32_t loaded = 0;  // the text's size with its terminator, or read_whole_file's failure
  heap_text text = nullptr;
  std::size_t length = 0;  // up to the text's first NUL: what a scan reads
};

std::int32_t load_manifest(run_manifest& manifest) {
  if (manifest.kept) {
    return manifest.loaded;
  }
  const heap_text path = unpacked_file_path(manifest.admin_dir, manifest_file_name);
  const std::int32_t loaded = path ? manifest.area.load(path.get(), manifest.text) : read_no_memory;
  if (loaded != read_no_memory) {
    manifest.kept = true;
    manifest.loaded = loaded;
    manifest.length = loaded > 0 ? std::strlen(manifest.text.get()) : 0;
  }
  return loaded;
}

// One past the last byte of the block that starts at start: just after its last newline within
// scan_block_size bytes, else just after the first newline beyond, else the end of the text.
std::size_t block_end(const char* text, std::size_t start, std::size_t length) {
  const std::size_t limit = start + scan_block_size;
  if (limit >= length) {
    return length;
  }
  if (const void* newline = ::memrchr(text + start, '\n', limit - start)) {
    return static_cast<std::size_t>(static_cast<const char*>(newline) - text) + 1;
  }
  const void* newline = std::memchr(text + limit, '\n', length - limit);
  return newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - text) + 1
                            : length;
}

// Scans copies of the kept text, a block of whole lines at a time, leaving the text as it was.
// Lines share nothing but the current digest, which digest carries from block to block, so this
// is one scan of the whole text: the same matches and the same "Bad entry" messages. False when
// memory for a copy runs out.
bool scan_copies(const run_manifest& manifest, char* digest, script_search& search,
                 const message_sink& messages) {
  std::size_t scratch_size = std::min(manifest.length, scan_block_size) + 1;
  heap_text scratch = heap_alloc_text(scratch_size);
  for (std::size_t start = 0; scratch && start < manifest.length && !search.found;) {
    const std::size_t end = block_end(manifest.text.get(), start, manifest.length);
    if (end - start + 1 > scratch_size) {
      scratch_size = end - start + 1;
      scratch = heap_alloc_text(scratch_size);
      if (!scratch) {
        break;
      }
    }
    std::memcpy(scratch.get(), manifest.text.get() + start, end - start);
    scratch.get()[end - start] = '\0';
    scan_manifest(scratch.get(), digest, false, on_manifest_file, &search, messages);
    start = end;
  }
  return static_cast<bool>(scratch);
}

script_finding computed_digest(const unpacked_area& area, const char* script_path, char* digest,
                               const message_sink& messages) {
  if (!area.exists(script_path)) {
    return {nullptr, script_not_in_package, false, file_reason::cannot_open};
  }
  std::uint8_t raw_digest[raw_digest_size];
  const digest_verdict verdict = area.digest(script_path, raw_digest);
  say_digest_messages(messages, verdict);
  if (verdict != digest_verdict::has_digest) {
    return {nullptr, script_without_digest, false, reason_of(verdict)};
  }
  digest_to_hex(raw_digest, digest);
  return {nullptr, script_digest_found, false, reason_of(verdict)};
}

// script_path: where the script stands, from unpacked_file_path (none: no memory for it).
script_finding find_script_digest(run_manifest& manifest, const char* package, const char* script,
                                  const char* script_path, char* digest,
                                  const message_sink& messages) {
  if (script_path == nullptr) {
    return {script, script_no_memory, false, file_reason::no_memory};
  }
  const std::int32_t loaded = load_manifest(manifest);
  if (loaded == read_cannot_open) {
    script_finding finding = computed_digest(manifest.area, script_path, digest, messages);
    finding.script = script;
    return finding;
  }
  if (loaded < 0) {
    return {script, script_manifest_unreadable, false,
            loaded == read_no_memory ? file_reason::no_memory : file_reason::read_error};
  }

  const heap_text wanted = manifest_script_path(package, script);
  if (!wanted) {
    return {script, script_manifest_unreadable, false, file_reason::no_memory};
  }
  script_search search{wanted.get()};
  // Until an "H" entry is accepted the buffer holds no digest; a match before that is reported
  // as no digest rather than with bytes that were never set.
  mark_no_digest_yet(digest);
  if (!manifest.shared) {
    scan_manifest(manifest.text.get(), digest, false, on_manifest_file, &search, messages);
  } else if (!scan_copies(manifest, digest, search, messages)) {
    return {script, script_manifest_unreadable, false, file_reason::no_memory};
  }
  if (search.found && digest_is_set(digest)) {
    return {script, script_digest_found, true, file_reason::has_digest};
  }
  return {script, script_not_in_manifest, false, file_reason::not_in_manifest};
}

// An admin directory from the environment that names no directory cannot be the database of the
// package being unpacked: reading nothing beats reporting another directory's scripts, or none
// without a word.
bool admin_dir_usable(const chosen_location& chosen, const message_sink& messages) {
  if (chosen.admin_dir_from != location_source::environment ||
      is_directory(chosen.where.admin_dir)) {
    return true;
  }
  if (chosen.admin_dir_from_root) {
    say_formatted(messages, "DPKG_ROOT %s has no admin directory var/lib/dpkg\n",
                  chosen.where.root);
  } else {
    say_formatted(messages, "DPKG_ADMINDIR %s is not a directory\n", chosen.where.admin_dir);
  }
  return false;
}

// Whether the script itself has the digest its manifest declares for it (path none: no memory
// for the script's path, which is then not checked).
void check_against_manifest(const unpacked_area& area, script_finding& finding,
                            const char* script_path, const char* declared) {
  if (script_path == nullptr) {
    return;
  }
  std::uint8_t raw[raw_digest_size];
  const digest_verdict verdict = area.digest(script_path, raw);
  if (verdict == digest_verdict::cannot_open && errno == ENOENT) {
    finding.check = script_check::missing;
    return;
  }
  if (verdict != digest_verdict::has_digest) {
    finding.check = script_check::no_digest;
    finding.check_verdict = verdict;
    return;
  }
  char hex[hex_digest_size];
  digest_to_hex(raw, hex);
  finding.check = std::strcmp(hex, declared) == 0 ? script_check::matches : script_check::differs;
}

// One report of a package's four scripts: read in read_dir's tmp.ci, named in requests by
// name_dir's (none: the same).
struct script_run {
  const char* read_dir;
  const char* name_dir;
  const char* package;
  const hash_fds& fds;
  script_observer observe;
  void* context;
  bool stop_at_failure;
};

// False when a request failed.
bool report_scripts(const unpacked_area& area, const script_run& run,
                    const message_sink& messages) {
  run_manifest manifest{run.read_dir, area, true};
  char digest[hex_digest_size];
  bool all_sent = true;
  for (const maintainer_script script : unpacked_script_order) {
    const char* const name = script_name(script);
    const heap_text script_path = unpacked_file_path(run.read_dir, name);
    script_finding finding =
        find_script_digest(manifest, run.package, name, script_path.get(), digest, messages);
    if (run.observe != nullptr) {
      if (finding.from_manifest) {
        check_against_manifest(area, finding, script_path.get(), digest);
      }
      run.observe(run.context, finding);
    }
    if (finding.result != script_digest_found) {
      continue;
    }
    const heap_text named_path =
        run.name_dir != nullptr ? unpacked_file_path(run.name_dir, name) : heap_text{};
    if (run.name_dir != nullptr && !named_path) {
      say(messages, "Malloc failed\n");
      all_sent = false;
    } else if (send_hash_request(run.package,
                                 run.name_dir != nullptr ? named_path.get() : script_path.get(),
                                 digest, true, run.fds, messages) != request_acknowledged) {
      all_sent = false;
    }
    if (!all_sent && run.stop_at_failure) {
      break;
    }
  }
  return all_sent;
}

}  // namespace

script_lookup_status find_unpacked_script_digest(const char* admin_dir, const char* package,
                                                 const char* script, char* digest,
                                                 const message_sink& messages) {
  const dpkg_location where{admin_dir, ""};
  const unpacked_area area{where, -1};
  run_manifest manifest{admin_dir, area, false};
  const heap_text script_path = unpacked_file_path(admin_dir, script);
  return find_script_digest(manifest, package, script, script_path.get(), digest, messages).result;
}

script_report_status report_unpacked_scripts(const script_report_environment& environment,
                                             const char* package, script_observer observe,
                                             void* context, const message_sink& messages) {
  hash_fds fds{};
  if (read_hash_fds(environment.hash_fds, fds.read_fd, fds.write_fd, messages) != hash_fds_read) {
    return scripts_no_channel;
  }
  fds.timeout_ms = read_hash_timeout(environment.hash_timeout, messages);
  chosen_location chosen;
  if (choose_dpkg_location(nullptr, nullptr, environment.dpkg, chosen) != location_status::chosen) {
    say(messages, "Malloc failed\n");
    return scripts_no_admin_dir;
  }
  if (!admin_dir_usable(chosen, messages)) {
    return scripts_no_admin_dir;
  }
  const char* const admin_dir = chosen.where.admin_dir;
  const file_descriptor root(chosen.where.root[0] != '\0' ? open_root(chosen.where.root) : -1);
  const unpacked_area area{chosen.where, root.get()};
  const script_run run{admin_dir, nullptr, package, fds, observe, context, false};
  report_scripts(area, run, messages);
  return scripts_reported;
}

script_report_status report_extracted_scripts(const char* extracted_dir, const char* admin_dir,
                                              const char* package, const hash_fds& fds,
                                              const message_sink& messages) {
  const dpkg_location where{extracted_dir, ""};
  const unpacked_area area{where, -1};
  const script_run run{extracted_dir, admin_dir, package, fds, nullptr, nullptr, true};
  return report_scripts(area, run, messages) ? scripts_reported : scripts_request_failed;
}

}  // namespace kelvo
