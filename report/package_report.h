// The package file report: every file of an installed package, with its digest, under the name
// that dpkg's diversions give it.
#pragma once

#include <memory>

#include "pkgdb/admin_dir.h"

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
// 0, or -1 without a channel, or -2 when no source could be read.
// The database is that of the admin directory of the environment (DPKG_ADMINDIR, else
// /var/lib/dpkg), describing the running system.
int report_package_files(const char* package);
// The same for the database at where.admin_dir: listed files (and diverted paths) are read under
// where.root, and every request names a path as the installed system sees it.
int report_package_files_at(const dpkg_location& where, const char* package);

}  // namespace kelvo
