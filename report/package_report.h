// SPDX-License-Identifier: GPL-2.0-or-later
// The package file report: every file of an installed package, with its digest, under the name
// that dpkg's diversions give it.
#pragma once

#include <memory>

#include "pkgdb/admin_dir.h"
#include "pkgdb/diversions.h"
#include "pkgdb/message_sink.h"

namespace kelvo {

struct file_entry {
  char* path;    // owned; absolute path before any diversion; none in the head
  char* digest;  // owned; none in the head
  file_entry* next;
};

// A head node with every field none; none when memory is exhausted.
file_entry* file_entry_new();
// Links a new node holding copies of path and digest behind tail and returns it; returns none
// and leaves the list as it was when memory runs out (the file is then left out).
file_entry* file_entry_append(file_entry* tail, const char* path, const char* digest);
// Releases every node from head on (through release_block), iteratively, so that no length of list
// can exhaust the stack; none is allowed.
void file_entry_free_list(file_entry* head);

struct file_entry_list_delete {
  void operator()(file_entry* head) const noexcept { file_entry_free_list(head); }
};
// A whole list, owned through its head.
using file_entry_list = std::unique_ptr<file_entry, file_entry_list_delete>;

// Hashes the script named by path_format with package in place of "%s" and appends it when it
// has a digest. Returns the new tail, or tail when nothing was appended.
file_entry* add_script_entry(file_entry* tail, const char* package, const char* path_format);
// The installed preinst, postinst, prerm and postrm of ADMIN_DIR/info, in that order, each
// named as the installed system sees it (without the root in front).
file_entry* add_maintainer_scripts_at(file_entry* tail, const dpkg_location& where,
                                      const char* package);
// The same with the admin directory of the environment (DPKG_ADMINDIR, else /var/lib/dpkg).
file_entry* add_maintainer_scripts(file_entry* tail, const char* package);

// Sends one "F" request per file of package, from the first source that gives a list: its
// installed digsigsums manifest (declared digests), else its md5sums list, else its file list
// (each followed by the installed maintainer scripts). A file that another package diverts is
// named by the path it was diverted to; a file from the md5sums or file list is also hashed
// there, so that the digest is that of the file the request names.
// A file or source that a failure drops (no memory for a copy, a list that exists but cannot be
// loaded, a file that cannot be read) is named in a message, "Left out WHAT: WHY\n".
// 0, or -1 without a channel, or -2 when no source could be read.
// The database is that of the admin directory of the environment (DPKG_ADMINDIR, else
// /var/lib/dpkg), describing the running system.
int report_package_files(const char* package);
// The same for the database at where.admin_dir: listed files (and diverted paths) are read under
// where.root, and every request names a path as the installed system sees it. The root is opened
// once and every listed file is resolved inside it, so that an absolute symbolic link in an image
// leads to a file of the image, not of the running system.
int report_package_files_at(const dpkg_location& where, const char* package);

// ---- The report in pieces: how the report of many packages gathers one package's files as
// report_package_files does, hashes them elsewhere, and sends their requests later.

// What a package's sources give, in the order of its requests. Each callback returns false when
// it could not keep what it was given (no memory); the gathering then says it was left out.
struct package_file_visitor {
  // A source has been loaded and is used (the list head of report_package_files).
  bool (*begin)(void* context);
  // A manifest entry: "/" and its path, with its declared digest; digest is none for an "R"
  // entry before any accepted "H" entry, which has no digest and is never reported.
  bool (*declared)(void* context, const char* path, const char* digest);
  // A listed file or an installed script, to be hashed: name is the path its request names
  // (before diversions), read_path the file to read, inside the root when in_root (else as it is).
  bool (*to_hash)(void* context, const char* name, const char* read_path, bool in_root,
                  bool is_script);
  void* context;
};

// The diversion table of one report: read at most once, when a file first needs it.
struct report_diversions {
  diversion_table_ptr table;
  bool loaded = false;
};
const diversion_table* report_diversions_get(report_diversions& diversions, const char* admin_dir,
                                             const message_sink* messages);

struct gathered_package {
  int result;    // 0, or -2 when no source could be read
  int left_out;  // sources or files dropped by a failure, each named in a message
};

// The sources of report_package_files_at in its order, with its messages (to messages; none:
// standard error), each file handed to visitor. quiet leaves out "No digsigsums file\n". The
// diversions are read into diversions when a listed file needs them.
gathered_package gather_package_files(const dpkg_location& where, const char* package,
                                      const package_file_visitor& visitor,
                                      report_diversions& diversions, const message_sink* messages,
                                      bool quiet);

// "Left out WHAT: WHY\n", written without taking memory.
void write_left_out(const message_sink* messages, const char* what, const char* why);
// The same for ADMIN_DIR/info/PACKAGE.WHAT, which need not have been built.
void write_left_out_info_file(const message_sink* messages, const char* admin_dir,
                              const char* package, const char* what, const char* why);

// The descriptor of where.root for digest_file_quiet (O_PATH, close-on-exec), or -1 for the
// running system or a root that cannot be opened.
int open_root(const dpkg_location& where);

}  // namespace kelvo
