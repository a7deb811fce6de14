// The package file report: every file of an installed package, with its digest, under the name
// that dpkg's diversions give it.
#pragma once

namespace kelvo {

struct file_entry {
  char* path;    // owned; absolute path before any diversion; none in the head
  char* digest;  // owned; none in the head
  file_entry* next;
};

// A head node with every field none; none when memory is exhausted.
file_entry* file_entry_new();
// Links a new node holding copies of path and digest behind tail and returns it; returns none
// and leaves the list as it was when memory runs out.
file_entry* file_entry_append(file_entry* tail, const char* path, const char* digest);
// Releases every node from head on, iteratively; none is allowed.
void file_entry_free_list(file_entry* head);

// Hashes the script named by path_format with package in place of "%s" and appends it when it
// has a digest. Returns the new tail, or tail when nothing was appended.
file_entry* add_script_entry(file_entry* tail, const char* package, const char* path_format);
// The installed preinst, postinst, prerm and postrm, in that order.
file_entry* add_maintainer_scripts(file_entry* tail, const char* package);

// 0, or -1 without a channel, or -2 when no source could be read.
int report_package_files(const char* package);

}  // namespace kelvo
