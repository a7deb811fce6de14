// SPDX-License-Identifier: GPL-2.0-or-later
#include "pkgdb/original_interface.h"

#include "base/message.h"
#include "base/path.h"
#include "pkgdb/admin_dir.h"

namespace kelvo {

std::int32_t read_whole_file(const char* argument, const char* path_format, heap_text& contents) {
  contents.reset();
  return read_whole_file_releasing(path_from_format(path_format, argument), contents);
}

bool scan_manifest(char* manifest, char* current_digest, bool stop_at_empty_line,
                   manifest_action on_file, void* context) {
  return scan_manifest(manifest, current_digest, stop_at_empty_line, on_file, context,
                       standard_error());
}

diversion_table* diversion_table_load() {
  chosen_location chosen;
  if (choose_dpkg_location(nullptr, nullptr, chosen) != location_status::chosen) {
    say(standard_error(), "No diversions file\n");
    return nullptr;
  }
  return diversion_table_load_from(chosen.where.admin_dir, standard_error());
}

}  // namespace kelvo
