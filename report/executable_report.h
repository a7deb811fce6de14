// Reports one file of a package when any of its execute bits is set.
#pragma once

#include <sys/types.h>

namespace kelvo {

// 0 (not executable, or reported); -1 no channel; -2 no digest; -3 the request failed.
int report_executable_file(const char* package, const char* path, mode_t mode);

}  // namespace kelvo
