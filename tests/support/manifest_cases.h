// SPDX-License-Identifier: GPL-2.0-or-later
// One table of manifests, read by both reports that take a package's manifest: the package file
// report (ADMIN_DIR/info/foo.digsigsums) and the maintainer-script report's lookup
// (ADMIN_DIR/tmp.ci/digsigsums). Each case says what each of them makes of the same text.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "report/script_report.h"

namespace kelvo::test {

// A manifest line as the writer lays it out, naming the installed script of package.
std::string manifest_line(const std::string& digest, const std::string& script,
                          const std::string& package = "foo");

// The R entry of that installed script, without the end of its line.
std::string r_entry(const std::string& script, const std::string& package = "foo");

// Stands in a case's files for the info directory of the admin directory that the package report
// reads, which a case cannot know: the report names foo's installed scripts under it.
inline constexpr const char* info_dir_mark = "INFO/";

struct manifest_case {
  const char* name;
  std::string manifest;
  // The package report of foo, whose file list holds every path a case names: the files it
  // sends (path and digest, in order) and its messages.
  std::vector<std::pair<std::string, std::string>> files;
  std::string err;
  // The lookup of foo's preinst: its result and the digest it gives.
  script_lookup_status result;
  std::string digest;
};

void PrintTo(const manifest_case& c, std::ostream* out);

const std::vector<manifest_case>& manifest_cases();

}  // namespace kelvo::test
