#include "report/script_report.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ownership.h"
#include "digest/file_digest.h"
#include "pkgdb/admin_dir.h"
#include "pkgdb/manifest.h"
#include "pkgdb/whole_file.h"
#include "report/channel.h"

namespace kelvo {
namespace {

// Reporting order of the new scripts that dpkg unpacks into ADMIN_DIR/tmp.ci.
constexpr const char* script_names[] = {"preinst", "prerm", "postinst", "postrm"};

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

int hash_script_itself(const char* script_path, char* digest) {
  struct stat status {};
  if (::stat(script_path, &status) != 0) {
    return -2;
  }
  return hash_file(script_path, digest, hex_digest_size) == 0 ? 0 : -3;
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
  const heap_text script_path = concat_path({admin_dir, "/tmp.ci/", script});
  if (!script_path) {
    return -1;
  }

  heap_text manifest;
  const heap_text manifest_path = admin_file_path(admin_dir, "tmp.ci/digsigsums");
  const std::int32_t loaded =
      manifest_path ? read_whole_file_at(manifest_path.get(), manifest) : read_no_memory;
  if (loaded == read_cannot_open) {
    return hash_script_itself(script_path.get(), digest);
  }
  if (loaded < 0) {
    return -4;
  }

  // A package's manifest names each script where dpkg installs it on the running system: its
  // own database, whatever the admin directory of this run.
  const heap_text wanted = info_file_path("var/lib/dpkg", package, script);
  if (!wanted) {
    return -4;
  }
  script_search search{wanted.get()};
  // Until an "H" entry is accepted the buffer holds no digest; a match before that is reported
  // as no digest rather than with bytes that were never set.
  mark_no_digest_yet(digest);
  scan_manifest(manifest.get(), digest, false, on_manifest_file, &search);
  return search.found && digest_is_set(digest) ? 0 : -5;
}

int report_maintainer_scripts(const char* package) {
  hash_fds fds{};
  if (get_hash_fds(fds.read_fd, fds.write_fd) != 0) {
    return -1;
  }
  const char* const admin_dir = admin_dir_from_environment();
  if (!admin_dir_usable(admin_dir)) {
    return -2;
  }
  char digest[hex_digest_size];
  for (const char* script : script_names) {
    if (lookup_script_digest_in(admin_dir, package, script, digest) != 0) {
      continue;
    }
    const heap_text script_path = concat_path({admin_dir, "/tmp.ci/", script});
    if (script_path) {
      send_hash_request(package, script_path.get(), digest, true, fds.read_fd, fds.write_fd);
    }
  }
  return 0;
}

}  // namespace kelvo
