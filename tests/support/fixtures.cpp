// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/fixtures.h"

#include "tests/support/process.h"

namespace kelvo::test {

// Takes a file's SHA-1 from the system's sha1sum, treating a nonzero status or fewer than 40
// characters as failure, and builds expected request lines.
std::string sha1sum_of(const std::string& path) {
  const run_result result = run_program({"/usr/bin/sha1sum", "--", path});
  if (result.status != 0 || result.out.size() < 40) {
    return "";
  }
  return result.out.substr(0, 40);
}

std::string request_line(const std::string& package, const std::string& path,
                         const std::string& digest, char flag) {
  // The length sent covers the joined name: a::/b counts as 5.
  const std::string name = package + "::" + path;
  return "hash: H 40 " + digest + " " + flag + " " + std::to_string(name.size()) + " " + name +
         "\n";
}

}  // namespace kelvo::test
