// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/environment_entry_points.h"

#include <cstdlib>
#include <cstring>

#include "base/descriptor_io.h"
#include "base/message.h"
#include "pkgdb/original_interface.h"
#include "report/channel.h"

namespace kelvo {
namespace {

// Binds the report's core functions to this process: settings come from its environment, and
// messages go to standard error unless the caller passes a sink. A package report first gets its
// channel descriptors, then runs report_packages over a list of one package. The callbacks below
// share one single_report through their context pointer, which is how the outcome gets out of that
// run. Separately, the list functions chain file_entry nodes, each holding its strings in its own
// block.
struct single_report {
  const message_sink* messages;
  package_report_status status = package_reported;
};

void say_request_failed(void* context, std::size_t /*package*/, const char* path) {
  // The channel's message does not say whose request it was.
  say_left_out(*static_cast<single_report*>(context)->messages, path, "the request failed");
}

// A plain assignment is enough for a run of one package; with several, just the last outcome would
// remain.
void keep_status(void* context, std::size_t /*package*/, const package_outcome& outcome) {
  static_cast<single_report*>(context)->status = outcome.status;
}

// Copies length bytes of text to at and a terminator; returns the copy and moves at past it.
char* put(char*& at, const char* text, std::size_t length) {
  char* const copy = at;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  // The extra 1 steps over the terminator: after a 2-byte path at offset 0, the digest starts at
  // offset 3.
  at += length + 1;
  return copy;
}

// strings is the room wanted behind the node for its text, 0 for a head. Just the node is
// initialised here; the text bytes stay unset until put fills them.
file_entry* new_entry(std::size_t strings) {
  void* const block = allocate_block(sizeof(file_entry) + strings);
  if (block == nullptr) {
    return nullptr;
  }
  auto* const node = static_cast<file_entry*>(block);
  *node = file_entry{};
  return node;
}

}  // namespace

file_entry* file_entry_new() { return new_entry(0); }

file_entry* file_entry_append(file_entry* tail, const char* path, const char* digest) {
  const std::size_t path_length = std::strlen(path);
  const std::size_t digest_length = std::strlen(digest);
  // Each + 1 is a terminator: a 6-byte path and a 40-digit digest take 7 + 41 = 48 bytes after the
  // node.
  file_entry* const node = new_entry(path_length + 1 + digest_length + 1);
  if (node == nullptr) {
    return nullptr;
  }
  char* at = reinterpret_cast<char*>(node + 1);
  node->path = put(at, path, path_length);
  node->digest = put(at, digest, digest_length);
  // Overwrites tail->next, so tail must be the last node; nodes behind any other would drop out of
  // the list and leak.
  tail->next = node;
  return node;
}

void file_entry_free_list(file_entry* head) {
  while (head != nullptr) {
    // Read before the release, since head's memory is gone after it.
    file_entry* const next = head->next;
    // Frees the strings too, as they lie in the same block; path and digest must not be released
    // separately.
    release_block(head);
    head = next;
  }
}

hash_fds_status get_hash_fds(std::int32_t& read_fd, std::int32_t& write_fd) {
  return read_hash_fds(std::getenv("KELVO_HASH_FDS"), read_fd, write_fd, standard_error());
}

request_status send_hash_request(const char* package, const char* path, const char* digest,
                                 bool flag, std::int32_t read_fd, std::int32_t write_fd) {
  return send_hash_request(package, path, digest, flag, read_fd, write_fd, standard_error());
}

script_report_status report_maintainer_scripts(const char* package, script_observer observe,
                                               void* context, const message_sink& messages) {
  script_report_environment environment;
  // getenv returns pointers into the environment, not copies, so it must not be changed before the
  // report has used them.
  environment.hash_fds = std::getenv("KELVO_HASH_FDS");
  environment.hash_timeout = std::getenv("KELVO_HASH_TIMEOUT");
  environment.dpkg = dpkg_environment_of_process();
  return report_unpacked_scripts(environment, package, observe, context, messages);
}

package_report_status report_package_files(const char* package) {
  chosen_location chosen;
  if (choose_dpkg_location(nullptr, nullptr, chosen) != location_status::chosen) {
    say(standard_error(), "Malloc failed\n");
    return package_no_source;
  }
  return report_package_files_at(chosen.where, package);
}

package_report_status report_package_files_at(const dpkg_location& where, const char* package) {
  hash_fds fds{};
  // Settled before the package's files are looked at: without a usable channel nothing is digested
  // or sent, and read_hash_fds has already given the message.
  if (get_hash_fds(fds.read_fd, fds.write_fd) != hash_fds_read) {
    return package_no_channel;
  }
  fds.timeout_ms = read_hash_timeout(std::getenv("KELVO_HASH_TIMEOUT"), standard_error());
  single_report report{&standard_error()};
  // report is handed over by address and fds through channel_target, so both must stay in scope
  // until report_packages returns.
  const package_listener listener{nullptr, say_request_failed, nullptr, keep_status, &report};
  package_run run;
  run.where = where;
  const package_to_report one{package, nullptr};
  report_packages(&one, 1, run, channel_target(fds), listener, standard_error());
  return report.status;
}

script_lookup_status lookup_script_digest(const char* package, const char* script, char* digest) {
  chosen_location chosen;
  if (choose_dpkg_location(nullptr, nullptr, chosen) != location_status::chosen) {
    // Unlike report_package_files, this prints nothing; the status alone tells the caller.
    return script_no_memory;
  }
  return lookup_script_digest_in(chosen.where.admin_dir, package, script, digest);
}

script_lookup_status lookup_script_digest_in(const char* admin_dir, const char* package,
                                             const char* script, char* digest) {
  return find_unpacked_script_digest(admin_dir, package, script, digest, standard_error());
}

executable_report_status report_executable_file(const char* package, const char* path,
                                                mode_t mode) {
  // Tested before anything else: a file nobody can execute costs no environment lookup and no
  // read.
  if ((mode & any_execute_bit) == 0) {
    return executable_reported;
  }
  hash_fds fds{};
  if (get_hash_fds(fds.read_fd, fds.write_fd) != hash_fds_read) {
    return executable_no_channel;
  }
  fds.timeout_ms = read_hash_timeout(std::getenv("KELVO_HASH_TIMEOUT"), standard_error());
  // The root is empty, so DPKG_ROOT has no effect here. The null verdict means the caller learns
  // of a missing digest just as executable_no_digest.
  return report_executable_file_at(dpkg_location{default_admin_dir, ""}, package, path, mode,
                                   channel_target(fds), nullptr, standard_error());
}

}  // namespace kelvo
