// SPDX-License-Identifier: GPL-2.0-or-later
// Gathering a package's files: the first of its sources that gives a list (its manifest, with
// the ownership rule for its entries, else its md5sums list and its conffiles, else its file
// list), then its installed maintainer scripts, with the gathering's messages kept.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "base/open_file.h"
#include "pkgdb/listed_paths.h"
#include "pkgdb/manifest.h"
#include "pkgdb/package_files.h"
#include "pkgdb/status.h"
#include "pkgdb/whole_file.h"
#include "report/pipeline.h"

namespace kelvo::pipeline {
namespace {

void keep_in_log(void* context, const char* text, std::size_t length) noexcept {
  auto& work = *static_cast<package_work*>(context);
  if (!work.log.append(text, length)) {
    say(*work.fallback, text, length);  // at once rather than never
  }
}

// Whether the listing, where there is one, shows ADMIN_DIR/info/PACKAGE.WHAT absent.
bool listed_absent(const run_shared& shared, const char* package, const char* what) {
  const info_listing* const listing = shared.listing.load(std::memory_order_acquire);
  return listing != nullptr && !info_listing_has(*listing, package, what);
}

// The paths that a package's file list gives it, as dpkg files them (without their "/"), sorted
// once so that each of its manifest's entries is looked up, not searched for.
struct owned_paths {
  heap_text text;  // the file list, split in place
  std::vector<std::string_view> paths;
  // Where the next entry is tried first: a manifest lists its files in byte order, so that each
  // is found just past the one before it, with one comparison.
  std::size_t next = 0;

  bool holds(std::string_view path) {
    if (next < paths.size() && paths[next] == path) {
      ++next;
      return true;
    }
    const auto found = std::lower_bound(paths.begin(), paths.end(), path);
    if (found == paths.end() || *found != path) {
      return false;
    }
    next = static_cast<std::size_t>(found - paths.begin()) + 1;
    return true;
  }
};

struct gathering {
  const package_run& run;
  const dpkg_location& where;
  package_work& work;
  run_shared& shared;
  const message_sink& messages;  // into the package's log
  owned_paths* owned = nullptr;  // while the manifest is read
};

// A file of the admin directory, read inside the root when it lies there, like every file of
// the installed system: a link in the image's database leads to a file of the image.
std::int32_t read_info_file(const dpkg_location& where, const run_shared& shared, const char* path,
                            heap_text& text) {
  file_place place{};
  return place_of_admin_file(where, shared.root_fd, path, place)
             ? read_whole_file_in(place.root_fd, place.path, text)
             : read_cannot_open;
}

const char* read_failure_reason(std::int32_t result) {
  return result == read_no_memory ? "out of memory" : "cannot be read";
}

// What loading a source gave.
enum class source_load : std::uint8_t {
  loaded,
  absent,  // not there, or (as its readers take it) cannot be opened: the next source is tried
  lost,    // there, but a failure dropped it (said): no other source stands in for a manifest
};

// An open that failed for want of a resource of the system's, not because of the file: what it
// says about the file is nothing.
bool is_resource_failure(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO;
}

void left_out_info_file(gathering& g, const char* what, const char* why) {
  say_formatted(g.messages, "Left out %s/info/%s.%s: %s\n", g.where.admin_dir, g.work.name, what,
                why);
  ++g.work.left_out;
}

// Loads ADMIN_DIR/info/PACKAGE.WHAT. A file that is there but cannot be loaded is said to be left
// out, and so is one that cannot be opened for want of a resource (descriptors, memory) or for a
// failure of the device; one that cannot be opened otherwise is taken as missing, except by a
// verify (strict), for which a manifest that is there and cannot be opened verifies nothing.
source_load load_info_file(gathering& g, const char* what, heap_text& text, bool strict) {
  if (listed_absent(g.shared, g.work.name, what)) {
    return source_load::absent;
  }
  const heap_text path = info_file_path(g.where.admin_dir, g.work.name, what);
  const std::int32_t result =
      path ? read_info_file(g.where, g.shared, path.get(), text) : read_no_memory;
  const int error = errno;
  if (result >= 0) {
    return source_load::loaded;
  }
  if (result != read_cannot_open) {
    left_out_info_file(g, what, read_failure_reason(result));
    return source_load::lost;
  }
  if (error == ENOENT || error == ENOTDIR || (!strict && !is_resource_failure(error))) {
    return source_load::absent;
  }
  char why[160];
  std::snprintf(why, sizeof why, "cannot be opened (%s)",
                error == 0 ? "not a regular file" : std::strerror(error));
  left_out_info_file(g, what, why);
  return source_load::lost;
}

// Whether ADMIN_DIR/info/PACKAGE.WHAT is there, whatever it is.
bool has_info_file(const gathering& g, const char* what) {
  if (listed_absent(g.shared, g.work.name, what)) {
    return false;
  }
  const heap_text path = info_file_path(g.where.admin_dir, g.work.name, what);
  file_place place{};
  struct stat status {};
  return !path || !place_of_admin_file(g.where, g.shared.root_fd, path.get(), place) ||
         stat_in_root(place.root_fd, place.path, status) || (errno != ENOENT && errno != ENOTDIR);
}

bool begin_list(package_work& work) {
  work.files = new_head(work.pool);
  work.tail = work.files;
  return work.files != nullptr;
}

void appended(package_work& work, file_node* node) {
  node->log_end = work.log.size();
  work.tail = node;
}

// Where a listed file lies: where the diversions put it (a file that another package diverts
// lies at the diverted path; digesting the listed path would digest the diverting package's
// file, or nothing). Resolved once, for its digest and its request alike.
void resolve_where_it_lies(gathering& g, file_node& node) {
  if (g.work.diversions_at == no_need) {
    g.work.diversions_at = g.work.log.size();
  }
  node.read_path = diversion_table_lookup(g.shared.diversions.table(), g.work.name, node.path);
  node.request_path = node.read_path;
}

// The manifest being scanned: its gathering and, for a verify, where its first empty line begins
// (none: it has none), which ends what a report reads of it.
struct manifest_scan {
  gathering& g;
  const char* empty_line;
};

void keep_owned_path(void* context, const char* path) {
  static_cast<owned_paths*>(context)->paths.push_back(filed_path(path));
}

// Whether a manifest's entry names a file of the package's own: a plain path that its file list
// holds, or one of its maintainer scripts. A hash service must not take one package's word for
// another's file.
bool is_owned(const gathering& g, std::string_view path) {
  return is_plain_path(path) &&
         (g.owned->holds(path) || own_script_named(path, g.work.name) != nullptr);
}

bool take_manifest_file(void* context, const char* path, const char* current_digest) {
  auto& scan = *static_cast<manifest_scan*>(context);
  gathering& g = scan.g;
  // An "R" entry before any accepted "H" entry has no declared digest: it is never reported.
  const char* const digest = digest_is_set(current_digest) ? current_digest : nullptr;
  // Past the empty line, what has a declared digest is named as not verified.
  const bool unverified = scan.empty_line != nullptr && path > scan.empty_line && digest != nullptr;
  const bool owned = unverified || is_owned(g, path);
  const bool verified = g.run.verify && digest != nullptr && !unverified && owned;
  bool no_memory = false;
  file_node* node = owned ? append_declared_script(g.work.pool, g.work.tail, g.where, g.work.name,
                                                   path, digest, verified, &no_memory)
                          : nullptr;
  const bool script = node != nullptr;
  if (!script && !no_memory) {
    node = append_declared(g.work.pool, g.work.tail, path, owned ? digest : nullptr, verified);
  }
  if (node == nullptr) {
    if (digest != nullptr) {
      say_formatted(g.messages, "Left out /%s: out of memory\n", path);
      ++g.work.left_out;
    }
    return false;
  }
  if (unverified) {
    node->origin = entry_origin::passed_over;
  } else if (!owned) {
    node->origin = entry_origin::passed_over;
    node->reason = file_reason::not_owned;
  } else if (verified && !script) {
    // The file as it lies now, as a listed file is read.
    resolve_where_it_lies(g, *node);
    node->in_root = g.where.root[0] != '\0';
  }
  g.work.to_digest += verified ? 1 : 0;
  appended(g.work, node);
  return false;
}

// Where the first empty line of text begins, as the manifest scanner finds it; none without one
// before the text's end.
const char* first_empty_line(const char* text) {
  if (text[0] == '\n') {
    return text;
  }
  const char* const found = std::strstr(text, "\n\n");
  return found != nullptr ? found + 1 : nullptr;
}

// The manifest: loaded when it decides the report (it was loaded and a list could be begun);
// lost when it is there and a failure dropped it, which nothing else stands in for (the files'
// own digests are not the ones it declares).
source_load gather_manifest(gathering& g, bool quiet) {
  heap_text text;
  const source_load load =
      load_info_file(g, info_file_name(package_source::manifest), text, g.run.verify);
  if (load != source_load::loaded) {
    if (!quiet && load == source_load::absent) {
      say(g.messages, "No digsigsums file\n");
    }
    return load;
  }
  if (!begin_list(g.work)) {
    text.reset();
    say(g.messages, "Cannot create list\n");
    left_out_info_file(g, info_file_name(package_source::manifest), "out of memory");
    return source_load::lost;
  }
  owned_paths owned;
  if (load_info_file(g, info_file_name(package_source::file_list), owned.text, false) ==
      source_load::loaded) {
    scan_listed_paths(owned.text.get(), layout_of(package_source::file_list), keep_owned_path,
                      &owned);
    // dpkg-deb writes an archive's members nearly in order: often there is nothing to sort.
    if (!std::is_sorted(owned.paths.begin(), owned.paths.end())) {
      std::sort(owned.paths.begin(), owned.paths.end());
    }
  }
  g.owned = &owned;
  char digest[current_digest_size];
  mark_no_digest_yet(digest);
  // A report reads up to the first empty line; a verify reads on, to name what lies past it.
  manifest_scan scan{g, g.run.verify ? first_empty_line(text.get()) : nullptr};
  scan_manifest(text.get(), digest, !g.run.verify, take_manifest_file, &scan, g.messages);
  g.owned = nullptr;
  g.work.from_manifest = true;
  return source_load::loaded;
}

// A listed file or a conffile, digested where it lies; none after its message when memory runs
// out.
file_node* take_path(gathering& g, std::string_view path) {
  file_node* const node = append_listed(g.work.pool, g.work.tail, path, g.where.root[0] != '\0');
  if (node == nullptr) {
    say_formatted(g.messages, "Left out %.*s: out of memory\n", static_cast<int>(path.size()),
                  path.data());
    ++g.work.left_out;
    return nullptr;
  }
  resolve_where_it_lies(g, *node);
  appended(g.work, node);
  return node;
}

void take_listed_file(void* context, const char* path) {
  auto& g = *static_cast<gathering*>(context);
  if (take_path(g, path) != nullptr) {
    ++g.work.to_digest;
  }
}

void take_conffile(void* context, const conffile& entry) {
  auto& g = *static_cast<gathering*>(context);
  if (entry.hash.empty()) {
    // dpkg refuses the whole status file for it; the line alone is lost here, and said.
    say_formatted(g.messages, "Left out %.*s: a Conffiles line of %s without a hash\n",
                  static_cast<int>(entry.path.size()), entry.path.data(), g.work.name);
    ++g.work.left_out;
    return;
  }
  file_node* const node = take_path(g, entry.path);
  if (node == nullptr) {
    return;
  }
  // A conffile that is no longer the package's is not reported.
  const conffile_standing standing = standing_of(entry);
  if (standing != conffile_standing::current) {
    node->origin = entry_origin::passed_over;
    node->reason = standing == conffile_standing::obsolete
                       ? file_reason::obsolete_conffile
                       : file_reason::conffile_removed_on_upgrade;
    return;
  }
  ++g.work.to_digest;
}

// The conffiles that dpkg leaves out of a package's md5sums list, from the status database.
void gather_conffiles(gathering& g) {
  const char* const conffiles =
      g.work.conffiles != nullptr ? g.work.conffiles : g.shared.status.conffiles_of(g.work.name);
  if (conffiles == nullptr) {
    say_formatted(g.messages, "Left out the conffiles of %s: %s/status cannot be read\n",
                  g.work.name, g.where.admin_dir);
    ++g.work.left_out;
    return;
  }
  scan_conffiles(conffiles, take_conffile, &g);
}

void gather_maintainer_scripts(gathering& g) {
  for (const maintainer_script script : installed_script_order) {
    const char* const name = script_name(script);
    if (listed_absent(g.shared, g.work.name, name)) {
      continue;  // as a script that is not there is passed over, unsaid
    }
    file_node* const node =
        append_installed_script(g.work.pool, g.work.tail, g.where, g.work.name, name);
    if (node == nullptr) {
      left_out_info_file(g, name, "out of memory");
      continue;
    }
    appended(g.work, node);
    ++g.work.to_digest;
  }
}

// The md5sums list or the file list: each listed file, then the installed maintainer scripts.
bool gather_listed_files(gathering& g, package_source source) {
  heap_text text;
  const char* const what = info_file_name(source);
  if (load_info_file(g, what, text, false) != source_load::loaded) {
    return false;
  }
  if (!begin_list(g.work)) {
    left_out_info_file(g, what, "out of memory");
    return false;
  }
  scan_listed_paths(text.get(), layout_of(source), take_listed_file, &g);
  text.reset();
  if (leaves_out_conffiles(source)) {
    gather_conffiles(g);
  }
  gather_maintainer_scripts(g);
  return true;
}

// ---- A verify of a package without a manifest, as dpkg --verify does it.

// What a package declares of a path: the MD5 of its md5sums list or Conffiles field, and whether
// it is a conffile (one removed on upgrade is no file of the package's).
struct declared_path {
  std::string_view md5;
  bool conffile = false;
  bool removed_on_upgrade = false;
};

struct declarations {
  gathering& g;
  std::map<std::string_view, declared_path, std::less<>> paths;  // by the path as dpkg files it
  std::vector<std::string_view> order;  // the paths as declared, for a package without a list
  bool any = false;
};

void take_md5sums_line(void* context, const char* path) {
  auto& declared = *static_cast<declarations*>(context);
  const std::string_view filed = dpkg_path_tail(path);
  // The line is "MD5  PATH": its MD5 lies before the path, in the same line.
  declared.paths[filed].md5 = std::string_view(path - md5sums_path_index, 32);
  declared.order.push_back(filed);
  declared.any = true;
}

void take_declared_conffile(void* context, const conffile& entry) {
  auto& declared = *static_cast<declarations*>(context);
  if (entry.hash.empty()) {
    return;  // said by no verify: dpkg refuses the status file for it
  }
  const std::string_view filed = dpkg_path_tail(entry.path);
  declared_path& path = declared.paths[filed];
  const bool known = !path.md5.empty();
  if (!known) {
    path.md5 = entry.hash;  // as dpkg takes it: the Conffiles MD5 where md5sums has none
  }
  path.conffile = true;
  path.removed_on_upgrade = standing_of(entry) == conffile_standing::removed_on_upgrade;
  if (!known) {
    declared.order.push_back(filed);
  }
  declared.any = true;
}

// One path of the package's: looked for where the diversions put it, and held against its
// declared MD5 unless another package diverted it.
void take_verified_path(declarations& declared, std::string_view filed) {
  gathering& g = declared.g;
  if (filed.empty() || filed == ".") {
    return;  // the root itself
  }
  const auto found = declared.paths.find(filed);
  const declared_path* const what = found != declared.paths.end() ? &found->second : nullptr;
  if (what != nullptr && what->removed_on_upgrade) {
    return;
  }
  file_node* const node = take_path(g, filed);
  if (node == nullptr) {
    return;
  }
  node->conffile = what != nullptr && what->conffile;
  ++g.work.to_digest;
  const bool diverted = std::strcmp(node->read_path, node->path) != 0;
  char* const md5 = what != nullptr && !what->md5.empty() && !diverted && g.run.md5 != nullptr
                        ? static_cast<char*>(g.work.pool.take(what->md5.size() + 1))
                        : nullptr;
  if (md5 == nullptr) {
    node->origin = entry_origin::looked_for;
    return;
  }
  std::memcpy(md5, what->md5.data(), what->md5.size());
  md5[what->md5.size()] = '\0';
  node->digest = md5;
  node->origin = entry_origin::declared_md5;
}

void take_listed_path(void* context, const char* path) {
  auto& declared = *static_cast<declarations*>(context);
  take_verified_path(declared, filed_path(path));
}

// The package's paths from its file list (else from its md5sums list and conffiles), each with
// what its md5sums list and Conffiles field declare. False when it has neither list.
bool gather_declared(gathering& g) {
  heap_text md5sums;
  heap_text list;
  const bool has_md5sums = load_info_file(g, info_file_name(package_source::md5sums), md5sums,
                                          true) == source_load::loaded;
  const bool has_list = load_info_file(g, info_file_name(package_source::file_list), list, true) ==
                        source_load::loaded;
  if (!has_md5sums && !has_list) {
    return has_info_file(g, info_file_name(package_source::md5sums)) ||
           has_info_file(g, info_file_name(package_source::file_list));
  }
  if (!begin_list(g.work)) {
    left_out_info_file(g, info_file_name(package_source::file_list), "out of memory");
    return true;
  }
  declarations declared{g, {}, {}, false};
  if (has_md5sums) {
    scan_listed_paths(md5sums.get(), listed_layout::md5sums, take_md5sums_line, &declared);
  }
  const char* const conffiles =
      g.work.conffiles != nullptr ? g.work.conffiles : g.shared.status.conffiles_of(g.work.name);
  if (conffiles != nullptr) {
    scan_conffiles(conffiles, take_declared_conffile, &declared);
  }
  g.work.from_md5sums = declared.any;
  if (has_list) {
    scan_listed_paths(list.get(), listed_layout::file_list, take_listed_path, &declared);
  } else {
    for (const std::string_view path : declared.order) {
      take_verified_path(declared, path);
    }
  }
  return true;
}

// Where the manifest is absent: the first listed source that is there gives the files (a verify
// takes the file list with the MD5s that the md5sums list and the conffiles declare).
bool gather_listed_sources(gathering& g) {
  if (g.run.verify) {
    return gather_declared(g);
  }
  for (const package_source source : listed_sources) {
    if (gather_listed_files(g, source)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void gather_package(package_work& work, const package_run& run, run_shared& shared) {
  if (work.name == nullptr) {
    return;
  }
  const message_sink log{keep_in_log, &work};
  gathering g{run, run.where, work, shared, log};
  const source_load manifest = gather_manifest(g, run.quiet || run.verify);
  work.no_manifest = manifest == source_load::absent;
  const bool listed = manifest == source_load::loaded ||
                      (manifest == source_load::absent && gather_listed_sources(g));
  work.status = listed ? package_reported : package_no_source;
  // A package that is not installed is said to be so by the caller alone: its first message,
  // kept before any other source was looked at, goes (unless memory ran out to keep it, and it
  // was said at once).
  static constexpr char no_manifest_said[] = "No digsigsums file\n";
  constexpr std::size_t said_length = sizeof no_manifest_said - 1;
  if (!listed && run.quiet_when_not_installed && work.log.size() >= said_length &&
      std::memcmp(work.log.data(), no_manifest_said, said_length) == 0) {
    work.log.drop_front(said_length);
  }
}

bool list_info_files(const dpkg_location& where, const run_shared& shared, info_listing& listing) {
  const heap_text path = admin_file_path(where.admin_dir, "info");
  file_place place{};
  if (!path || !place_of_admin_file(where, shared.root_fd, path.get(), place)) {
    return false;
  }
  const file_descriptor dir(open_directory(place.root_fd, place.path));
  return dir && list_info_directory(dir.get(), listing) == listing_done;
}

}  // namespace kelvo::pipeline
