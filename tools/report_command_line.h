// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-report's command line: its options (before or after the command; not after file's
// operands), its command and the command's operands, and --help and --version.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::report_tool {

inline constexpr unsigned most_jobs = 1024;

struct command_line {
  const char* admindir = nullptr;
  const char* root = nullptr;
  unsigned jobs = 0;
  bool dry_run = false;
  bool verbose = false;
  bool quiet = false;
  bool check = false;                 // the verify command
  bool dpkg_format = false;           // verify's --format=dpkg
  std::string_view command;           // package, all or file (verify: package or all, and check)
  std::vector<std::string> operands;  // the command's
};

// The exit status of a wrong usage, after its message (what, and where to read more).
int wrong_usage(const std::string& what);

// Takes argv into line: keep_going, or the exit status of --help, --version or a wrong usage.
constexpr int keep_going = -1;
int read_command_line(int argc, char** argv, command_line& line);

// Octal digits only, within the range of mode_t.
bool parse_mode(const char* text, mode_t& mode);

}  // namespace kelvo::report_tool
