#include "report/script_report.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "digest/file_digest.h"
#include "pkgdb/manifest.h"
#include "pkgdb/ownership.h"
#include "pkgdb/whole_file.h"
#include "report/channel.h"

namespace kelvo {
namespace {

// Reporting order, and the paths at which dpkg unpacks the new scripts.
constexpr const char* script_names[] = {"preinst", "prerm", "postinst", "postrm"};
constexpr const char* script_paths[] = {
    "/var/lib/dpkg/tmp.ci/preinst",
    "/var/lib/dpkg/tmp.ci/prerm",
    "/var/lib/dpkg/tmp.ci/postinst",
    "/var/lib/dpkg/tmp.ci/postrm",
};

constexpr const char* manifest_path = "/var/lib/dpkg/tmp.ci/digsigsums";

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

heap_text format_path(const char* format, std::size_t allowance, const char* first,
                      const char* second) {
  const std::size_t size =
      std::strlen(first) + (second != nullptr ? std::strlen(second) : 0) + allowance;
  heap_text path = heap_alloc_text(size);
  if (path) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(path.get(), size, format, first, second);
#pragma GCC diagnostic pop
  }
  return path;
}

int hash_script_itself(const char* script_path, char* digest) {
  struct stat status {};
  if (::stat(script_path, &status) != 0) {
    return -2;
  }
  return hash_file(script_path, digest, hex_digest_size) == 0 ? 0 : -3;
}

}  // namespace

int lookup_script_digest(const char* package, const char* script, char* digest) {
  const heap_text script_path = format_path("/var/lib/dpkg/tmp.ci/%s", 24, script, nullptr);
  if (!script_path) {
    return -1;
  }

  heap_text manifest;
  const std::int32_t loaded = read_whole_file(manifest_path, "%s", manifest);
  if (loaded == read_cannot_open) {
    return hash_script_itself(script_path.get(), digest);
  }
  if (loaded < 0) {
    return -4;
  }

  const heap_text wanted = format_path("/var/lib/dpkg/info/%s.%s", 25, package, script);
  if (!wanted) {
    return -4;
  }
  script_search search{wanted.get() + 1};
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
  char digest[hex_digest_size];
  for (std::size_t i = 0; i < std::size(script_names); ++i) {
    if (lookup_script_digest(package, script_names[i], digest) == 0) {
      send_hash_request(package, script_paths[i], digest, true, fds.read_fd, fds.write_fd);
    }
  }
  return 0;
}

}  // namespace kelvo
