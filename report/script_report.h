// SPDX-License-Identifier: GPL-2.0-or-later
// The hook's job: report the reference digest of each new maintainer script of the package that
// dpkg is unpacking into ADMIN_DIR/tmp.ci.
#pragma once

#include <cstdint>

#include "base/message.h"
#include "digest/file_digest.h"
#include "pkgdb/admin_dir.h"
#include "report/channel.h"
#include "report/file_reason.h"

namespace kelvo {

enum script_lookup_status : int {
  script_digest_found = 0,
  script_no_memory = -1,            // for the script path
  script_not_in_package = -2,       // no manifest, and no such script (silent)
  script_without_digest = -3,       // no manifest, and the script has no digest
  script_manifest_unreadable = -4,  // the manifest opens but cannot be loaded (or no memory)
  script_not_in_manifest = -5,      // the manifest declares no digest for the script
};

enum script_report_status : int {
  scripts_reported = 0,  // whatever the lookups and requests gave
  scripts_no_channel = -1,
  scripts_no_admin_dir = -2,    // the admin directory from the environment is no directory
  scripts_request_failed = -3,  // report_extracted_scripts: a request failed, after its message
};

// How a script itself stands against the digest its manifest declares for it.
enum class script_check : std::uint8_t {
  not_checked,  // the digest was computed from the script, or there is none
  matches,
  differs,
  missing,    // the manifest declares a script that the package does not have
  no_digest,  // the script has no digest (check_verdict says why)
};

// What the report found for one script, for a caller that says so (the hook's debugging lines).
struct script_finding {
  const char* script;           // "preinst", "prerm", "postinst" or "postrm"
  script_lookup_status result;  // lookup_script_digest's
  bool from_manifest;           // found: the digest was declared in the manifest, not computed
  file_reason verdict;          // other results but not_in_package: why there is no digest
                                // (read_error for a manifest that opens but cannot be loaded)
  script_check check = script_check::not_checked;  // from_manifest, for an observer: the script
  digest_verdict check_verdict = digest_verdict::has_digest;  // no_digest: why
};

// Called once per script, after its lookup and before its request. Only for an observer is a
// script whose digest the manifest declares also digested itself, to say whether it matches.
using script_observer = void (*)(void* context, const script_finding& finding);

// What the hook's report takes from its environment, as the caller read it (each none when
// unset): KELVO_HASH_FDS, and DPKG_ROOT and DPKG_ADMINDIR.
struct script_report_environment {
  const char* hash_fds = nullptr;
  const char* hash_timeout = nullptr;  // KELVO_HASH_TIMEOUT (read_hash_timeout)
  dpkg_environment dpkg;
};

// Reports the four scripts in the hook's order, with the flag letter T. Each request names the
// script by the path read, ADMIN_DIR/tmp.ci/SCRIPT. The manifest is loaded once for the four
// lookups, each of which scans it as if it had loaded it itself: the same results and messages
// as four loads of the same bytes. The channel is environment.hash_fds's (read_hash_fds); the
// admin directory is DPKG_ADMINDIR's, else ROOT/var/lib/dpkg with DPKG_ROOT, else /var/lib/dpkg;
// one from the environment that names no directory is said ("DPKG_ADMINDIR %s is not a
// directory\n"), and nothing is read or sent. observe, when given, hears of each script.
// report_maintainer_scripts (report/environment_entry_points.h) reads this process's environment.
script_report_status report_unpacked_scripts(const script_report_environment& environment,
                                             const char* package, script_observer observe,
                                             void* context, const message_sink& messages);

// The same report for a package whose control files were extracted ahead of dpkg into
// EXTRACTED_DIR/tmp.ci: the scripts and manifest are read there, and each request names the
// script as the hook will, ADMIN_DIR/tmp.ci/SCRIPT, over fds. The first request that fails ends
// the report (scripts_request_failed): the channel is then as good as closed.
script_report_status report_extracted_scripts(const char* extracted_dir, const char* admin_dir,
                                              const char* package, const hash_fds& fds,
                                              const message_sink& messages);

// Finds the reference digest of one script of ADMIN_DIR/tmp.ci into digest (41 bytes), its
// messages to messages. The manifest still names the script by its installed path,
// var/lib/dpkg/info/PACKAGE.SCRIPT, whatever the admin directory.
script_lookup_status find_unpacked_script_digest(const char* admin_dir, const char* package,
                                                 const char* script, char* digest,
                                                 const message_sink& messages);

}  // namespace kelvo
