// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/script_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ownership.h"
#include "pkgdb/admin_dir.h"
#include "pkgdb/manifest.h"
#include "pkgdb/whole_file.h"
#include "report/channel.h"

namespace kelvo {
namespace {

// Reporting order of the new scripts that dpkg unpacks into ADMIN_DIR/tmp.ci.
constexpr const char* script_names[] = {"preinst", "prerm", "postinst", "postrm"};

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

// ADMIN_DIR/tmp.ci/digsigsums as the lookups of one run see it. Nothing changes the manifest
// while dpkg waits for the hook, so the first load stands for all four: a result that another
// load of the same bytes would give again (a text, a file that cannot be opened, a short read)
// is kept for the run's later lookups; running out of memory is not, and the next lookup loads
// afresh, as its own load would have. A scan splits the text it scans, so a lookup that shares
// the text scans copies of it.
struct run_manifest {
  const char* admin_dir;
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
  const heap_text path = admin_file_path(manifest.admin_dir, "tmp.ci/digsigsums");
  const std::int32_t loaded = path ? read_whole_file_at(path.get(), manifest.text) : read_no_memory;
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
bool scan_copies(const run_manifest& manifest, char* digest, script_search& search) {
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
    scan_manifest(scratch.get(), digest, false, on_manifest_file, &search);
    start = end;
  }
  return static_cast<bool>(scratch);
}

script_finding computed_digest(const char* script_path, char* digest) {
  struct stat status {};
  if (::stat(script_path, &status) != 0) {
    return {nullptr, -2, false, digest_verdict::cannot_open};
  }
  std::uint8_t raw_digest[raw_digest_size];
  const digest_verdict verdict = digest_file_quiet(-1, script_path, raw_digest);
  write_digest_messages(stderr, verdict, script_path);
  if (verdict != digest_verdict::has_digest) {
    return {nullptr, -3, false, verdict};
  }
  digest_to_hex(raw_digest, digest);
  return {nullptr, 0, false, verdict};
}

heap_text new_script_path(const char* admin_dir, const char* script) {
  return concat_path({admin_dir, "/tmp.ci/", script});
}

// script_path: where the script stands, from new_script_path (none: no memory for it).
script_finding find_script_digest(run_manifest& manifest, const char* package, const char* script,
                                  const char* script_path, char* digest) {
  if (script_path == nullptr) {
    return {script, -1, false, digest_verdict::no_memory};
  }
  const std::int32_t loaded = load_manifest(manifest);
  if (loaded == read_cannot_open) {
    script_finding finding = computed_digest(script_path, digest);
    finding.script = script;
    return finding;
  }
  if (loaded < 0) {
    return {script, -4, false,
            loaded == read_no_memory ? digest_verdict::no_memory : digest_verdict::read_error};
  }

  // A package's manifest names each script where dpkg installs it on the running system: its
  // own database, whatever the admin directory of this run.
  const heap_text wanted = info_file_path("var/lib/dpkg", package, script);
  if (!wanted) {
    return {script, -4, false, digest_verdict::no_memory};
  }
  script_search search{wanted.get()};
  // Until an "H" entry is accepted the buffer holds no digest; a match before that is reported
  // as no digest rather than with bytes that were never set.
  mark_no_digest_yet(digest);
  if (!manifest.shared) {
    scan_manifest(manifest.text.get(), digest, false, on_manifest_file, &search);
  } else if (!scan_copies(manifest, digest, search)) {
    return {script, -4, false, digest_verdict::no_memory};
  }
  if (search.found && digest_is_set(digest)) {
    return {script, 0, true, digest_verdict::has_digest};
  }
  return {script, -5, false, digest_verdict::not_in_manifest};
}

// A DPKG_ADMINDIR that names no directory cannot be the database of the package being unpacked:
// reading nothing beats reporting another directory's scripts, or none without a word.
bool admin_dir_usable(const char* admin_dir) {
  const char* const chosen = std::getenv("DPKG_ADMINDIR");
  if (chosen == nullptr || *chosen == '\0' || is_directory(admin_dir)) {
    return true;
  }
  std::fprintf(stderr, "DPKG_ADMINDIR %s is not a directory\n", admin_dir);
  return false;
}

}  // namespace

int lookup_script_digest(const char* package, const char* script, char* digest) {
  return lookup_script_digest_in(admin_dir_from_environment(), package, script, digest);
}

int lookup_script_digest_in(const char* admin_dir, const char* package, const char* script,
                            char* digest) {
  run_manifest manifest{admin_dir, false};
  const heap_text script_path = new_script_path(admin_dir, script);
  return find_script_digest(manifest, package, script, script_path.get(), digest).result;
}

int report_maintainer_scripts(const char* package, script_observer observe, void* context) {
  hash_fds fds{};
  if (get_hash_fds(fds.read_fd, fds.write_fd) != 0) {
    return -1;
  }
  const char* const admin_dir = admin_dir_from_environment();
  if (!admin_dir_usable(admin_dir)) {
    return -2;
  }
  run_manifest manifest{admin_dir, true};
  char digest[hex_digest_size];
  for (const char* script : script_names) {
    const heap_text script_path = new_script_path(admin_dir, script);
    const script_finding finding =
        find_script_digest(manifest, package, script, script_path.get(), digest);
    if (observe != nullptr) {
      observe(context, finding);
    }
    if (finding.result == 0) {
      send_hash_request(package, script_path.get(), digest, true, fds.read_fd, fds.write_fd);
    }
  }
  return 0;
}

}  // namespace kelvo
