// The hook's job: report the reference digest of each new maintainer script of the package that
// dpkg is unpacking into /var/lib/dpkg/tmp.ci.
#pragma once

namespace kelvo {

// -1 when the channel cannot be had (nothing read or sent); 0 otherwise.
int report_maintainer_scripts(const char* package);

// Finds the reference digest of one script into digest (41 bytes): 0 found; -1 no memory for
// the script path; -2 no manifest and no such script; -3 no manifest and the script has no
// digest; -4 the manifest opens but cannot be loaded, or no memory for the wanted path; -5 the
// manifest names no digest for the script.
int lookup_script_digest(const char* package, const char* script, char* digest);

}  // namespace kelvo
