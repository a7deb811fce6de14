// SPDX-License-Identifier: GPL-2.0-or-later
#include "pkgdb/original_interface.h"

#include <cstdlib>

#include "base/message.h"
#include "base/path.h"
#include "pkgdb/admin_dir.h"

namespace kelvo {

namespace {

// Fills in, from the running process, what the core functions want from their caller: two
// environment variables, and standard error as the message sink. Two of the wrappers share a name
// with the core function they call, and the extra argument in the inner call is what selects the
// core overload instead of recursing.
const char* environment_value(const char* name) noexcept {
  const char* const value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

dpkg_environment dpkg_environment_of_process() noexcept {
  return {environment_value("DPKG_ROOT"), environment_value("DPKG_ADMINDIR")};
}

location_status choose_dpkg_location(const char* admindir_option, const char* root_option,
                                     chosen_location& chosen) noexcept {
  return choose_dpkg_location(admindir_option, root_option, dpkg_environment_of_process(), chosen);
}

std::int32_t read_whole_file(const char* argument, const char* path_format, heap_text& contents) {
  // Drops any earlier text first, so a failed load cannot leave it behind.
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
    // A location that cannot be chosen is reported in the same words as a file that cannot be
    // read.
    say(standard_error(), "No diversions file\n");
    return nullptr;
  }
  return diversion_table_load_from(chosen.where.admin_dir, standard_error());
}

}  // namespace kelvo
