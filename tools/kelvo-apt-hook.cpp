// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-apt-hook: apt's DPkg::Pre-Install-Pkgs command (protocol version 3 on standard input).
// Before apt starts dpkg, it sends for each package to be unpacked the requests that the preinst
// hook sends when dpkg unpacks it, from the .deb's control files extracted by dpkg-deb.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/descriptor_io.h"
#include "base/message.h"
#include "front_end.h"
#include "report/channel.h"
#include "report/script_report.h"

namespace {

constexpr const char* program = "kelvo-apt-hook";
constexpr int output_failure_status = 74;
constexpr int not_reported_status = 1;
constexpr const char* default_socket = "/run/kelvo/hash.sock";
constexpr const char* default_admin_dir = "/var/lib/dpkg";

constexpr std::string_view usage_text =
    "Usage: kelvo-apt-hook\n"
    "       kelvo-apt-hook --help | --version\n"
    "\n"
    "apt's DPkg::Pre-Install-Pkgs command, with DPkg::Tools::Options::/usr/bin/kelvo-apt-hook::\n"
    "Version \"3\": for each .deb that the run will unpack, it extracts the control files with\n"
    "dpkg-deb and sends to the hash service the requests that kelvo-preinst-hook sends when dpkg\n"
    "unpacks the package, before dpkg is started.\n"
    "\n"
    "The hash service: KELVO_HASH_FDS when set, else the Unix socket KELVO_HASH_SOCKET, else the\n"
    "configuration item Kelvo::Socket, else /run/kelvo/hash.sock. KELVO_HASH_TIMEOUT limits each\n"
    "request (milliseconds).\n"
    "\n"
    "Exit status: 0, whatever was not reported (said on standard error), unless the configuration\n"
    "item Kelvo::FailClosed is true: then 1 when any package could not be reported. 64 for a\n"
    "wrong usage. See kelvo-apt-hook(8).\n";

// What the run takes from apt's configuration space.
struct apt_settings {
  std::string admin_dir = default_admin_dir;
  std::string socket;
  bool fail_closed = false;
};

// A value of the configuration space with its %-escapes undone.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string hex(text.substr(i + 1, 2));
      char* end = nullptr;
      const long value = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out += static_cast<char>(value);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// apt's words for true.
bool is_true(const std::string& value) {
  const std::string word = lower(value);
  return word == "true" || word == "yes" || word == "on" || word == "1" || word == "enable";
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// One key=value line of the configuration space. Names are compared without case, as apt does.
void take_setting(const std::string& line, apt_settings& settings, bool& admindir_next) {
  const std::size_t equals = line.find('=');
  if (equals == std::string::npos) {
    return;
  }
  const std::string key = lower(percent_decoded(line.substr(0, equals)));
  const std::string value = percent_decoded(line.substr(equals + 1));
  if (key == "dir::state::status" && !value.empty()) {
    settings.admin_dir = directory_of(value);
  } else if (key == "kelvo::socket") {
    settings.socket = value;
  } else if (key == "kelvo::failclosed") {
    settings.fail_closed = is_true(value);
  } else if (key == "dpkg::options::") {
    // dpkg's own --admindir, which apt passes on to it, wins over the status file's directory.
    if (admindir_next) {
      settings.admin_dir = value;
    } else if (value.rfind("--admindir=", 0) == 0) {
      settings.admin_dir = value.substr(std::strlen("--admindir="));
    }
    admindir_next = value == "--admindir";
  }
}

// The .deb files of the package action lines: the last field when it is no **CONFIGURE** or
// **REMOVE** (or another word in asterisks).
std::vector<std::string> debs_of(std::istream& in, apt_settings& settings, bool& understood) {
  std::vector<std::string> debs;
  std::string line;
  understood =
      static_cast<bool>(std::getline(in, line)) && (line == "VERSION 3" || line == "VERSION 2");
  if (!understood) {
    return debs;
  }
  bool admindir_next = false;
  bool in_settings = true;
  while (std::getline(in, line)) {
    if (in_settings) {
      if (line.empty()) {
        in_settings = false;
      } else {
        take_setting(line, settings, admindir_next);
      }
      continue;
    }
    const std::size_t space = line.rfind(' ');
    const std::string action = space == std::string::npos ? line : line.substr(space + 1);
    if (!action.empty() && action.rfind("**", 0) != 0) {
      debs.push_back(action);
    }
  }
  return debs;
}

// The channel: KELVO_HASH_FDS when set, else a connected socket (held by socket_fd); false after
// a message.
bool open_channel(const apt_settings& settings, kelvo::hash_fds& fds,
                  kelvo::file_descriptor& socket_fd) {
  if (const char* value = std::getenv("KELVO_HASH_FDS"); value != nullptr) {
    if (kelvo::read_hash_fds(value, fds.read_fd, fds.write_fd, kelvo::standard_error()) !=
        kelvo::hash_fds_read) {
      return false;
    }
  } else {
    const char* from_env = std::getenv("KELVO_HASH_SOCKET");
    const std::string path = from_env != nullptr && *from_env != '\0' ? from_env
                             : !settings.socket.empty()               ? settings.socket
                                                                      : default_socket;
    socket_fd.reset(kelvo::connect_unix_socket(path.c_str()));
    if (!socket_fd) {
      std::fprintf(stderr, "%s: cannot connect %s: %s\n", program, kelvo::quoted_path(path).c_str(),
                   std::strerror(errno));
      return false;
    }
    fds.read_fd = fds.write_fd = socket_fd.get();
  }
  fds.timeout_ms =
      kelvo::read_hash_timeout(std::getenv("KELVO_HASH_TIMEOUT"), kelvo::standard_error());
  return true;
}

// dpkg-deb --control DEB DIR, its messages on standard error; true when it succeeded.
bool extract_control(const std::string& deb, const std::string& dir) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    return false;
  }
  if (pid == 0) {
    // Standard input is apt's list, which dpkg-deb has no business reading.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
    }
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    // Ignored here for the channel's sake; dpkg-deb's own pipes want the default.
    std::signal(SIGPIPE, SIG_DFL);
    const char* const argv[] = {"dpkg-deb", "--control", deb.c_str(), dir.c_str(), nullptr};
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Removes dir and the plain files in it (control members are never directories).
void remove_directory(const std::string& dir) {
  if (DIR* const listing = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") {
        std::string path = dir;
        path += '/';
        path += name;
        ::unlink(path.c_str());
      }
    }
    ::closedir(listing);
  }
  ::rmdir(dir.c_str());
}

// The package's name as dpkg names its info files, and the hook's requests with it: NAME:ARCH
// for a Multi-Arch: same package, else NAME. Empty when the control file has no Package field.
std::string package_name(const std::string& control_path) {
  std::FILE* const file = std::fopen(control_path.c_str(), "re");
  if (file == nullptr) {
    return {};
  }
  std::string name;
  std::string arch;
  std::string multi_arch;
  char* line = nullptr;
  std::size_t size = 0;
  while (::getline(&line, &size, file) > 0) {
    const std::string text = line;
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || text[0] == ' ' || text[0] == '\t') {
      continue;
    }
    const std::string field = lower(text.substr(0, colon));
    std::string value = text.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    if (field == "package") {
      name = value;
    } else if (field == "architecture") {
      arch = value;
    } else if (field == "multi-arch") {
      multi_arch = lower(value);
    }
  }
  std::free(line);
  std::fclose(file);
  if (!name.empty() && multi_arch == "same" && !arch.empty()) {
    name += ":" + arch;
  }
  return name;
}

struct run_state {
  run_state(const apt_settings& given, const std::string& directory)
      : settings(given), scratch(directory) {}

  const apt_settings& settings;
  const std::string& scratch;
  kelvo::hash_fds fds{-1, -1};
  kelvo::file_descriptor socket_fd;
  bool channel_tried = false;
  bool channel_open = false;
  bool channel_failed = false;  // a request failed on it
};

// Reports one .deb; false (after saying so) when it could not be reported.
bool report_deb(run_state& run, const std::string& deb) {
  const std::string control_dir = run.scratch + "/tmp.ci";
  if (!extract_control(deb, control_dir)) {
    remove_directory(control_dir);
    std::fprintf(stderr, "%s: %s: not reported: its control files cannot be read\n", program,
                 kelvo::quoted_path(deb).c_str());
    return false;
  }
  const std::string name = package_name(control_dir + "/control");
  bool reported = false;
  if (name.empty()) {
    std::fprintf(stderr, "%s: %s: not reported: its control file names no package\n", program,
                 kelvo::quoted_path(deb).c_str());
  } else {
    if (!run.channel_tried) {
      run.channel_tried = true;
      run.channel_open = open_channel(run.settings, run.fds, run.socket_fd);
    }
    if (run.channel_open) {
      reported = kelvo::report_extracted_scripts(
                     run.scratch.c_str(), run.settings.admin_dir.c_str(), name.c_str(), run.fds,
                     kelvo::standard_error()) == kelvo::scripts_reported;
      // A request that failed leaves the channel in an unknown state: nothing more goes on it.
      run.channel_open = reported;
      run.channel_failed = !reported;
    }
    if (!reported) {
      std::fprintf(stderr, "%s: %s: not reported: %s\n", program, name.c_str(),
                   run.channel_failed ? "the hash service failed" : "no hash service");
    }
  }
  remove_directory(control_dir);
  return reported;
}

std::string scratch_parent() {
  const char* const tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    return kelvo::show_help(program, usage_text) ? 0 : output_failure_status;
  }
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    return kelvo::show_version(program) ? 0 : output_failure_status;
  }
  if (argc > 1) {
    kelvo::say_wrong_usage(program, std::string("unexpected argument ") + argv[1]);
    return 64;
  }
  // A service that goes away shows up as a failed write, not as the end of this program.
  std::signal(SIGPIPE, SIG_IGN);
  apt_settings settings;
  bool understood = false;
  const std::vector<std::string> debs = debs_of(std::cin, settings, understood);
  if (!understood) {
    std::fprintf(stderr,
                 "%s: standard input is not apt's list in version 3 (set "
                 "DPkg::Tools::Options::/usr/bin/kelvo-apt-hook::Version \"3\"): nothing "
                 "reported\n",
                 program);
    return settings.fail_closed ? not_reported_status : 0;
  }
  std::string scratch = scratch_parent() + "/kelvo-apt-hook.XXXXXX";
  if (debs.empty()) {
    return 0;
  }
  if (::mkdtemp(scratch.data()) == nullptr) {
    std::fprintf(stderr, "%s: cannot make a directory in %s: %s: nothing reported\n", program,
                 kelvo::quoted_path(scratch_parent()).c_str(), std::strerror(errno));
    return settings.fail_closed ? not_reported_status : 0;
  }
  run_state run{settings, scratch};
  std::size_t left_out = 0;
  for (const std::string& deb : debs) {
    if (!report_deb(run, deb)) {
      ++left_out;
    }
  }
  remove_directory(scratch);
  if (left_out == 0) {
    return 0;
  }
  std::fprintf(stderr, "%s: %zu of %zu packages not reported%s\n", program, left_out, debs.size(),
               settings.fail_closed ? "; Kelvo::FailClosed stops the run" : "");
  return settings.fail_closed ? not_reported_status : 0;
}
