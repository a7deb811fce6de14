// SPDX-License-Identifier: GPL-2.0-or-later
#include "pkgdb/diversions.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pkgdb/admin_dir.h"
#include "pkgdb/whole_file.h"

namespace kelvo {
namespace {

constexpr std::int32_t invalid_diversions = -1;
constexpr std::size_t lines_per_diversion = 3;

// The records follow the table's fields in the same block, so the fields must end where a
// record may begin.
static_assert(sizeof(diversion_table) % alignof(diversion) == 0);

// The number of diversions, or invalid_diversions when the newlines do not make whole groups
// (or more groups than the count can hold).
std::int32_t count_diversions(const char* text) {
  std::size_t newlines = 0;
  for (const char* at = std::strchr(text, '\n'); at != nullptr; at = std::strchr(at + 1, '\n')) {
    ++newlines;
  }
  if (newlines % lines_per_diversion != 0 || newlines / lines_per_diversion > INT32_MAX) {
    return invalid_diversions;
  }
  return static_cast<std::int32_t>(newlines / lines_per_diversion);
}

// The table's fields followed at once by count records, or none.
diversion_table* allocate_table(std::int32_t count) {
  const auto records = static_cast<std::size_t>(count);
  if (records > (SIZE_MAX - sizeof(diversion_table)) / sizeof(diversion)) {
    return nullptr;
  }
  void* block = allocate_block(sizeof(diversion_table) + records * sizeof(diversion));
  if (block == nullptr) {
    return nullptr;
  }
  auto* table = static_cast<diversion_table*>(block);
  table->records =
      reinterpret_cast<diversion*>(static_cast<unsigned char*>(block) + sizeof(diversion_table));
  table->count = count;
  table->text = nullptr;
  return table;
}

// Ends the line at from with a terminator and returns the start of the next one. Counting has
// made sure the newline exists.
char* end_line(char* from) {
  char* newline = std::strchr(from, '\n');
  *newline = '\0';
  return newline + 1;
}

void fill_records(diversion_table* table) {
  char* at = table->text;
  for (std::int32_t index = 0; index < table->count; ++index) {
    diversion& record = table->records[index];
    record.from_path = at;
    at = end_line(at);
    record.to_path = at;
    at = end_line(at);
    record.diverting_package = at;
    at = end_line(at);
  }
}

}  // namespace

diversion_table* diversion_table_from_text(heap_text text, const message_sink& messages) {
  const std::int32_t count = count_diversions(text.get());
  if (count == invalid_diversions) {
    say(messages, "Invalid diversions file\n");
    return nullptr;
  }
  if (count == 0) {
    return nullptr;
  }
  diversion_table* table = allocate_table(count);
  if (table == nullptr) {
    return nullptr;  // the report goes on without diversions
  }
  table->text = text.release();
  fill_records(table);
  return table;
}

diversion_table* diversion_table_load_from(const char* admin_dir, const message_sink& messages) {
  return diversion_table_load_in(dpkg_location{admin_dir, ""}, -1, messages);
}

diversion_table* diversion_table_load_in(const dpkg_location& where, int root_fd,
                                         const message_sink& messages) {
  heap_text text;
  if (read_admin_file(where, root_fd, "diversions", text) < 0) {
    say(messages, "No diversions file\n");
    return nullptr;
  }
  return diversion_table_from_text(std::move(text), messages);
}

const char* diversion_table_lookup(const diversion_table* table, const char* package,
                                   const char* path) {
  if (table == nullptr || package == nullptr || path == nullptr) {
    return path;
  }
  // The package's name without ":ARCH", as dpkg keeps a diversion's holder.
  const std::size_t name_length = std::strcspn(package, ":");
  for (std::int32_t index = 0; index < table->count; ++index) {
    const diversion& record = table->records[index];
    const bool held_by_package =
        std::strncmp(record.diverting_package, package, name_length) == 0 &&
        record.diverting_package[name_length] == '\0';
    if (std::strcmp(record.from_path, path) == 0 && !held_by_package) {
      return record.to_path;
    }
  }
  return path;
}

void diversion_table_free(diversion_table* table) {
  if (table == nullptr) {
    return;
  }
  release_block(table->text);
  release_block(table);
}

}  // namespace kelvo
