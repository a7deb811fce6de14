// SPDX-License-Identifier: GPL-2.0-or-later
// Feeds arbitrary diversions texts to the in-memory half of the diversion table's loader, checks
// the table against the text, and looks up every recorded path for every recorded package.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/ownership.h"
#include "pkgdb/diversions.h"

namespace {

// Counting stops at the first zero byte, so newlines after one embedded in the input are left out:
// "a\nb\0c\n" counts as 1.
std::size_t count_newlines(const char* text) {
  std::size_t newlines = 0;
  for (const char* at = std::strchr(text, '\n'); at != nullptr; at = std::strchr(at + 1, '\n')) {
    ++newlines;
  }
  return newlines;
}

void check_table(const kelvo::diversion_table& table, const char* text_end) {
  // text_end is one past the terminator, so a field may point at the terminator itself, as an
  // empty string.
  const auto inside = [&](const char* field) { return field >= table.text && field < text_end; };
  if (reinterpret_cast<const char*>(table.records) !=
      reinterpret_cast<const char*>(&table) + sizeof(kelvo::diversion_table)) {
    std::abort();
  }
  for (std::int32_t index = 0; index < table.count; ++index) {
    const kelvo::diversion& record = table.records[index];
    if (!inside(record.from_path) || !inside(record.to_path) || !inside(record.diverting_package)) {
      std::abort();
    }
  }
}

// The result must be path itself when no record diverts it away from package, else the to_path
// of the first record that does. A record's holder is a package's name alone: it holds the
// diversions of that name with any ":ARCH".
void check_lookup(const kelvo::diversion_table& table, const char* package, const char* path) {
  const char* reported = kelvo::diversion_table_lookup(&table, package, path);
  const std::string name(package, std::strcspn(package, ":"));
  for (std::int32_t index = 0; index < table.count; ++index) {
    const kelvo::diversion& record = table.records[index];
    if (std::strcmp(record.from_path, path) == 0 && name != record.diverting_package) {
      if (reported != record.to_path) {
        std::abort();
      }
      return;
    }
  }
  if (reported != path) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvo::heap_text text = kelvo::heap_alloc_text(size + 1);
  if (!text) {
    return 0;
  }
  std::memcpy(text.get(), data, size);
  text.get()[size] = '\0';
  const std::size_t newlines = count_newlines(text.get());
  const char* text_end = text.get() + size + 1;

  const kelvo::diversion_table_ptr table(
      kelvo::diversion_table_from_text(std::move(text), kelvo::standard_error()));
  if (!table) {
    return 0;
  }
  if (newlines % 3 != 0 || table->count < 1 ||
      static_cast<std::size_t>(table->count) != newlines / 3) {
    std::abort();
  }
  check_table(*table, text_end);

  const std::int32_t probes = table->count < 64 ? table->count : 64;
  for (std::int32_t of_path = 0; of_path < probes; ++of_path) {
    const kelvo::diversion& path_record = table->records[of_path];
    for (std::int32_t of_package = 0; of_package < probes; ++of_package) {
      const char* package = table->records[of_package].diverting_package;
      check_lookup(*table, package, path_record.from_path);
      check_lookup(*table, package, path_record.to_path);
    }
    check_lookup(*table, "", path_record.from_path);
  }
  if (kelvo::diversion_table_lookup(table.get(), nullptr, "/x") == nullptr ||
      kelvo::diversion_table_lookup(table.get(), "p", nullptr) != nullptr) {
    std::abort();
  }
  return 0;
}
