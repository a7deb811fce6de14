#include "pkgdb/diversions.h"

namespace kelvo {

diversion_table* diversion_table_load() { return nullptr; }
const char* diversion_table_lookup(const diversion_table*, const char*, const char* path) {
  return path;
}
void diversion_table_free(diversion_table*) {}

}  // namespace kelvo
