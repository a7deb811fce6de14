// SPDX-License-Identifier: GPL-2.0-or-later
#include "report_command_line.h"

#include <getopt.h>

#include <charconv>
#include <cstdio>
#include <limits>

#include "front_end.h"
#include "report_tool.h"

namespace kelvo::report_tool {
namespace {

// Turns argv into a checked command_line, or into the exit status with which the run ends at once.
// read_command_line scans the options in front of the command, copies what is left, and scans that
// copy again for options behind the command, except for file. Both scans go through take_options
// and write to the same command_line, so a later option overrides an earlier one even across the
// command. They share getopt's globals: optind, as each scan leaves it, tells where the command
// begins. check_command comes last, as it needs the command and its operands together, and
// rewrites verify into package or all.
constexpr const char usage_text[] =
    "Usage: kelvo-report [OPTION]... package NAME...\n"
    "       kelvo-report [OPTION]... all\n"
    "       kelvo-report [OPTION]... file PACKAGE PATH [MODE]\n"
    "       kelvo-report [OPTION]... verify [package NAME...|all]\n"
    "       kelvo-report --help | --version\n"
    "\n"
    "Sends hash requests to the hash service whose descriptors KELVO_HASH_FDS names\n"
    "(READ_FD:WRITE_FD), one at a time, each acknowledged before the next; run by hand,\n"
    "put it under one: kelvo-hash-peer -- kelvo-report all.\n"
    "\n"
    "  package NAME...  every file of each installed package NAME, in the order given:\n"
    "                 the digests of its digsigsums manifest, else those of the files its\n"
    "                 md5sums list names and of its conffiles, else those of its file\n"
    "                 list, then its maintainer scripts. NAME is a name that dpkg-query\n"
    "                 shows (foo, foo:i386, libfoo:amd64) or that its files in\n"
    "                 ADMINDIR/info carry; requests name the package by the latter.\n"
    "  all            every package whose files are on the machine (unpacked, half-\n"
    "                 configured, triggers-awaited, triggers-pending or installed in\n"
    "                 ADMINDIR/status), in the order of dpkg-query -W.\n"
    "  file PACKAGE PATH [MODE]\n"
    "                 PATH as a file of PACKAGE, when MODE (octal: 755, 0755, 100755)\n"
    "                 has an execute bit; without MODE, the mode of PATH.\n"
    "  verify [package NAME...|all]\n"
    "                 no hash service: each file against what its package declares, as\n"
    "                 it lies now: the digests of its digsigsums manifest, else (as dpkg\n"
    "                 --verify does) each path of its file list looked for, and held\n"
    "                 against the MD5 of its md5sums list or Conffiles field; one line on\n"
    "                 standard output per file that differs (CHANGED, MISSING, NO DIGEST;\n"
    "                 OK too with --verbose; \"CHANGED c\" for a conffile) or was not\n"
    "                 checked (UNCHECKED: after an empty line of the manifest), a summary\n"
    "                 at the end.\n"
    "\n"
    "Options (before or after the command; not after file's operands):\n"
    "  --admindir DIR  dpkg's database directory (default: $DPKG_ADMINDIR, else\n"
    "                  /var/lib/dpkg; with --root, DIR/var/lib/dpkg)\n"
    "  --root DIR      the installed system lies under DIR (a chroot or an image): every\n"
    "                  listed file, diverted path and PATH is read inside DIR, and requests\n"
    "                  name paths as that system sees them (default: $DPKG_ROOT, else /)\n"
    "  -j, --jobs N    compute digests on N threads (default: the CPUs this process may\n"
    "                  run on; more are allowed and no faster); what is written and sent\n"
    "                  is the same for every N\n"
    "  -n, --dry-run   write the request lines to standard output instead of sending\n"
    "                  them; no hash service is needed\n"
    "  -v, --verbose   for each listed file without a request, a line saying why:\n"
    "                    kelvo-report: NAME: PATH: no digest: REASON\n"
    "                    kelvo-report: NAME: PATH: missing\n"
    "                    kelvo-report: NAME: PATH: not reported: obsolete conffile\n"
    "                  (or: not a file of the package, for a manifest's entry of a\n"
    "                  path that its file list does not hold)\n"
    "                  and a summary at the end\n"
    "  --format=dpkg   verify's lines as dpkg --verify writes them (\"??5??????   PATH\",\n"
    "                  \"missing   c PATH\"); the others on standard error\n"
    "  -q, --quiet     leave out the \"No digsigsums file\" line of each package without\n"
    "                  a manifest (in a run of several packages: the line that counts\n"
    "                  them at the end)\n"
    "  -h, --help      this text;  --version  the version\n"
    "\n"
    "REASON is one of: not a \"#!\" script or ELF32 file; ELF64; big-endian ELF32; ELF32\n"
    "without a section table; ELF32 with a section table that cannot be read; not a\n"
    "regular file; 2 GiB or more; no digest declared in the manifest. Missing files are\n"
    "counted in one line at the end. A file or source that a failure drops is named:\n"
    "\"kelvo-report: Left out WHAT: WHY\" (a file that is there but cannot be opened\n"
    "among them). A hash service that closes the channel ends the sending, said once.\n"
    "\n"
    "Exit status of package and all: the worst of the packages', from best to worst:\n"
    "  0 every package reported;  2 a package not installed, or a name dpkg would\n"
    "  refuse;  3 a request failed;  4 a file or source left out (no memory, cannot\n"
    "  be read or opened). Of verify: 0 everything matches;  2 a file differs, is\n"
    "  missing or has no digest, or a package not installed or refused;  4 a file or\n"
    "  source that could not be read, or entries not checked. Of file: 0 reported or not\n"
    "  executable;  2 PATH has no digest or cannot be examined;  3 the request failed.\n"
    "  All: 1 without KELVO_HASH_FDS (or with an invalid one);  4 standard output\n"
    "  could not be written (said, with the reason);  64 wrong usage, or an admin\n"
    "  directory or root that is no directory.\n";

// Holds the whole text to be one decimal number from 1 to most_jobs. jobs is written only on
// success, so a refused value leaves it as it was.
bool parse_jobs(std::string_view text, unsigned& jobs) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars skips no blanks and takes no sign, and reports an overflow as an error. It stops
  // without an error at the first character that is no digit, so the comparison of end is what
  // refuses "8x". 0 is refused because run_of reads jobs == 0 as "not given".
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > most_jobs) {
    return false;
  }
  jobs = value;
  return true;
}

// Codes for the options that have no short letter. They share one switch with the letters and with
// getopt's '?' and ':', so they must stay clear of those character values, as 1 to 4 do.
enum : int { admindir_option = 1, root_option, version_option, format_option };

// With a null flag in each entry, getopt_long returns the entry's last field, so --jobs and -j
// arrive at the same case. The entry of zeros ends the table and must stay last.
constexpr option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, version_option},
    {"admindir", required_argument, nullptr, admindir_option},
    {"root", required_argument, nullptr, root_option},
    {"jobs", required_argument, nullptr, 'j'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"format", required_argument, nullptr, format_option},
    {nullptr, 0, nullptr, 0},
};

// Takes the options of argv into line, getopt_long's way with optstring (from the start, and
// optind then at the first operand); keep_going, or the exit status of --help, --version or a
// wrong usage. alone: argv holds nothing but the one option, as --help and --version want.
int take_options(int argc, char** argv, const char* optstring, command_line& line, bool alone) {
  // Keeps getopt from printing messages of its own; the default case below words the fault
  // instead.
  opterr = 0;
  // In glibc, 0 rather than 1 also resets getopt's hidden scanning state and has the leading "+"
  // or ":" of optstring read anew. The second scan needs this, as it comes with another argv and
  // another optstring.
  optind = 0;  // from the start, whatever was read before
  for (int choice = 0;
       (choice = ::getopt_long(argc, argv, optstring, long_options, nullptr)) != -1;) {
    switch (choice) {
      case 'h':
      case version_option:
        // Only the first scan can pass alone as true, so "package --help" is a wrong usage, just
        // as "-v --help" is.
        if (!alone) {
          return wrong_usage(std::string(argv[optind - 1]) + " takes nothing else");
        }
        // The length leaves out the literal's closing null. Help or version text that could not be
        // shown ends with exit_left_out, the status a run has when its standard output is lost.
        return (choice == 'h' ? show_help(program, {usage_text, sizeof usage_text - 1})
                              : show_version(program))
                   ? exit_reported
                   : exit_left_out;
      case admindir_option:
        // Only the pointer is kept. It points at the argument's own text, which outlives the
        // copied vector of the second scan.
        line.admindir = optarg;
        break;
      case root_option:
        // As for dpkg-query, the last of the two wins: a root brings its own database.
        line.root = optarg;
        // So "--admindir A --root B" leaves admindir null, while "--root B --admindir A" keeps
        // both.
        line.admindir = nullptr;
        break;
      case 'j':
        // The message spells out the upper limit, so it has to change together with most_jobs.
        if (!parse_jobs(optarg, line.jobs)) {
          return wrong_usage(std::string("--jobs needs a number from 1 to 1024, not '") + optarg +
                             "'");
        }
        break;
      case 'n':
        line.dry_run = true;
        break;
      case 'v':
        line.verbose = true;
        break;
      case 'q':
        line.quiet = true;
        break;
      case format_option:
        if (std::string_view(optarg) != "dpkg" && std::string_view(optarg) != "kelvo") {
          return wrong_usage(std::string("--format takes dpkg or kelvo, not '") + optarg + "'");
        }
        // Assigned rather than just set, so that a later --format=kelvo takes back an earlier
        // --format=dpkg.
        line.dpkg_format = std::string_view(optarg) == "dpkg";
        break;
      default:
        // Getopt's '?' lands here, and its ':' for a missing value, which it returns because both
        // optstrings carry a leading ":".
        return wrong_usage(fault_as_given({argv[optind - 1], optopt, choice == ':'}));
    }
  }
  return keep_going;
}

// The command and its operands as the usage has them: keep_going, or a wrong usage.
int check_command(command_line& line) {
  std::vector<std::string>& rest = line.operands;
  if (line.command == "verify") {
    // verify [package NAME...|all]: the manifests' files against the disk.
    line.check = true;
    // A bare verify becomes "verify all" here, which also makes the rest.front() calls below
    // valid.
    if (rest.empty()) {
      rest.emplace_back("all");
    }
    // command is a view, so it is given literals and not rest.front(), whose string is erased
    // below. "verify package foo bar" ends as command package with operands foo and bar.
    line.command = rest.front() == "package" ? "package" : rest.front() == "all" ? "all" : "";
    if (line.command.empty()) {
      return wrong_usage("verify takes package NAME... or all, not " + rest.front());
    }
    rest.erase(rest.begin());
  } else if (line.dpkg_format) {
    return wrong_usage("--format is an option of verify");
  }
  // From here on verify has already been rewritten, so these checks hold for it too: "verify
  // package" without a name and "verify all foo" are refused here.
  if (line.command == "package" && rest.empty()) {
    return wrong_usage("package needs at least one package name");
  }
  if (line.command == "all" && !rest.empty()) {
    return wrong_usage("all takes no package name: " + rest.front());
  }
  // main indexes the first two operands of file without looking, and takes a third as MODE, so it
  // relies on this count.
  if (line.command == "file" && (rest.size() < 2 || rest.size() > 3)) {
    return wrong_usage("file needs PACKAGE PATH [MODE]");
  }
  if (line.command != "package" && line.command != "all" && line.command != "file") {
    return wrong_usage("unknown command " + std::string(line.command));
  }
  return keep_going;
}

}  // namespace

int wrong_usage(const std::string& what) {
  say_wrong_usage(program, what);
  return exit_usage;
}

// Builds the value digit by digit: "755" gives 7, then 7 * 8 + 5 = 61, then 61 * 8 + 5 = 493,
// which is octal 0755. mode is written only on success.
bool parse_mode(const char* text, mode_t& mode) {
  if (*text == '\0') {
    return false;
  }
  unsigned long long value = 0;
  for (const char* digit = text; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '7') {
      return false;
    }
    value = value * 8 + static_cast<unsigned long long>(*digit - '0');
    // Checked after each digit, not once at the end: value is then within mode_t before the next
    // multiplication, so a long row of digits cannot wrap around to a small mode.
    if (value > std::numeric_limits<mode_t>::max()) {
      return false;
    }
  }
  mode = static_cast<mode_t>(value);
  return true;
}

// The first scan stops at the command and leaves optind there. Its last argument, argc == 2, says
// that the option is all there is, which --help and --version ask for.
int read_command_line(int argc, char** argv, command_line& line) {
  // Options before the command ("+": up to it; ":": a missing value is told apart from an
  // unknown option).
  if (const int status = take_options(argc, argv, "+:hj:nvq", line, argc == 2);
      status != keep_going) {
    return status;
  }
  if (argc - optind == 0) {
    return wrong_usage("no command given (package, all, file or verify)");
  }
  // Copies the pointers, not the texts, so the second scan can reorder them without touching
  // main's argv.
  std::vector<char*> after(argv + optind, argv + argc);
  if (std::string_view(argv[optind]) != "file") {
    // As dpkg-query takes them, options may follow the command too; not for file, whose PATH
    // and MODE may begin with "-" ("--" ends the options in any case).
    after.insert(after.begin(), argv[0]);
    // Gives the copy the shape of main's argv: a program name in front, which getopt skips, and a
    // null pointer behind, which count leaves out.
    after.push_back(nullptr);
    const int count = static_cast<int>(after.size()) - 1;
    // Without "+", glibc's getopt_long moves operands behind the options, unless POSIXLY_CORRECT
    // is set. After the program name, "package foo -n bar" becomes "-n package foo bar", with
    // optind at 2.
    if (const int status = take_options(count, after.data(), ":hj:nvq", line, false);
        status != keep_going) {
      return status;
    }
    // Drops the program name and the options, and then the null pointer, so that the command is
    // first again, as it is for file.
    after.erase(after.begin(), after.begin() + optind);
    after.pop_back();
    // "kelvo-report -- -v" comes to this: the first scan ends at "--", and the second takes -v as
    // an option. front() below needs at least one element.
    if (after.empty()) {  // what stood in the command's place was an option
      return wrong_usage("no command given (package, all, file or verify)");
    }
  }
  // The operands are copied into strings that line owns, while command stays a view of the
  // argument's text, which is still there when after is gone.
  line.operands.assign(after.begin() + 1, after.end());
  line.command = after.front();
  return check_command(line);
}

}  // namespace kelvo::report_tool
