// SPDX-License-Identifier: GPL-2.0-or-later
// dpkg's status database, ADMIN_DIR/status: paragraphs of "Field: value" lines, read in place,
// and the packages that have files on the machine, named and ordered as dpkg-query lists them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkgdb/admin_dir.h"
#include "pkgdb/whole_file.h"

namespace kelvo {

// The architecture this build runs on, as dpkg names it (amd64, i386, arm64, ...): the one whose
// packages dpkg-query shows without ":ARCH".
#ifndef KELVO_NATIVE_ARCH
#error "KELVO_NATIVE_ARCH must name the target's dpkg architecture"
#endif
inline constexpr char native_architecture[] = KELVO_NATIVE_ARCH;

// The fields of one paragraph that say which package it is and what state it is in. Each view
// lies inside the scanned text: the value with its continuation lines, trimmed of white space at
// both ends; empty when the paragraph lacks the field.
struct status_paragraph {
  std::string_view package;
  std::string_view architecture;
  std::string_view multi_arch;
  std::string_view status;
  std::string_view conffiles;
};

using status_action = void (*)(void* context, const status_paragraph& paragraph);

// Calls on_paragraph for every paragraph that has a Package field, in the order of the text.
// As dpkg reads it: paragraphs are separated by empty lines; a line that begins with a space or
// a tab continues the field before it; field names are matched without regard to case; a
// carriage return before a newline is white space. Where dpkg refuses a text, this reading goes
// on: a line that is no field is passed over, the first of two equal fields counts, a last line
// without a newline is read like the others. A NUL byte ends the value it stands in, as for
// dpkg, and the reading goes on with the next line.
void scan_status(std::string_view text, status_action on_paragraph, void* context);

// One line of a Conffiles field, " PATH HASH [obsolete] [remove-on-upgrade]": views into it.
struct conffile {
  std::string_view path;   // as the line gives it (dpkg puts a "/" before a relative one); may
                           // hold spaces
  std::string_view hash;   // the MD5 dpkg keeps ("newconffile" before the first configuration);
                           // empty for a line without one, which dpkg refuses
  bool obsolete;           // the package no longer ships it
  bool remove_on_upgrade;  // dpkg removes it at the next upgrade
};

using conffile_action = void (*)(void* context, const conffile& entry);

// Calls on_conffile for each line of a Conffiles value that names a path, in order. As dpkg
// reads a line: from its end, the flags, then the hash; the path is the rest, spaces and all.
// A line of one word (after the flags) has no hash: dpkg-query refuses the whole status file
// for it ("malformed line"); it is given with that word as its path and an empty hash, for the
// caller to say.
void scan_conffiles(std::string_view value, conffile_action on_conffile, void* context);

// True when the third word of a Status value is a state in which the package's files are on the
// machine: unpacked, half-configured, triggers-awaited, triggers-pending or installed.
bool status_has_files(std::string_view status);

// One package that has files on the machine.
struct installed_package {
  std::string name;          // lower case, as dpkg keeps it
  std::string architecture;  // as its paragraph gives it; may be empty
  std::string shown;         // as dpkg-query's ${binary:Package}: name[:architecture]
  std::string info_name;     // the name of its files in ADMIN_DIR/info
  std::string conffiles;     // its Conffiles field (see scan_conffiles); empty when none
};

// The packages of a status text that have files on the machine, in dpkg-query's order: by name,
// then the one shown without an architecture first, then by architecture. The architecture is
// shown for a "Multi-Arch: same" package and for one of an architecture other than native_arch,
// never for "all" or none; the info files carry it for a "Multi-Arch: same" package alone. A
// name and architecture given by two paragraphs count once, as the later one says.
std::vector<installed_package> installed_packages_from_text(std::string_view text,
                                                            std::string_view native_arch);

// The same from ADMIN_DIR/status for this build's architecture. read_complete, or what
// read_whole_file_at gives when the file cannot be read (packages is then empty).
read_status read_installed_packages(const char* admin_dir,
                                    std::vector<installed_package>& packages);
// The same from where's status file, read inside the root root_fd when the admin directory lies
// in it (pkgdb/whole_file.h's read_admin_file).
read_status read_installed_packages_in(const dpkg_location& where, int root_fd,
                                       std::vector<installed_package>& packages);

}  // namespace kelvo
