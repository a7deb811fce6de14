// The hook's job: report the reference digest of each new maintainer script of the package that
// dpkg is unpacking into ADMIN_DIR/tmp.ci (DPKG_ADMINDIR, else /var/lib/dpkg).
#pragma once

namespace kelvo {

// -1 when the channel cannot be had (nothing read or sent); -2 when DPKG_ADMINDIR names no
// directory ("DPKG_ADMINDIR %s is not a directory\n", nothing read or sent); 0 otherwise.
// Each request names the script by the path read, ADMIN_DIR/tmp.ci/SCRIPT.
int report_maintainer_scripts(const char* package);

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
