// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-report: the reporting module's front end. Reports every file of installed packages (some,
// or all that have files on the machine), or one executable file, to the hash service whose
// descriptors KELVO_HASH_FDS names.
#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/descriptor_io.h"
#include "base/message.h"
#include "base/open_file.h"
#include "base/output_stream.h"
#include "base/thread.h"
#include "pkgdb/admin_dir.h"
#include "pkgdb/original_interface.h"
#include "pkgdb/package_name.h"
#include "pkgdb/status.h"
#include "pkgdb/whole_file.h"
#include "report/channel.h"
#include "report/executable_report.h"
#include "report/package_report.h"
#include "report/request_line.h"

namespace {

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
    "                 no hash service: each file of an installed digsigsums manifest,\n"
    "                 digested as it lies now, against its declared digest; one line on\n"
    "                 standard output per file that differs (CHANGED, MISSING, NO DIGEST;\n"
    "                 OK too with --verbose) or was not checked (UNCHECKED: after an\n"
    "                 empty line of the manifest), a summary at the end.\n"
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
    "  -q, --quiet     leave out the \"No digsigsums file\" line of each package without\n"
    "                  a manifest\n"
    "  -h, --help      this text;  --version  the version\n"
    "\n"
    "REASON is one of: not a \"#!\" script or ELF32 file; ELF64; big-endian ELF32; ELF32\n"
    "without a section table; ELF32 with a section table that cannot be read; not a\n"
    "regular file; 2 GiB or more; no digest declared in the manifest. Missing files are\n"
    "counted in one line at the end. A file or source that a failure drops is named:\n"
    "\"Left out WHAT: WHY\" (a file that is there but cannot be opened among them).\n"
    "\n"
    "Exit status of package and all: the worst of the packages', from best to worst:\n"
    "  0 every package reported;  2 a package not installed, or a name dpkg would\n"
    "  refuse;  3 a request failed;  4 a file or source left out (no memory, cannot\n"
    "  be read or opened). Of verify: 0 everything matches;  2 a file differs, is\n"
    "  missing or has no digest, or a package not installed or refused;  4 a manifest\n"
    "  left out, or entries not checked. Of file: 0 reported or not\n"
    "  executable;  2 PATH has no digest or cannot be examined;  3 the request failed.\n"
    "  All: 1 without KELVO_HASH_FDS (or with an invalid one);  4 standard output\n"
    "  could not be written (said, with the reason);  64 wrong usage, or an admin\n"
    "  directory or root that is no directory.\n";

constexpr const char program[] = "kelvo-report";
constexpr unsigned most_jobs = 1024;

// Exit statuses, from best to worst: the run's is the worst of its packages'.
enum exit_status : int {
  exit_reported = 0,        // every package reported (file: reported, or not executable)
  exit_no_channel = 1,      // no KELVO_HASH_FDS, or an invalid one
  exit_not_found = 2,       // a package not installed or a name dpkg would refuse (file: no digest)
  exit_request_failed = 3,  // a request was not acknowledged
  exit_left_out = 4,        // a file or source that a failure dropped
  exit_usage = 64,          // wrong usage, or an admin directory or root that is no directory
};

int worse(int a, int b) { return a > b ? a : b; }

[[noreturn]] void out_of_memory() {
  constexpr char message[] = "\nkelvo-report: out of memory\n";
  // From any thread, with nothing left to allocate: one write, and an exit that runs nothing.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  (void)kelvo::write_whole(STDERR_FILENO, message + (terminal ? 0 : 1),
                           sizeof message - (terminal ? 1 : 2));
  ::_exit(exit_left_out);
}

// First line: what was wrong; then where to read more.
int wrong_usage(const std::string& what) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, what.c_str(),
               program);
  return exit_usage;
}

// A directory that the usage names and that is none: said in one line.
int not_a_directory(const char* what, const std::string& path) {
  std::fprintf(stderr, "%s: %s %s is not a directory\n", program, what, path.c_str());
  return exit_usage;
}

// Octal digits only, within the range of mode_t.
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
    if (value > std::numeric_limits<mode_t>::max()) {
      return false;
    }
  }
  mode = static_cast<mode_t>(value);
  return true;
}

bool parse_jobs(std::string_view text, unsigned& jobs) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > most_jobs) {
    return false;
  }
  jobs = value;
  return true;
}

struct command_line {
  const char* admindir = nullptr;
  const char* root = nullptr;
  unsigned jobs = 0;
  bool dry_run = false;
  bool verbose = false;
  bool quiet = false;
  bool check = false;  // the verify command
};

void say_output_lost(int error) {
  std::fprintf(stderr, "%s: cannot write standard output: %s\n", program, std::strerror(error));
}

// The text of --help or --version written out: exit_reported, or exit_left_out when it was lost.
int close_text_output() {
  if (const int error = kelvo::close_output_stream(stdout); error != 0) {
    say_output_lost(error);
    return exit_left_out;
  }
  return exit_reported;
}

// Standard error and standard output as this run writes them: every message through one sink,
// which first takes the progress line off the terminal and lets standard output's lines out, so
// that a capture of both in one file shows them in the order they were made.
class console {
 public:
  explicit console(bool progress) : progress_(progress) {}

  const kelvo::message_sink& sink() const { return sink_; }

  void say(const std::string& text) { kelvo::say(sink_, text.data(), text.size()); }

  // A line for standard output: false once standard output is gone, which is said once.
  bool write_out(const char* line, std::size_t length) {
    const std::lock_guard lock(mutex_);
    clear_progress();
    // Every write to standard output is made under this lock: stdio's own is not needed.
    if (fwrite_unlocked(line, 1, length, stdout) == length && ferror_unlocked(stdout) == 0) {
      return true;
    }
    output_lost(errno);
    return false;
  }

  void show_progress(std::size_t done, std::size_t total, std::size_t sent) {
    if (!progress_) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (shown_ && now - last_ < std::chrono::milliseconds(100)) {
      return;
    }
    last_ = now;
    const std::lock_guard lock(mutex_);
    std::fflush(stdout);
    std::fprintf(stderr, "\r%s: %zu of %zu packages, %zu requests sent\033[K", program, done, total,
                 sent);
    shown_ = true;
  }

  // Standard output written out and closed, its last buffered block included: false, said,
  // when any of it was lost. Messages may still follow.
  bool finish() {
    const std::lock_guard lock(mutex_);
    clear_progress();
    if (!closed_) {
      closed_ = true;
      if (const int error = kelvo::close_output_stream(stdout, lost_error_); error != 0) {
        output_lost(error);
      }
    }
    return !lost_;
  }

 private:
  static void write_message(void* context, const char* text, std::size_t length) noexcept {
    auto& self = *static_cast<console*>(context);
    // Also from the thread that gathers ahead, when memory runs out to keep a message for later.
    const std::lock_guard lock(self.mutex_);
    self.clear_progress();
    if (!self.closed_) {
      std::fflush(stdout);
    }
    std::fwrite(text, 1, length, stderr);
  }
  // Under the lock.
  void output_lost(int error) {
    if (lost_) {
      return;
    }
    lost_ = true;
    lost_error_ = error;
    say_output_lost(error);
  }
  void clear_progress() {
    if (shown_) {
      std::fputs("\r\033[K", stderr);
      shown_ = false;
    }
  }

  bool progress_;
  bool shown_ = false;
  bool closed_ = false;
  bool lost_ = false;
  int lost_error_ = 0;
  std::chrono::steady_clock::time_point last_{};
  std::mutex mutex_;
  kelvo::message_sink sink_{write_message, this};
};

// The channel, taken once for the whole run; false after its messages.
bool take_channel(const kelvo::message_sink& messages, kelvo::hash_fds& fds) {
  const bool missing = std::getenv("KELVO_HASH_FDS") == nullptr;
  if (kelvo::get_hash_fds(fds.read_fd, fds.write_fd, messages) == kelvo::hash_fds_read) {
    return true;
  }
  if (missing) {
    std::fprintf(stderr,
                 "%s: run it under a hash service (kelvo-hash-peer -- kelvo-report ...), or use "
                 "--dry-run\n",
                 program);
  }
  return false;
}

// Where the requests of a dry run go: their lines to standard output, whose loss (a closed pipe,
// a full disk) costs every line from there on and is said once, by the console.
struct dry_run_output {
  console& out;
};

kelvo::request_status write_request_line(void* context, const char* package, const char* path,
                                         const char* digest, bool flag,
                                         const kelvo::message_sink& /*messages*/) {
  auto& output = *static_cast<dry_run_output*>(context);
  const std::size_t size = kelvo::request_buffer_size(package, path);
  char nearly_every_line[1024];  // a longer one (a long path) takes a buffer of its own
  std::string longer(size <= sizeof nearly_every_line ? 0 : size, '\0');
  char* const line = longer.empty() ? nearly_every_line : longer.data();
  const int length = kelvo::format_request_line(line, size, package, path, digest, flag);
  if (length >= 0 && output.out.write_out(line, static_cast<std::size_t>(length))) {
    return kelvo::request_acknowledged;
  }
  return kelvo::request_failed;
}

// The status database's packages, read when a name first needs them.
struct installed_cache {
  const kelvo::dpkg_location& where;
  int root_fd;
  bool loaded = false;
  std::vector<kelvo::installed_package> packages;
};

const std::vector<kelvo::installed_package>& load_installed(void* context) {
  auto& cache = *static_cast<installed_cache*>(context);
  if (!cache.loaded) {
    kelvo::read_installed_packages_in(cache.where, cache.root_fd, cache.packages);
    cache.loaded = true;
  }
  return cache.packages;
}

// One package of the run: the name it was asked for by (or that the status database shows), the
// name of its files in ADMIN_DIR/info, which its requests carry (empty when refused), and its
// conffiles when the status database was read for it.
struct asked_package {
  std::string given;
  std::string info_name;
  std::optional<std::string> conffiles;
};

// What the run says and counts, package by package.
struct run_state {
  const command_line& line;
  const kelvo::dpkg_location& where;
  const std::vector<asked_package>& packages;
  console& out;
  std::size_t done = 0;
  std::size_t listed_paths = 0;
  std::size_t requests_sent = 0;
  std::size_t requests_failed = 0;
  std::size_t left_out = 0;
  std::size_t not_found = 0;
  std::size_t without_digest[kelvo::digest_verdict_count] = {};
  // A check:
  std::size_t with_manifest = 0;
  std::size_t checked = 0;
  std::size_t changed = 0;
  std::size_t missing = 0;
  std::size_t no_digest = 0;
  std::size_t unchecked = 0;           // entries after a manifest's first empty line
  std::size_t manifests_left_out = 0;  // there, but could not be read
  int status = exit_reported;

  std::size_t count_of(kelvo::digest_verdict verdict) const {
    return without_digest[static_cast<std::size_t>(verdict)];
  }
};

// Why a listed file gets no request, in the words of --verbose.
bool is_passed_over(kelvo::digest_verdict why) {
  return why == kelvo::digest_verdict::obsolete_conffile ||
         why == kelvo::digest_verdict::conffile_removed_on_upgrade ||
         why == kelvo::digest_verdict::not_owned;
}

void say_no_digest(void* context, std::size_t package, const char* path,
                   kelvo::digest_verdict why) {
  auto& state = *static_cast<run_state*>(context);
  if (!state.line.verbose) {
    return;
  }
  const char* const reason = kelvo::digest_verdict_text(why);
  std::string line = std::string(program) + ": " + state.packages[package].given + ": " + path;
  if (why == kelvo::digest_verdict::missing) {
    line += std::string(": ") + reason + "\n";
  } else if (is_passed_over(why)) {
    line += std::string(": not reported: ") + reason + "\n";
  } else {
    line += std::string(": no digest: ") + reason + "\n";
  }
  state.out.say(line);
}

void say_request_failed(void* context, std::size_t /*package*/, const char* path) {
  auto& state = *static_cast<run_state*>(context);
  // A dry run's lost output has been said once; a failed exchange names its file.
  if (!state.line.dry_run) {
    kelvo::say_left_out(state.out.sink(), path, "the request failed");
  }
}

// A check's line for one file, on standard output: CHANGED, MISSING and NO DIGEST, and OK with
// --verbose.
void say_checked(void* context, std::size_t package, const char* name, kelvo::check_result result,
                 kelvo::digest_verdict why, int error) {
  auto& state = *static_cast<run_state*>(context);
  const std::string object = state.packages[package].info_name + "::" + name;
  std::string line;
  switch (result) {
    case kelvo::check_result::matches:
      if (!state.line.verbose) {
        return;
      }
      line = "OK " + object + "\n";
      break;
    case kelvo::check_result::changed:
      line = "CHANGED " + object + "\n";
      break;
    case kelvo::check_result::changed_while_read:
      line = "CHANGED " + object + ": changed while read\n";
      break;
    case kelvo::check_result::unchecked:
      line = "UNCHECKED " + object + ": after an empty line of the manifest\n";
      break;
    case kelvo::check_result::missing:
      line = "MISSING " + object + "\n";
      break;
    case kelvo::check_result::no_digest:
      line = "NO DIGEST " + object + ": " +
             (why == kelvo::digest_verdict::cannot_open
                  ? std::string("cannot be opened (") + std::strerror(error) + ")"
                  : std::string(kelvo::digest_verdict_text(why))) +
             "\n";
      break;
  }
  if (!state.out.write_out(line.data(), line.size())) {
    state.status = worse(state.status, exit_left_out);
  }
}

void count_package(void* context, std::size_t package, const kelvo::package_outcome& outcome) {
  auto& state = *static_cast<run_state*>(context);
  const std::string& given = state.packages[package].given;
  int status = exit_reported;
  if (outcome.refused) {
    state.out.say(std::string(program) + ": " + given + ": not a valid package name\n");
    ++state.not_found;
    status = exit_not_found;
  } else if (outcome.left_out > 0) {
    status = exit_left_out;
  } else if (outcome.status == kelvo::package_no_source) {
    state.out.say(std::string(program) + ": " + given +
                  ": not installed: no digsigsums, md5sums or list file in " +
                  state.where.admin_dir + "/info\n");
    ++state.not_found;
    status = exit_not_found;
  }
  if (outcome.requests_failed > 0) {
    status = worse(status, exit_request_failed);
  }
  const std::size_t not_owned =
      outcome.without_digest[static_cast<std::size_t>(kelvo::digest_verdict::not_owned)];
  if (outcome.changed + outcome.missing + outcome.no_digest > 0 ||
      (state.line.check && not_owned > 0)) {
    status = worse(status, exit_not_found);
  }
  // What was never looked at cannot be said to match.
  if (outcome.unchecked > 0) {
    status = worse(status, exit_left_out);
  }
  state.status = worse(state.status, status);
  state.listed_paths += outcome.listed_paths;
  state.requests_sent += outcome.requests_sent;
  state.requests_failed += outcome.requests_failed;
  state.left_out += outcome.left_out;
  for (std::size_t verdict = 0; verdict < kelvo::digest_verdict_count; ++verdict) {
    state.without_digest[verdict] += outcome.without_digest[verdict];
  }
  state.with_manifest += outcome.from_manifest ? 1 : 0;
  state.checked += outcome.checked;
  state.changed += outcome.changed;
  state.missing += outcome.missing;
  state.no_digest += outcome.no_digest;
  state.unchecked += outcome.unchecked;
  // A check's manifest that is there and was lost: no package without a manifest.
  state.manifests_left_out +=
      state.line.check && !outcome.from_manifest && outcome.left_out > 0 ? 1 : 0;
  state.out.show_progress(++state.done, state.packages.size(), state.requests_sent);
}

// "3 not a regular file, 1 ELF64" for the verdicts that keep pick, or "none".
template <class Keep>
std::string counted_reasons(const run_state& state, Keep keep) {
  std::string reasons;
  for (std::size_t index = 0; index < kelvo::digest_verdict_count; ++index) {
    const auto verdict = static_cast<kelvo::digest_verdict>(index);
    if (state.count_of(verdict) == 0 || !keep(verdict)) {
      continue;
    }
    reasons += reasons.empty() ? "" : ", ";
    reasons += std::to_string(state.count_of(verdict)) + " " + kelvo::digest_verdict_text(verdict);
  }
  return reasons.empty() ? "none" : reasons;
}

// The --verbose summary of a report.
void say_summary(const run_state& state) {
  std::string text = std::string(program) + ": " + std::to_string(state.packages.size()) +
                     " packages, " + std::to_string(state.listed_paths) + " listed paths, " +
                     std::to_string(state.requests_sent) + " requests sent\n";
  text += std::string(program) + ": without a digest: " +
          counted_reasons(state,
                          [](kelvo::digest_verdict verdict) {
                            return verdict != kelvo::digest_verdict::missing &&
                                   !is_passed_over(verdict);
                          }) +
          "\n";
  if (counted_reasons(state, is_passed_over) != "none") {
    text +=
        std::string(program) + ": not reported: " + counted_reasons(state, is_passed_over) + "\n";
  }
  text += std::string(program) + ": failures: " + std::to_string(state.not_found) +
          " packages not found, " + std::to_string(state.left_out) + " files left out, " +
          std::to_string(state.requests_failed) + " requests failed\n";
  state.out.say(text);
}

// The summary of a check, always; what was not checked, when anything was not.
void say_check_summary(const run_state& state) {
  std::string text = std::string(program) + ": verify: " + std::to_string(state.with_manifest) +
                     " packages with a manifest, " + std::to_string(state.checked) +
                     " files checked: " + std::to_string(state.changed) + " changed, " +
                     std::to_string(state.missing) + " missing, " +
                     std::to_string(state.no_digest) + " without a digest; " +
                     std::to_string(state.packages.size() - state.with_manifest - state.not_found -
                                    state.manifests_left_out) +
                     " packages without a manifest, whose reference is the file itself";
  if (state.unchecked > 0) {
    text += "; " + std::to_string(state.unchecked) + " entries after an empty line not checked";
  }
  if (state.manifests_left_out > 0) {
    text += "; " + std::to_string(state.manifests_left_out) + " manifests left out";
  }
  state.out.say(text + "\n");
}

asked_package ask(const std::string& given, std::string info_name,
                  std::optional<std::string> conffiles = std::nullopt) {
  if (!kelvo::is_valid_package_name(given)) {
    return {given, {}, std::nullopt};
  }
  return {given, std::move(info_name), std::move(conffiles)};
}

// The packages a run is asked for, in order; false after its message when the status database
// that all needs cannot be read.
bool ask_packages(const kelvo::dpkg_location& where, const std::vector<std::string>& names,
                  bool all, std::vector<asked_package>& packages) {
  // Inside the root, as every file of its database is read.
  const kelvo::file_descriptor root(where.root[0] != '\0' ? kelvo::open_root(where.root) : -1);
  installed_cache installed{where, root.get(), false, {}};
  if (!all) {
    for (const std::string& name : names) {
      packages.push_back(ask(
          name, kelvo::is_valid_package_name(name)
                    ? kelvo::info_name_of(where.admin_dir, name.c_str(), load_installed, &installed)
                    : std::string()));
    }
    return true;
  }
  const int read = kelvo::read_installed_packages_in(where, root.get(), installed.packages);
  if (read == kelvo::read_no_memory) {
    out_of_memory();
  }
  if (read != 0) {
    std::fprintf(stderr, "%s: cannot read the status database %s/status\n", program,
                 where.admin_dir);
    return false;
  }
  packages.reserve(installed.packages.size());
  for (kelvo::installed_package& package : installed.packages) {
    packages.push_back(ask(package.shown, package.info_name, std::move(package.conffiles)));
  }
  return true;
}

kelvo::request_status no_request(void*, const char*, const char*, const char*, bool,
                                 const kelvo::message_sink&) {
  return kelvo::request_failed;  // a check sends nothing
}

int report_packages(const command_line& line, const kelvo::dpkg_location& where,
                    const std::vector<std::string>& names, bool all) {
  std::vector<asked_package> packages;
  if (!ask_packages(where, names, all, packages)) {
    return exit_not_found;
  }
  console out(::isatty(STDERR_FILENO) == 1 && !line.check);
  kelvo::hash_fds fds{-1, -1};
  if (!line.dry_run && !line.check && !take_channel(out.sink(), fds)) {
    return exit_no_channel;
  }
  dry_run_output dry{out};
  kelvo::request_target target = kelvo::channel_target(fds);
  if (line.check) {
    target = kelvo::request_target{no_request, nullptr};
  } else if (line.dry_run) {
    target = kelvo::request_target{write_request_line, &dry};
  }
  std::vector<kelvo::package_to_report> to_report;
  to_report.reserve(packages.size());
  for (const asked_package& package : packages) {
    to_report.push_back({package.info_name.empty() ? nullptr : package.info_name.c_str(),
                         package.conffiles ? package.conffiles->c_str() : nullptr});
  }
  kelvo::package_run run;
  run.where = where;
  const unsigned cpus = kelvo::usable_cpu_count();
  run.jobs = line.jobs != 0 ? line.jobs : std::min(cpus, most_jobs);
  // Big files are read ahead where at least half the CPUs are left to the readers.
  if (2 * std::size_t{run.jobs} <= cpus) {
    run.read_ahead = &kelvo::small_thread_starter();
  }
  run.quiet = line.quiet;
  run.check = line.check;
  run_state state{line, where, packages, out};
  const kelvo::package_listener listener{say_no_digest, say_request_failed, say_checked,
                                         count_package, &state};
  kelvo::report_packages(to_report.data(), to_report.size(), run, target, listener, out.sink());
  if (!out.finish()) {
    state.status = worse(state.status, exit_left_out);
  }
  if (line.check) {
    say_check_summary(state);
    if (const std::size_t not_owned = state.count_of(kelvo::digest_verdict::not_owned);
        not_owned > 0) {
      out.say(std::string(program) + ": verify: " + std::to_string(not_owned) +
              " manifest entries not checked: not a file of the package (--verbose names them)\n");
    }
    return state.status;
  }
  if (const std::size_t missing = state.count_of(kelvo::digest_verdict::missing); missing > 0) {
    out.say(std::string(program) + ": " + std::to_string(missing) +
            " listed files are missing (--verbose names them)\n");
  }
  if (line.verbose) {
    say_summary(state);
  }
  return state.status;
}

int report_file(const command_line& line, const kelvo::dpkg_location& where, const char* package,
                const char* path, const char* mode_text) {
  mode_t mode = 0;
  if (mode_text != nullptr) {
    if (!parse_mode(mode_text, mode)) {
      return wrong_usage(std::string("MODE must be octal digits: ") + mode_text);
    }
  } else {
    // The status of path as the installed system sees it, links followed inside the root.
    const kelvo::heap_text read_at = kelvo::path_under_root(where, path);
    const kelvo::file_descriptor root(where.root[0] != '\0' ? kelvo::open_root(where.root) : -1);
    struct stat status {};
    if (!read_at || (where.root[0] != '\0' && !root) ||
        !kelvo::stat_in_root(root.get(), path, status)) {
      std::fprintf(stderr, "Cannot stat a file %s\n", read_at ? read_at.get() : path);
      return exit_not_found;
    }
    mode = status.st_mode;
  }
  console out(false);
  kelvo::hash_fds fds{-1, -1};
  if ((mode & 0111) != 0 && !line.dry_run && !take_channel(out.sink(), fds)) {
    return exit_no_channel;
  }
  dry_run_output dry{out};
  const kelvo::request_target target =
      line.dry_run ? kelvo::request_target{write_request_line, &dry} : kelvo::channel_target(fds);
  kelvo::digest_verdict verdict = kelvo::digest_verdict::has_digest;
  const kelvo::executable_report_status result =
      kelvo::report_executable_file_at(where, package, path, mode, target, &verdict, out.sink());
  if (!out.finish()) {
    return exit_left_out;
  }
  switch (result) {
    case kelvo::executable_reported:
      return exit_reported;
    case kelvo::executable_no_channel:
      return exit_no_channel;
    case kelvo::executable_no_digest:
      std::fprintf(stderr, "%s: %s: no digest: %s\n", program, path,
                   kelvo::digest_verdict_text(verdict));
      return exit_not_found;
    case kelvo::executable_request_failed:
      return exit_request_failed;
  }
  return exit_request_failed;
}

enum : int { admindir_option = 1, root_option, version_option };

constexpr option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, version_option},
    {"admindir", required_argument, nullptr, admindir_option},
    {"root", required_argument, nullptr, root_option},
    {"jobs", required_argument, nullptr, 'j'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {nullptr, 0, nullptr, 0},
};

constexpr int keep_going = -1;

// Takes the options of argv into line, getopt_long's way with optstring (from the start, and
// optind then at the first operand); keep_going, or the exit status of --help, --version or a
// wrong usage. alone: argv holds nothing but the one option, as --help and --version want.
int take_options(int argc, char** argv, const char* optstring, command_line& line, bool alone) {
  opterr = 0;
  optind = 0;  // from the start, whatever was read before
  for (int choice = 0;
       (choice = ::getopt_long(argc, argv, optstring, long_options, nullptr)) != -1;) {
    switch (choice) {
      case 'h':
      case version_option:
        if (!alone) {
          return wrong_usage(std::string(argv[optind - 1]) + " takes nothing else");
        }
        if (choice == 'h') {
          std::fwrite(usage_text, 1, sizeof usage_text - 1, stdout);
        } else {
          std::printf("%s %s\n", program, KELVO_VERSION);
        }
        return close_text_output();
      case admindir_option:
        line.admindir = optarg;
        break;
      case root_option:
        // As for dpkg-query, the last of the two wins: a root brings its own database.
        line.root = optarg;
        line.admindir = nullptr;
        break;
      case 'j':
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
      case ':':
        return wrong_usage(std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        if (optopt != 0) {
          return wrong_usage(std::string("unknown option -") + static_cast<char>(optopt));
        }
        return wrong_usage(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  return keep_going;
}

}  // namespace

int main(int argc, char** argv) {
  // A hash service that closes its end makes the next request a "Write error" and a failure
  // status, not the end of the run in the middle of a package.
  std::signal(SIGPIPE, SIG_IGN);
  // Running out of memory where the library holds no result for it ends the run there, said,
  // with nothing claimed that was not done: no summary follows.
  std::set_new_handler(out_of_memory);
  // Two heaps for all the threads: the workers allocate little (a package's nodes come in
  // blocks), and a heap of each worker's own would keep what it freed, some 0.3 MiB a worker at
  // the peak; one heap alone made five workers wait for it (7 % longer runs).
  mallopt(M_ARENA_MAX, 2);
  // A dry run's lines in few writes; a terminal keeps its line buffering.
  static char output_buffer[std::size_t{64} * 1024];
  if (::isatty(STDOUT_FILENO) == 0) {
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  }
  command_line line;
  // Options before the command ("+": up to it; ":": a missing value is told apart from an
  // unknown option).
  if (const int status = take_options(argc, argv, "+:hj:nvq", line, argc == 2);
      status != keep_going) {
    return status;
  }
  const int operands = argc - optind;
  if (operands == 0) {
    return wrong_usage("no command given (package, all, file or verify)");
  }
  std::string_view command = argv[optind];
  std::vector<char*> after(argv + optind, argv + argc);
  if (command != "file") {
    // As dpkg-query takes them, options may follow the command too; not for file, whose PATH
    // and MODE may begin with "-" ("--" ends the options in any case).
    after.insert(after.begin(), argv[0]);
    after.push_back(nullptr);
    const int count = static_cast<int>(after.size()) - 1;
    if (const int status = take_options(count, after.data(), ":hj:nvq", line, false);
        status != keep_going) {
      return status;
    }
    after.erase(after.begin(), after.begin() + optind);
    after.pop_back();
  }
  std::vector<std::string> rest(after.begin() + 1, after.end());
  command = after.front();
  if (command == "verify") {
    // verify [package NAME...|all]: the manifests' files against the disk.
    line.check = true;
    if (rest.empty()) {
      rest.emplace_back("all");
    }
    command = rest.front() == "package" ? "package" : rest.front() == "all" ? "all" : "";
    if (command.empty()) {
      return wrong_usage("verify takes package NAME... or all, not " + rest.front());
    }
    rest.erase(rest.begin());
  }
  if (command == "package" || command == "all") {
    if (command == "package" && rest.empty()) {
      return wrong_usage("package needs at least one package name");
    }
    if (command == "all" && !rest.empty()) {
      return wrong_usage("all takes no package name: " + rest.front());
    }
  } else if (command == "file") {
    if (rest.size() < 2 || rest.size() > 3) {
      return wrong_usage("file needs PACKAGE PATH [MODE]");
    }
  } else {
    return wrong_usage("unknown command " + std::string(command));
  }

  kelvo::chosen_location chosen;
  if (kelvo::choose_dpkg_location(line.admindir, line.root, chosen) !=
      kelvo::location_status::chosen) {
    std::fprintf(stderr, "%s: out of memory\n", program);
    return exit_left_out;
  }
  const kelvo::dpkg_location& where = chosen.where;
  if (where.root[0] != '\0' && !kelvo::is_directory(where.root)) {
    return not_a_directory(line.root != nullptr ? "the root" : "DPKG_ROOT", where.root);
  }
  if (command == "file") {
    return report_file(line, where, rest[0].c_str(), rest[1].c_str(),
                       rest.size() == 3 ? rest[2].c_str() : nullptr);
  }
  if (!kelvo::is_directory(where.admin_dir)) {
    const bool from_environment =
        chosen.admin_dir_from == kelvo::location_source::environment && !chosen.admin_dir_from_root;
    return not_a_directory(from_environment ? "DPKG_ADMINDIR" : "the admin directory",
                           where.admin_dir);
  }
  return report_packages(line, where, rest, command == "all");
}
