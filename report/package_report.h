// SPDX-License-Identifier: GPL-2.0-or-later
// The package file report: every file of an installed package, with its digest, under the name
// that dpkg's diversions give it. One pipeline does it, for one package or for many:
//
//   gather   the first source that gives a list, in order: the package's installed digsigsums
//            manifest (declared digests, taken as they stand, for the files that its file list
//            gives it and its maintainer scripts alone), else its md5sums list (followed by
//            the package's conffiles, which dpkg leaves out of it), else its file list (which
//            holds them), each followed by the installed maintainer scripts, into a list of
//            file nodes; the gathering's messages are kept with the package;
//   digest   each listed file where it lies (where another package diverted it, inside the root)
//            and each installed script, on the calling thread or on worker threads;
//   send     in the order of the packages and of their lists: the kept messages, then one "F"
//            request per file that has a digest, each acknowledged before the next, under the
//            name that the diversions give it.
//
// report_packages runs the pipeline over the packages of a run, on the calling thread or with
// digests computed ahead on worker threads, and nothing that is written or sent depends on their
// number. Its stages are report/pipeline_*.cpp, their records report/pipeline.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/message.h"
#include "digest/file_digest.h"
#include "pkgdb/admin_dir.h"
#include "report/channel.h"
#include "report/file_reason.h"

namespace kelvo {

enum package_report_status : int {
  package_reported = 0,     // whatever the files and requests gave
  package_no_channel = -1,  // KELVO_HASH_FDS missing or invalid: no source was opened
  package_no_source = -2,   // no manifest, md5sums or file list could be read, or a manifest
                            // that is there was left out (nothing stands in for it)
};

// ---- Many packages.

// One package of a run.
struct package_to_report {
  const char* info_name;  // the name of its files in ADMIN_DIR/info; none: a name the caller
                          // refused, which keeps its place (nothing is read for it)
  const char* conffiles;  // its Conffiles field from the status database ("": none); none: the
                          // pipeline reads the status database when it needs it
};

// What one package's report came to.
struct package_outcome {
  bool refused = false;  // the caller refused its name: nothing was read
  package_report_status status = package_reported;
  bool from_manifest = false;     // its installed manifest gave its list
  bool no_manifest = false;       // it has no installed manifest ("No digsigsums file\n",
                                  // unless the run is quiet)
  std::size_t listed_paths = 0;   // manifest entries and listed paths (not installed scripts)
  std::size_t requests_sent = 0;  // acknowledged
  bool from_md5sums = false;      // a verify: its md5sums list or Conffiles field declared its MD5s
  std::size_t requests_failed = 0;  // each also heard of by request_failed
  std::size_t not_sent = 0;  // files with a digest that got no request, the channel having closed
                             // (request_channel_closed): the one whose request met it included,
                             // none heard of by request_failed
  std::size_t left_out = 0;  // sources and files a failure dropped, each named
  std::size_t denied = 0;    // of those, files that could not be opened for want of
                             // permission (EACCES, EPERM)
  std::size_t without_digest[file_reason_count] = {};  // listed files without a request, why
  // A verify (package_run::verify):
  std::size_t verified = 0;  // manifest entries with a declared digest, and a package's listed
                             // paths, that were looked at
  std::size_t changed = 0;
  std::size_t missing = 0;
  std::size_t no_digest = 0;   // files that have no digest any more, or cannot be read
  std::size_t unverified = 0;  // entries after the manifest's first empty line, never looked at
};

// How a file lies against its package's declaration.
enum class verify_result : std::uint8_t {
  matches,             // its digest now is the declared one
  changed,             // it has another digest now
  changed_while_read,  // it was written to while it was digested (counted as changed)
  missing,             // it is not there
  no_digest,           // it has no digest (why says which), or cannot be opened
  unverified,  // its entry follows the manifest's first empty line, which ends what a report
               // reads: it was not looked at (name is its path as the manifest gives it)
};

// What the caller hears of the run, on the calling thread, in the order of the packages (each
// after the messages and requests that come before it). Any of the functions may be none.
struct package_listener {
  // A listed file or manifest entry that gets no request, and why: a digest verdict without a
  // digest, missing, or a conffile or manifest entry passed over on purpose (an installed
  // script that is not there is no file of the package's, and is not heard of); in a verify,
  // only the manifest entries passed over.
  void (*no_digest)(void* context, std::size_t package, const char* path, file_reason why);
  // A request that failed (its message has been written); path is the name it carried.
  void (*request_failed)(void* context, std::size_t package, const char* path);
  // In a verify, each declared file: name is the path a request would name (where the
  // diversions put it), conffile whether it is one of the package's conffiles, why the verdict
  // of a file without a digest and error the errno of one that cannot be opened.
  void (*verified)(void* context, std::size_t package, const char* name, bool conffile,
                   verify_result result, file_reason why, int error);
  // The package is done.
  void (*package_done)(void* context, std::size_t package, const package_outcome& outcome);
  void* context;
};

// The MD5 of a regular file itself (a symbolic link in its place is not_regular), resolved as a
// listed file is (root_fd -1: as it is), into raw (16 bytes): digest/md5_file.h's md5_of_file,
// which the report layer does not link itself.
using file_md5_function = digest_verdict (*)(int root_fd, const char* path,
                                             std::uint8_t* raw) noexcept;

struct package_run {
  dpkg_location where{default_admin_dir, ""};
  unsigned jobs = 1;   // digest workers; 1: every digest on the calling thread, in order
  bool quiet = false;  // no "No digsigsums file\n"
  // No "No digsigsums file\n" for a package that has no source at all, of which its caller says
  // that it is not installed.
  bool quiet_when_not_installed = false;
  // Once a request meets request_channel_closed, none more is sent: each file that would have
  // had one is counted in not_sent. Without it, every request is tried and a closed channel's
  // failures are failures like any other.
  bool stop_when_channel_closed = false;
  // A verify in place of a report: each file of an installed manifest is digested as it lies
  // now (read as a listed file is, where the diversions put it, inside the root; a maintainer
  // script in the admin directory in use) and held against the declared digest; nothing is
  // sent, and packages without a manifest are not read further (package_no_source: not even
  // an md5sums or file list is there). A manifest that is there but cannot be opened is left
  // out, and so are the entries after its first empty line, each heard of as unverified.
  // A package without a manifest is verified as dpkg --verify does it: each path of its file
  // list (in that order; where the diversions put it) is looked for, and one that its md5sums
  // list or its Conffiles field (an obsolete conffile too; dpkg leaves the ones removed on
  // upgrade out of the file list) declares an MD5 for is held against that MD5 (with md5), but
  // not a path that another package diverted, whose MD5 dpkg does not hold it against. Its
  // maintainer scripts are not looked at. Without a file list, the md5sums list and the
  // conffiles give the paths.
  bool verify = false;
  file_md5_function md5 = nullptr;      // none: the declared MD5s are not checked, only presence
  std::size_t files_in_flight = 16384;  // digests gathered ahead, unless one package has more
  std::size_t packages_ahead = 0;       // gathered ahead; 0: eight per worker
  // How a file of more than 1 MiB is read ahead of its hashing, on a thread of its own (see
  // digest_file_quiet); none: read in turn. Worth it where CPUs are to spare: when every CPU
  // runs a worker, the reader would only take one from another worker, and hold its blocks.
  const thread_starter* read_ahead = nullptr;
};

// The pipeline over packages[0..count). Requests go to target; messages to messages, on the
// calling thread (and, only when memory runs out to keep a package's messages for later, at
// once from a worker). The diversions file and the status database are
// read once for the whole run, when a package first needs them, and the messages of the
// diversions' load are written where that first need stands.
void report_packages(const package_to_report* packages, std::size_t count, const package_run& run,
                     const request_target& target, const package_listener& listener,
                     const message_sink& messages);

// "Left out WHAT: WHY\n".
void say_left_out(const message_sink& messages, const char* what, const char* why);

}  // namespace kelvo
