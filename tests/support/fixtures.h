// SPDX-License-Identifier: GPL-2.0-or-later
// Small helpers shared by the report tests: independent digests and request expectations.
#pragma once

#include <string>

namespace kelvo::test {

// SHA-1 of a file as sha1sum computes it (an independent implementation); empty on failure.
std::string sha1sum_of(const std::string& path);

// The request line the channel writes for one file.
std::string request_line(const std::string& package, const std::string& path,
                         const std::string& digest, char flag);

}  // namespace kelvo::test
