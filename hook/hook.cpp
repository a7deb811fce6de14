// SPDX-License-Identifier: GPL-2.0-or-later
#include "hook/hook.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/message.h"
#include "digest/file_digest.h"
#include "pkgdb/original_interface.h"
#include "report/script_report.h"

namespace kelvo {
namespace {

// Returned only by print, when the help or version text could not be written out; past those two
// options run_hook returns 0 or -1.
constexpr int output_failure_status = 74;

// Kept as an array, not a pointer, because print takes its length from the array's type.
constexpr char help_text[] =
    "Usage: kelvo-preinst-hook\n"
    "\n"
    "The per-package pre-invoke hook of the Kelvo framework: its caller runs it for one package\n"
    "after dpkg has unpacked the package's control files into ADMINDIR/tmp.ci. It sends the\n"
    "reference digest of each new maintainer script (preinst, prerm, postinst, postrm), taken\n"
    "from the package's digsigsums manifest or computed from the script, to the hash service,\n"
    "one request at a time, each acknowledged before the next.\n"
    "\n"
    "It takes no options and ignores its arguments, except a first --help (-h) or --version.\n"
    "\n"
    "Environment:\n"
    "  DPKG_PERPKG_PREINVOKE_PACKAGE  the package's name (required)\n"
    "  KELVO_HASH_FDS                 R:W, the descriptors to read acknowledgements from and\n"
    "                                 to write requests to\n"
    "  KELVO_HASH_TIMEOUT             the time limit of one request in milliseconds (default:\n"
    "                                 none); a request not answered in time fails\n"
    "  DPKG_ADMINDIR                  dpkg's database directory, ADMINDIR (default\n"
    "                                 ROOT/var/lib/dpkg when DPKG_ROOT names a root ROOT,\n"
    "                                 else /var/lib/dpkg)\n"
    "  DPKG_ROOT                      the root of the installed system, as dpkg sets it\n"
    "                                 under --root: decides ADMINDIR when DPKG_ADMINDIR is\n"
    "                                 unset or empty\n"
    "  DPKG_WRAPPER_DEBUG             when set: a banner, then one line per script on\n"
    "                                 standard error saying what was done with it\n"
    "\n"
    "Exit status: 0 when DPKG_PERPKG_PREINVOKE_PACKAGE is set, whatever the report met; 255\n"
    "when it is not. See kelvo-preinst-hook(8).\n";

constexpr char version_text[] = "kelvo-preinst-hook " KELVO_VERSION "\n";

// N counts the terminating NUL, so N - 1 bytes are written: for "abc", N is 4 and 3 bytes go out.
// A plain pointer would not match the parameter.
template <std::size_t N>
int print(const char (&text)[N]) {
  const bool written = std::fwrite(text, 1, N - 1, stdout) == N - 1;
  // fwrite may only fill the stdio buffer, so a full disk or closed pipe can first show up at the
  // flush. The flush comes first in the condition and so runs even after a short write; both must
  // succeed for a 0.
  return std::fflush(stdout) == 0 && written ? 0 : output_failure_status;
}

// What was done with a script, in the words every tool uses for a file left without a digest.
void say_what_was_done(void* /*context*/, const script_finding& finding) {
  // Each branch below either sets this or returns before the shared message at the end, so the
  // null is never printed.
  const char* what = nullptr;
  const char* why = "";
  if (finding.result == script_digest_found) {
    what = finding.from_manifest ? "digest from the manifest" : "digest computed";
    switch (finding.check) {
      case script_check::differs:
        why = "; the script itself differs";
        break;
      case script_check::no_digest:
        // This case needs the check's own verdict formatted into the line, which the fixed what
        // and why pair cannot carry, so it prints its whole message and returns before the shared
        // one.
        say_formatted(standard_error(),
                      "kelvo-preinst-hook: %s: digest from the manifest; the script itself has no "
                      "digest: %s\n",
                      finding.script, digest_verdict_text(finding.check_verdict));
        return;
      case script_check::not_checked:
      case script_check::matches:
      case script_check::missing:  // nothing of it will run
        break;
    }
  } else if (finding.result == script_not_in_package) {
    what = "not in the package";
  } else if (finding.result == script_manifest_unreadable &&
             finding.verdict == file_reason::read_error) {
    // A read error on the manifest is worded separately so that the line blames the manifest and
    // not the script. An unreadable manifest with another verdict falls through to the general
    // reason text below.
    what = "no digest: ";
    why = "the manifest cannot be read";
  } else {
    what = "no digest: ";
    why = file_reason_text(finding.verdict);
  }
  // For a postinst whose manifest digest was found but whose check differs, this gives
  // "kelvo-preinst-hook: postinst: digest from the manifest; the script itself differs".
  say_formatted(standard_error(), "kelvo-preinst-hook: %s: %s%s\n", finding.script, what, why);
}

}  // namespace

int run_hook(int argc, char** argv) {
  // A closed pipe, whether the service's or standard error's, is a failed write to be noted and
  // passed over: dpkg takes a hook that a signal ends for a failed run.
  std::signal(SIGPIPE, SIG_IGN);
  // Only the first argument is examined, and argc is tested first because argv[1] may be null.
  // Help and version are answered before the environment is read, so they work without a package
  // name.
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    return print(help_text);
  }
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    return print(version_text);
  }
  // Being set is what counts, not the value: an empty DPKG_WRAPPER_DEBUG turns the messages on
  // too.
  const bool debugging = std::getenv("DPKG_WRAPPER_DEBUG") != nullptr;
  if (debugging) {
    say(standard_error(), "Kelvo preinst hook function\n");
  }
  // Null means unset. A variable that is set but empty passes this test and goes to the report as
  // an empty name.
  const char* package = std::getenv("DPKG_PERPKG_PREINVOKE_PACKAGE");
  if (package == nullptr) {
    say(standard_error(), "Package name is missing\n");
    // A process's exit status keeps the low eight bits, so -1 is seen by the caller as the 255
    // that the help text states.
    return -1;
  }
  // What the report met never changes the exit status: dpkg must go on with the package.
  script_report_environment environment;
  // Both values are handed on as getenv gave them, null when unset, without being parsed here.
  environment.hash_fds = std::getenv("KELVO_HASH_FDS");
  environment.hash_timeout = std::getenv("KELVO_HASH_TIMEOUT");
  environment.dpkg = dpkg_environment_of_process();
  // Without debugging a null callback is passed in place of the per-script messages. The context
  // is null because say_what_was_done does not use it.
  report_unpacked_scripts(environment, package, debugging ? say_what_was_done : nullptr, nullptr,
                          standard_error());
  return 0;
}

}  // namespace kelvo
