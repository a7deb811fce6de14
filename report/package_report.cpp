#include "report/package_report.h"

namespace kelvo {

file_entry* file_entry_new() { return nullptr; }
file_entry* file_entry_append(file_entry*, const char*, const char*) { return nullptr; }
void file_entry_free_list(file_entry*) {}
file_entry* add_script_entry(file_entry* tail, const char*, const char*) { return tail; }
file_entry* add_maintainer_scripts(file_entry* tail, const char*) { return tail; }
int report_package_files(const char*) { return -2; }

}  // namespace kelvo
