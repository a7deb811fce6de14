// SPDX-License-Identifier: GPL-2.0-or-later
// The hook's job: report the reference digest of each new maintainer script of the package that
// dpkg is unpacking into ADMIN_DIR/tmp.ci (DPKG_ADMINDIR, else /var/lib/dpkg).
#pragma once

#include "digest/file_digest.h"

namespace kelvo {

// What the report found for one script, for a caller that says so (the hook's debugging lines).
struct script_finding {
  const char* script;      // "preinst", "prerm", "postinst" or "postrm"
  int result;              // lookup_script_digest's result
  bool from_manifest;      // result 0: the digest was declared in the manifest, not computed
  digest_verdict verdict;  // other results but -2: why there is no digest (read_error for a
                           // manifest that opens but cannot be loaded)
};

// Called once per script, after its lookup and before its request.
using script_observer = void (*)(void* context, const script_finding& finding);

// -1 when the channel cannot be had (nothing read or sent); -2 when DPKG_ADMINDIR names no
// directory ("DPKG_ADMINDIR %s is not a directory\n", nothing read or sent); 0 otherwise.
// Each request names the script by the path read, ADMIN_DIR/tmp.ci/SCRIPT. The manifest is
// loaded once for the four lookups, each of which scans it as if it had loaded it itself: the
// same results and messages as four loads of the same bytes. observe, when given, hears of each
// script.
int report_maintainer_scripts(const char* package, script_observer observe = nullptr,
                              void* context = nullptr);

// Finds the reference digest of one script into digest (41 bytes): 0 found; -1 no memory for
// the script path; -2 no manifest and no such script; -3 no manifest and the script has no
// digest; -4 the manifest opens but cannot be loaded, or no memory for the wanted path; -5 the
// manifest names no digest for the script. The admin directory is that of the environment.
int lookup_script_digest(const char* package, const char* script, char* digest);
// The same in ADMIN_DIR/tmp.ci. The manifest still names the script by its installed path,
// var/lib/dpkg/info/PACKAGE.SCRIPT, whatever the admin directory.
int lookup_script_digest_in(const char* admin_dir, const char* package, const char* script,
                            char* digest);

}  // namespace kelvo
