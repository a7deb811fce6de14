// SPDX-License-Identifier: GPL-2.0-or-later
// Where the benchmarks make their scratch directories: $TMPDIR when it is set and not empty,
// else /tmp.
#pragma once

#include <cstdlib>
#include <string>

namespace kelvo::bench {

inline std::string scratch_parent() {
  const char* const tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

}  // namespace kelvo::bench
