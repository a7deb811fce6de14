#include "report/script_report.h"

namespace kelvo {

int report_maintainer_scripts(const char*) { return -1; }
int lookup_script_digest(const char*, const char*, char*) { return -5; }

}  // namespace kelvo
