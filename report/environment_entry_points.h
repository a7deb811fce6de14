// SPDX-License-Identifier: GPL-2.0-or-later
// The report's entry points that take their settings from the environment (the channel of
// KELVO_HASH_FDS with KELVO_HASH_TIMEOUT, the database of DPKG_ADMINDIR and DPKG_ROOT) or write
// their messages to standard error, each on top of the core function that is given them: the
// channel, the report of the unpacked maintainer scripts, the package file report with its list of
// file_entry nodes, the lookup of one unpacked script's digest and the report of one executable
// file. The hook, a program, reads its own environment and calls the core.
#pragma once

#include <sys/types.h>

#include <memory>

#include "pkgdb/admin_dir.h"
#include "report/channel.h"
#include "report/executable_report.h"
#include "report/package_report.h"
#include "report/script_report.h"

namespace kelvo {

// read_hash_fds with this process's KELVO_HASH_FDS, its messages on standard error.
hash_fds_status get_hash_fds(std::int32_t& read_fd, std::int32_t& write_fd);

// send_hash_request with its messages on standard error.
request_status send_hash_request(const char* package, const char* path, const char* digest,
                                 bool flag, std::int32_t read_fd, std::int32_t write_fd);

// report_unpacked_scripts with this process's environment: KELVO_HASH_FDS, DPKG_ROOT and
// DPKG_ADMINDIR.
script_report_status report_maintainer_scripts(const char* package, script_observer observe,
                                               void* context, const message_sink& messages);

// One node of a list of a package's files. The head carries no file. Each node is one block from
// the allocation seam, its strings inside it, released by file_entry_free_list.
struct file_entry {
  char* path;        // absolute path; none in the head
  char* digest;      // its hex digest; none in the head
  file_entry* next;  // none in the last node
};

// A head node with every field none; none when memory is exhausted.
file_entry* file_entry_new();
// Links a new node holding copies of path and digest behind tail and returns it; returns none
// and leaves the list as it was when memory runs out (the file is then left out).
file_entry* file_entry_append(file_entry* tail, const char* path, const char* digest);
// Releases every node from head on, iteratively, so that no length of list can exhaust the
// stack; none is allowed.
void file_entry_free_list(file_entry* head);

struct file_entry_list_delete {
  void operator()(file_entry* head) const noexcept { file_entry_free_list(head); }
};
// A whole list, owned through its head.
using file_entry_list = std::unique_ptr<file_entry, file_entry_list_delete>;

// Sends one "F" request per file of package, from the first source that gives a list. A file
// that another package diverts is named by the path it was diverted to; a file from the md5sums
// or file list is also digested there, so that the digest is that of the file the request names.
// A file or source that a failure drops (no memory, a list that exists but cannot be loaded or
// cannot be opened for want of descriptors or memory or for a device's failure, a file that
// cannot be read, a request that fails) is named in a message, "Left out WHAT: WHY\n". A manifest
// that is left out so ends the package's report: the md5sums and file lists give the files' own
// digests, not the ones the manifest declares, and do not stand in for it. One that cannot be
// opened otherwise (no permission, not a regular file) counts as no manifest.
// The database is that of the environment (DPKG_ADMINDIR, else ROOT/var/lib/dpkg with
// DPKG_ROOT, else /var/lib/dpkg), listed files read under DPKG_ROOT.
package_report_status report_package_files(const char* package);
// The same for the database at where.admin_dir: listed files (and diverted paths) are read inside
// where.root, so that an absolute symbolic link in an image leads to a file of the image, and
// every request names a path as the installed system sees it.
package_report_status report_package_files_at(const dpkg_location& where, const char* package);

// Finds the reference digest of one script into digest (41 bytes). The admin directory is that
// of the environment.
script_lookup_status lookup_script_digest(const char* package, const char* script, char* digest);
// The same in ADMIN_DIR/tmp.ci. The manifest still names the script by its installed path,
// var/lib/dpkg/info/PACKAGE.SCRIPT, whatever the admin directory.
script_lookup_status lookup_script_digest_in(const char* admin_dir, const char* package,
                                             const char* script, char* digest);

// Reports one file of a package when any of its execute bits is set, with the channel of
// KELVO_HASH_FDS; path is opened as it is.
executable_report_status report_executable_file(const char* package, const char* path, mode_t mode);

}  // namespace kelvo
