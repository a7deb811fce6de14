// SPDX-License-Identifier: GPL-2.0-or-later
// Watches a directory for files being opened (by this process or any other), so that a test
// can show that an operation opened nothing there.
#pragma once

#include <string>

namespace kelvo::test {

class open_watch {
 public:
  explicit open_watch(const std::string& directory);
  ~open_watch();
  open_watch(const open_watch&) = delete;
  open_watch& operator=(const open_watch&) = delete;

  bool watching() const { return watch_ >= 0; }
  // Names of the entries opened since the watch began (or since the last call), one per line.
  std::string opened();

 private:
  int fd_ = -1;
  int watch_ = -1;
};

}  // namespace kelvo::test
