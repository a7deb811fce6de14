// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-report: the reporting module's front end. Reports every file of installed packages (some,
// or all that have files on the machine), or one executable file, to the hash service whose
// descriptors KELVO_HASH_FDS names.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/descriptor_io.h"
#include "base/open_file.h"
#include "base/thread.h"
#ifdef KELVO_HAVE_MD5
#include "digest/md5_file.h"
#endif
#include "front_end.h"
#include "pkgdb/admin_dir.h"
#include "pkgdb/original_interface.h"
#include "pkgdb/package_name.h"
#include "pkgdb/whole_file.h"
#include "report/channel.h"
#include "report/executable_report.h"
#include "report/package_report.h"
#include "report/request_line.h"
#include "report_command_line.h"
#include "report_console.h"
#include "report_summary.h"
#include "report_tool.h"

namespace {

using namespace kelvo::report_tool;

// From any thread, with nothing left to allocate.
[[noreturn]] void out_of_memory() { kelvo::exit_out_of_memory(program, exit_left_out, true); }

// A directory that the usage names and that is none: said in one line.
int not_a_directory(const char* what, const std::string& path) {
  std::fprintf(stderr, "%s: %s %s is not a directory\n", program, what, path.c_str());
  return exit_usage;
}

// A run of several packages: all, or package with more than one name.
bool is_several(const command_line& line) {
  return line.command == "all" || line.operands.size() > 1;
}

// A message of one request, held until the request's result tells whether it is worth saying.
class held_message {
 public:
  explicit held_message(const kelvo::message_sink* forward) : forward_(forward) {}

  const kelvo::message_sink& sink() const { return sink_; }
  void pass_on() const { kelvo::say(*forward_, text_, length_); }

 private:
  static void hold(void* context, const char* text, std::size_t length) noexcept {
    auto& self = *static_cast<held_message*>(context);
    if (self.length_ + length > sizeof self.text_) {
      self.pass_on();  // longer than any message of the channel's: at once
      self.length_ = 0;
      kelvo::say(*self.forward_, text, length);
      return;
    }
    std::memcpy(self.text_ + self.length_, text, length);
    self.length_ += length;
  }

  const kelvo::message_sink* forward_;
  char text_[128];
  std::size_t length_ = 0;
  kelvo::message_sink sink_{hold, this};
};

// The channel, taken once for the whole run; false after its messages.
bool take_channel(const kelvo::message_sink& messages, kelvo::hash_fds& fds) {
  const char* const value = std::getenv("KELVO_HASH_FDS");
  if (kelvo::read_hash_fds(value, fds.read_fd, fds.write_fd, messages) == kelvo::hash_fds_read) {
    fds.timeout_ms = kelvo::read_hash_timeout(std::getenv("KELVO_HASH_TIMEOUT"), messages);
    return true;
  }
  if (value == nullptr) {
    std::fprintf(stderr,
                 "%s: run it under a hash service (kelvo-hash-peer -- kelvo-report ...), or use "
                 "--dry-run\n",
                 program);
  }
  return false;
}

// The packages a run is asked for, in order; false after its message when the status database
// that all needs cannot be read.
bool ask_packages(const kelvo::dpkg_location& where, const command_line& line,
                  std::vector<kelvo::asked_package>& packages) {
  // Inside the root, as every file of its database is read.
  const kelvo::file_descriptor root(where.root[0] != '\0' ? kelvo::open_root(where.root) : -1);
  if (line.command != "all") {
    packages = kelvo::ask_for_packages(where, root.get(), line.operands);
    return true;
  }
  const int read = kelvo::ask_for_installed_packages(where, root.get(), packages);
  if (read == kelvo::read_no_memory) {
    out_of_memory();
  }
  if (read != 0) {
    std::fprintf(stderr, "%s: cannot read the status database %s/status\n", program,
                 where.admin_dir);
    return false;
  }
  return true;
}

// The hash service as this tool talks to it: a closed channel's own message ("Write error",
// "Read error") is left out, as the run's end says once what the closing cost.
kelvo::request_status send_on_channel(void* context, const char* package, const char* path,
                                      const char* digest, bool flag,
                                      const kelvo::message_sink& messages) {
  const auto& fds = *static_cast<const kelvo::hash_fds*>(context);
  held_message held{&messages};
  const kelvo::request_status result =
      kelvo::send_hash_request(package, path, digest, flag, fds.read_fd, fds.write_fd, held.sink());
  if (result != kelvo::request_channel_closed) {
    held.pass_on();
  }
  return result;
}

kelvo::request_status no_request(void*, const char*, const char*, const char*, bool,
                                 const kelvo::message_sink&) {
  return kelvo::request_failed;  // a check sends nothing
}

// The target of a run's requests: none for a check, standard output for a dry run, else the
// channel.
kelvo::request_target target_of(const command_line& line, const kelvo::hash_fds& fds,
                                dry_run_output& dry) {
  if (line.check) {
    return kelvo::request_target{no_request, nullptr};
  }
  if (line.dry_run) {
    return kelvo::request_target{write_request_line, &dry};
  }
  return kelvo::request_target{send_on_channel, const_cast<kelvo::hash_fds*>(&fds)};
}

kelvo::package_run run_of(const command_line& line, const kelvo::dpkg_location& where) {
  kelvo::package_run run;
  run.where = where;
  const unsigned cpus = kelvo::usable_cpu_count();
  run.jobs = line.jobs != 0 ? line.jobs : std::min(cpus, most_jobs);
  // Big files are read ahead where at least half the CPUs are left to the readers.
  if (2 * std::size_t{run.jobs} <= cpus) {
    run.read_ahead = &kelvo::small_thread_starter();
  }
  // In a run of several packages, the tool counts what has no manifest instead.
  run.quiet = line.quiet || is_several(line);
  run.quiet_when_not_installed = true;  // the tool says "not installed"
  run.stop_when_channel_closed = true;
  run.verify = line.check;
#ifdef KELVO_HAVE_MD5
  run.md5 = kelvo::md5_of_file;
#endif
  return run;
}

int report_packages(const command_line& line, const kelvo::dpkg_location& where) {
  std::vector<kelvo::asked_package> packages;
  if (!ask_packages(where, line, packages)) {
    return exit_not_found;
  }
  console out(::isatty(STDERR_FILENO) == 1 && !line.check);
  out.prefix_every_line(is_several(line));
  kelvo::hash_fds fds{-1, -1};
  if (!line.dry_run && !line.check && !take_channel(out.library_sink(), fds)) {
    return exit_no_channel;
  }
  dry_run_output dry{out};
  std::vector<kelvo::package_to_report> to_report;
  to_report.reserve(packages.size());
  for (const kelvo::asked_package& package : packages) {
    // A refused name has no info name, and takes its place with none.
    to_report.push_back({package.info_name.empty() ? nullptr : package.info_name.c_str(),
                         package.conffiles ? package.conffiles->c_str() : nullptr});
  }
  run_state state{where, packages, out, line.verbose, line.dry_run, line.check, line.dpkg_format};
  state.several = is_several(line);
  state.quiet = line.quiet;
  kelvo::report_packages(to_report.data(), to_report.size(), run_of(line, where),
                         target_of(line, fds, dry), listener_of(state), out.library_sink());
  if (!out.finish()) {
    state.status = worse(state.status, exit_left_out);
  }
  say_end_of_run(state);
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
      std::fprintf(stderr, "%s: Cannot stat a file %s\n", program, read_at ? read_at.get() : path);
      return exit_not_found;
    }
    mode = status.st_mode;
  }
  console out(false);
  kelvo::hash_fds fds{-1, -1};
  if ((mode & 0111) != 0 && !line.dry_run && !take_channel(out.library_sink(), fds)) {
    return exit_no_channel;
  }
  dry_run_output dry{out};
  const kelvo::request_target target =
      line.dry_run ? kelvo::request_target{write_request_line, &dry} : kelvo::channel_target(fds);
  kelvo::digest_verdict verdict = kelvo::digest_verdict::has_digest;
  const kelvo::executable_report_status result = kelvo::report_executable_file_at(
      where, package, path, mode, target, &verdict, out.library_sink());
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

// The location of the run, checked: chosen, or the exit status after its message.
int choose_location(const command_line& line, kelvo::chosen_location& chosen) {
  if (kelvo::choose_dpkg_location(line.admindir, line.root, chosen) !=
      kelvo::location_status::chosen) {
    std::fprintf(stderr, "%s: out of memory\n", program);
    return exit_left_out;
  }
  const kelvo::dpkg_location& where = chosen.where;
  if (where.root[0] != '\0' && !kelvo::is_directory(where.root)) {
    return not_a_directory(line.root != nullptr ? "the root" : "DPKG_ROOT", where.root);
  }
  if (line.command != "file" && !kelvo::is_directory(where.admin_dir)) {
    const bool from_environment =
        chosen.admin_dir_from == kelvo::location_source::environment && !chosen.admin_dir_from_root;
    return not_a_directory(from_environment ? "DPKG_ADMINDIR" : "the admin directory",
                           where.admin_dir);
  }
  return keep_going;
}

}  // namespace

int main(int argc, char** argv) {
  // A hash service that closes its end makes the next request fail with the channel closed,
  // which the run says once at its end, not the end of the run in the middle of a package.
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
  if (const int status = read_command_line(argc, argv, line); status != keep_going) {
    return status;
  }
  kelvo::chosen_location chosen;
  if (const int status = choose_location(line, chosen); status != keep_going) {
    return status;
  }
  if (line.command == "file") {
    const std::vector<std::string>& rest = line.operands;
    return report_file(line, chosen.where, rest[0].c_str(), rest[1].c_str(),
                       rest.size() == 3 ? rest[2].c_str() : nullptr);
  }
  return report_packages(line, chosen.where);
}
