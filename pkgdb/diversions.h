// SPDX-License-Identifier: GPL-2.0-or-later
// dpkg's diversions, loaded from ADMIN_DIR/diversions into one block of records that point
// into the loaded text.
#pragma once

#include <cstdint>
#include <memory>

#include "base/message.h"
#include "base/ownership.h"
#include "pkgdb/admin_dir.h"

namespace kelvo {

struct diversion {
  const char* from_path;
  const char* to_path;
  const char* diverting_package;
};

struct diversion_table {
  diversion* records;  // just past these fields, in the same block
  std::int32_t count;  // at least 1
  char* text;          // owned; every record's strings lie inside it
};

// A new table from ADMIN_DIR/diversions, or none when the file cannot be read ("No diversions
// file\n"), is invalid ("Invalid diversions file\n") or holds no diversion (silent), or its block
// cannot be had; the messages go to messages. (pkgdb/original_interface.h's
// diversion_table_load takes the admin directory from the environment.)
diversion_table* diversion_table_load_from(const char* admin_dir, const message_sink& messages);
// The same from where's diversions file, read inside the root root_fd when the admin directory
// lies in it (pkgdb/whole_file.h's read_admin_file).
diversion_table* diversion_table_load_in(const dpkg_location& where, int root_fd,
                                         const message_sink& messages);

// The in-memory half of diversion_table_load_from: counts and fills the records over an already
// loaded text, which it takes (the table owns it on success; it is released otherwise).
// Writes "Invalid diversions file\n" when the number of newlines before the text's first NUL
// is not a multiple of three; none, silently, when the text holds no diversion or the block
// cannot be had.
diversion_table* diversion_table_from_text(heap_text text, const message_sink& messages);

// The to_path of the first diversion of exactly path held by a package other than package,
// else path itself. As dpkg compares them, the holder is matched against package without its
// architecture ("foo" holds foo:amd64's diversions: dpkg records the name alone). A none table,
// package or path gives path.
const char* diversion_table_lookup(const diversion_table* table, const char* package,
                                   const char* path);

// Releases the text and the block; does nothing for none.
void diversion_table_free(diversion_table* table);

struct diversion_table_delete {
  void operator()(diversion_table* table) const noexcept { diversion_table_free(table); }
};
using diversion_table_ptr = std::unique_ptr<diversion_table, diversion_table_delete>;

}  // namespace kelvo
