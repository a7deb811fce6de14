// SPDX-License-Identifier: GPL-2.0-or-later
// Files that tests make: fixtures in scratch directories, and dpkg's database in a scratch admin
// directory. Nothing is ever written to this machine's /var/lib/dpkg: a path under it is refused
// unless it is the private tmpfs of the sandbox (tests/support/sandbox.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "tests/support/process.h"

namespace kelvo::test {

// Writes a file, creating its parent directories. Paths under /var/lib/dpkg are refused (the
// test fails) unless the sandbox is active.
void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
std::string read_file(const std::string& path);
// Creates a directory and its parents, refusing /var/lib/dpkg as write_file does.
void make_dirs(const std::string& path);

// A fresh directory under /tmp (mode 0700), removed with its contents at the end of the test.
// Where scratch directories and files go: $TMPDIR when it is set and not empty, else /tmp.
std::string scratch_parent();

class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
  bool owned_ = true;
};

// dpkg's database for one test: a scratch directory that DPKG_ADMINDIR names while the object
// lives, so that the hook, the reports and the diversions read it in place of /var/lib/dpkg,
// in this process and in the programs it runs.
class scratch_admin_dir {
 public:
  scratch_admin_dir();
  scratch_admin_dir(const scratch_admin_dir&) = delete;
  scratch_admin_dir& operator=(const scratch_admin_dir&) = delete;
  const std::string& path() const { return dir_.path(); }
  std::string operator/(std::string_view name) const { return dir_ / name; }

 private:
  scratch_dir dir_;
  scoped_env env_;
};

void remove_tree(const std::string& path);

// A descriptor of this process's memory put in place of its one open descriptor of path makes
// every later read of that file fail with EIO; the test fails when there is no such descriptor.
void make_reads_fail(const std::string& path);

}  // namespace kelvo::test
