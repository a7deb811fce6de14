#include "report/executable_report.h"

namespace kelvo {

int report_executable_file(const char*, const char*, mode_t) { return -2; }

}  // namespace kelvo
