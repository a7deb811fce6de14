// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-hashd: a hash service that keeps what it is told. Listens on a Unix stream socket (its
// own, or one that systemd hands over), reads the requests of doc/protocol.md from every client
// it allows, stores each one in an SQLite database and acknowledges it only once its row is
// committed. "kelvo-hashd query" prints what was kept.
#include <getopt.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "front_end.h"
#include "hashd.h"

namespace kelvo::hashd {
namespace {

constexpr char serve_usage_text[] =
    "Usage: kelvo-hashd [OPTION...]\n"
    "       kelvo-hashd query [QUERY-OPTION...]\n"
    "\n"
    "Serves the hash request protocol on a Unix stream socket: reads each request of every\n"
    "allowed client, stores it as one row of an SQLite database (WAL) with the time, the\n"
    "package, the path, the digest, the flag and the client's uid and pid, and acknowledges it\n"
    "only once that row is committed. A client whose uid is not allowed, a malformed request,\n"
    "an object name longer than the limit or a digest with a control byte ends that\n"
    "connection, with a message on standard error; nothing of it is stored. Under systemd\n"
    "socket activation (LISTEN_PID, LISTEN_FDS) it serves the socket it is given.\n"
    "\n"
    "Options:\n"
    "  --listen PATH       the socket to make (default /run/kelvo/hash.sock), mode 0600\n"
    "  --group NAME        make the socket mode 0660, of group NAME\n"
    "  --db PATH           the database (default /var/lib/kelvo/hashd.sqlite)\n"
    "  --allow-uid UID     also take requests from UID (repeatable)\n"
    "  --allow-user NAME   also take requests from user NAME (repeatable)\n"
    "  --max-name BYTES    the longest object name taken (default 4096)\n"
    "  --max-clients N     connections served at once (default 64); more wait to be accepted\n"
    "  --durable           synchronous=FULL: an acknowledged row survives a power loss too\n"
    "                      (default synchronous=NORMAL: it survives the service's end)\n"
    "  -h, --help          show this text\n"
    "  --version           show the version\n"
    "\n"
    "Root and the service's own uid are always allowed.\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT, 64 on wrong usage, 66 when the database cannot be\n"
    "opened or written, 71 when the socket cannot be made.\n";

constexpr char query_usage_text[] =
    "Usage: kelvo-hashd query [OPTION...]\n"
    "\n"
    "Prints the requests kept in the database, oldest first, one line each:\n"
    "  TIME UID PID FLAG DIGEST PACKAGE::PATH\n"
    "TIME in UTC (2027-01-04T05:20:00.123456Z), an empty DIGEST as \"-\", a name with a\n"
    "control character in double quotes with C escapes.\n"
    "\n"
    "Options:\n"
    "  --db PATH        the database (default /var/lib/kelvo/hashd.sqlite)\n"
    "  --package P      only requests for package P\n"
    "  --path X         only requests for path X\n"
    "  --digest D       only requests with digest D\n"
    "  --since T        only requests at or after T: seconds since the epoch, or\n"
    "                   YYYY-MM-DD[THH:MM:SS] in UTC\n"
    "  --format=FORMAT  text (default), or json: one JSON object per line\n"
    "  -h, --help       show this text\n"
    "  --version        show the version\n"
    "\n"
    "Exit status: 0 (also when nothing matches), 64 on wrong usage, 66 when the database\n"
    "cannot be opened or read, 74 when standard output cannot be written.\n";

// ---- The command line ----

enum option_id : int {
  listen_option = 256,
  group_option,
  db_option,
  allow_uid_option,
  allow_user_option,
  max_name_option,
  max_clients_option,
  durable_option,
  package_option,
  path_option,
  digest_option,
  since_option,
  format_option,
  version_option
};

constexpr option serve_long_options[] = {
    {"listen", required_argument, nullptr, listen_option},
    {"group", required_argument, nullptr, group_option},
    {"db", required_argument, nullptr, db_option},
    {"allow-uid", required_argument, nullptr, allow_uid_option},
    {"allow-user", required_argument, nullptr, allow_user_option},
    {"max-name", required_argument, nullptr, max_name_option},
    {"max-clients", required_argument, nullptr, max_clients_option},
    {"durable", no_argument, nullptr, durable_option},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

constexpr option query_long_options[] = {
    {"db", required_argument, nullptr, db_option},
    {"package", required_argument, nullptr, package_option},
    {"path", required_argument, nullptr, path_option},
    {"digest", required_argument, nullptr, digest_option},
    {"since", required_argument, nullptr, since_option},
    {"format", required_argument, nullptr, format_option},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

int wrong_usage(const std::string& what) {
  kelvo::say_wrong_usage(program, what);
  return usage_status;
}

// getopt_long over argv with the given options; handle(code, value) takes each one and answers
// "" or what was wrong. -1: go on; else the status to exit with.
template <typename Handler>
int parse_options(int argc, char** argv, const option* long_options, std::string_view help,
                  Handler handle) {
  opterr = 0;
  bool help_asked = false;
  bool version_asked = false;
  for (;;) {
    const int previous = optind;
    const int code = getopt_long(argc, argv, ":h", long_options, nullptr);
    if (code == -1) {
      break;
    }
    const char* const word = argv[std::min(previous, argc - 1)];
    if (code == '?' || code == ':') {
      return wrong_usage(kelvo::fault_by_name(long_options, {word, optopt, code == ':'}));
    }
    if (code == 'h') {
      help_asked = true;
    } else if (code == version_option) {
      version_asked = true;
    } else if (const std::string fault = handle(code, optarg); !fault.empty()) {
      return wrong_usage(fault);
    }
  }
  if (help_asked) {
    return kelvo::show_help(program, help) ? 0 : output_failure_status;
  }
  if (version_asked) {
    return kelvo::show_version(program) ? 0 : output_failure_status;
  }
  if (optind < argc) {
    return wrong_usage(std::string("unexpected argument ") + kelvo::quoted_path(argv[optind]));
  }
  return -1;
}

std::string take_serve_option(serve_options& opts, int code, const char* value) {
  std::uint64_t number = 0;
  switch (code) {
    case listen_option:
      opts.listen = value;
      break;
    case group_option:
      opts.group = value;
      break;
    case db_option:
      opts.db = value;
      break;
    case allow_uid_option:
      if (!kelvo::parse_decimal(value, UINT32_MAX - 1, number)) {
        return std::string("option --allow-uid needs a uid, not ") + kelvo::quoted_path(value);
      }
      opts.allowed.push_back(static_cast<uid_t>(number));
      break;
    case allow_user_option: {
      const passwd* const user = getpwnam(value);
      if (user == nullptr) {
        return std::string("no user ") + kelvo::quoted_path(value);
      }
      opts.allowed.push_back(user->pw_uid);
      break;
    }
    case max_name_option:
      if (!kelvo::parse_decimal(value, std::size_t{1} << 20, number) || number == 0) {
        return "option --max-name needs a count of bytes from 1 to 1048576";
      }
      opts.max_name = static_cast<std::size_t>(number);
      break;
    case max_clients_option:
      if (!kelvo::parse_decimal(value, 4096, number) || number == 0) {
        return "option --max-clients needs a count from 1 to 4096";
      }
      opts.max_clients = static_cast<std::size_t>(number);
      break;
    case durable_option:
      opts.durable = true;
      break;
    default:
      return "unknown option";
  }
  return "";
}

std::string take_query_option(query_options& opts, int code, const char* value) {
  switch (code) {
    case db_option:
      opts.db = value;
      break;
    case package_option:
      opts.package = value;
      break;
    case path_option:
      opts.path = value;
      break;
    case digest_option:
      opts.digest = value;
      break;
    case since_option:
      opts.since = parse_time(value);
      if (!opts.since) {
        return std::string(
                   "option --since needs seconds since the epoch or "
                   "YYYY-MM-DD[THH:MM:SS], not ") +
               kelvo::quoted_path(value);
      }
      break;
    case format_option:
      if (std::strcmp(value, "json") != 0 && std::strcmp(value, "text") != 0) {
        return std::string("option --format takes text or json, not ") + kelvo::quoted_path(value);
      }
      opts.json = std::strcmp(value, "json") == 0;
      break;
    default:
      return "unknown option";
  }
  return "";
}

}  // namespace
}  // namespace kelvo::hashd

int main(int argc, char** argv) {
  using namespace kelvo::hashd;
  if (argc >= 2 && std::strcmp(argv[1], "query") == 0) {
    query_options opts;
    const int status = parse_options(
        argc - 1, argv + 1, query_long_options, query_usage_text,
        [&](int code, const char* value) { return take_query_option(opts, code, value); });
    return status >= 0 ? status : query(opts);
  }
  serve_options opts;
  const int status = parse_options(
      argc, argv, serve_long_options, serve_usage_text,
      [&](int code, const char* value) { return take_serve_option(opts, code, value); });
  return status >= 0 ? status : serve(opts);
}
