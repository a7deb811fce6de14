#include "hook/hook.h"

#include <cstdlib>

#include "base/message.h"
#include "report/script_report.h"

namespace kelvo {

int run_hook() {
  if (std::getenv("DPKG_WRAPPER_DEBUG") != nullptr) {
    write_fixed_message("Kelvo preinst hook function\n");
  }
  const char* package = std::getenv("DPKG_PERPKG_PREINVOKE_PACKAGE");
  if (package == nullptr) {
    write_fixed_message("Package name is missing\n");
    return -1;
  }
  // What the report met never changes the exit status: dpkg must go on with the package.
  report_maintainer_scripts(package);
  return 0;
}

}  // namespace kelvo
