// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-hashd: a hash service that keeps what it is told. Listens on a Unix stream socket (its
// own, or one that systemd hands over), reads the requests of doc/protocol.md from every client
// it allows, stores each one in an SQLite database and acknowledges it only once its row is
// committed. "kelvo-hashd query" prints what was kept.
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "front_end.h"
#include "report/request_line.h"

namespace {

constexpr char program[] = "kelvo-hashd";

constexpr int usage_status = 64;
constexpr int database_status = 66;
constexpr int system_failure_status = 71;
constexpr int output_failure_status = 74;

constexpr char default_socket[] = "/run/kelvo/hash.sock";
constexpr char default_database[] = "/var/lib/kelvo/hashd.sqlite";
constexpr std::size_t default_max_name = 4096;
constexpr std::size_t default_max_clients = 64;
// Everything of a request but its name: "hash: H 40 ", a digest of 40, " F ", 10 digits of
// length, " " and the line feed.
constexpr std::size_t request_overhead = 11 + 40 + 3 + 10 + 1 + 1;
constexpr char acknowledgement[3] = {'A', 'C', 'K'};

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

// ---- The database ----

struct database_closer {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct statement_closer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

class database {
 public:
  database() = default;
  database(const database&) = delete;
  database& operator=(const database&) = delete;
  ~database() {
    for (sqlite3_stmt* statement : statements_) {
      sqlite3_finalize(statement);
    }
    if (db_ != nullptr) {
      sqlite3_close_v2(db_);
    }
  }
  bool open(const std::string& path, int flags) {
    const int code = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (code != SQLITE_OK) {
      error_ = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
      return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    return true;
  }
  // Fixed text only: every value from outside is bound to a prepared statement.
  bool run(const char* fixed_sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, fixed_sql, nullptr, nullptr, &message) != SQLITE_OK) {
      error_ = message != nullptr ? message : sqlite3_errmsg(db_);
      sqlite3_free(message);
      return false;
    }
    return true;
  }
  sqlite3_stmt* prepare(const char* fixed_sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, fixed_sql, -1, &statement, nullptr) != SQLITE_OK) {
      error_ = sqlite3_errmsg(db_);
      return nullptr;
    }
    statements_.push_back(statement);
    return statement;
  }
  std::string last_error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : error_; }
  const std::string& error() const { return error_; }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  std::string error_;
};

constexpr char schema_sql[] =
    "CREATE TABLE IF NOT EXISTS requests ("
    " id INTEGER PRIMARY KEY,"
    " time INTEGER NOT NULL,"  // microseconds since the epoch, UTC
    " package TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " digest TEXT NOT NULL,"
    " flag TEXT NOT NULL,"
    " uid INTEGER NOT NULL,"
    " pid INTEGER NOT NULL);";

constexpr char insert_sql[] =
    "INSERT INTO requests (time, package, path, digest, flag, uid, pid)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr char select_sql[] =
    "SELECT time, package, path, digest, flag, uid, pid FROM requests"
    " WHERE (?1 IS NULL OR package = ?1) AND (?2 IS NULL OR path = ?2)"
    " AND (?3 IS NULL OR digest = ?3) AND (?4 IS NULL OR time >= ?4) ORDER BY id";

std::int64_t now_microseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

// ---- Numbers and names on the command line ----

bool parse_number(const char* text, std::uint64_t limit, std::uint64_t& number) {
  const char* const end = text + std::strlen(text);
  std::uint64_t value = 0;
  const auto [stop, error] = std::from_chars(text, end, value);
  if (text == end || error != std::errc() || stop != end || value > limit) {
    return false;
  }
  number = value;
  return true;
}

// ---- Serving ----

struct serve_options {
  std::string listen = default_socket;
  std::string db = default_database;
  std::optional<std::string> group;
  std::vector<uid_t> allowed;
  std::size_t max_name = default_max_name;
  std::size_t max_clients = default_max_clients;
  bool durable = false;
};

// A request read and checked, to be stored in the round's transaction.
struct pending_row {
  std::string package;
  std::string path;
  std::string digest;
  char flag = 0;
};

struct client {
  int fd = -1;
  uid_t uid = 0;
  pid_t pid = 0;
  std::string buffer;
  std::vector<pending_row> rows;  // read this round, to be stored, then acknowledged
  bool closing = false;
};

volatile std::sig_atomic_t stop_signal = 0;
extern "C" void on_stop_signal(int signal_number) { stop_signal = signal_number; }

// The descriptor systemd passed (sd_listen_fds(3): LISTEN_PID is this process, LISTEN_FDS
// counts descriptors from 3), or -1. The variables are dropped so that no child inherits them.
int activated_socket() {
  const char* const pid_text = std::getenv("LISTEN_PID");
  const char* const count_text = std::getenv("LISTEN_FDS");
  std::uint64_t pid = 0;
  std::uint64_t count = 0;
  const bool ours = pid_text != nullptr && count_text != nullptr &&
                    parse_number(pid_text, INT32_MAX, pid) && static_cast<pid_t>(pid) == getpid() &&
                    parse_number(count_text, 1024, count) && count >= 1;
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!ours) {
    return -1;
  }
  constexpr int first = 3;
  fcntl(first, F_SETFD, FD_CLOEXEC);
  return first;
}

// Makes the socket at path, mode 0600 (0660 of gid when given): a stale socket there goes
// first. The mode is set by the umask at bind, so the socket is never open to more.
int make_socket(const std::string& path, std::optional<gid_t> gid) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "%s: socket path too long: %s\n", program,
                 kelvo::quoted_path(path).c_str());
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot make a socket: %s\n", program, std::strerror(errno));
    return -1;
  }
  struct stat existing {};
  if (lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
    unlink(path.c_str());
  }
  const mode_t saved = umask(gid ? 0117 : 0177);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  umask(saved);
  if (bound != 0 || (gid && chown(path.c_str(), static_cast<uid_t>(-1), *gid) != 0) ||
      listen(fd, 128) != 0) {
    std::fprintf(stderr, "%s: cannot listen on %s: %s\n", program, kelvo::quoted_path(path).c_str(),
                 std::strerror(bound != 0 ? bind_error : errno));
    close(fd);
    return -1;
  }
  return fd;
}

struct store {
  database db;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;
};

bool open_store(store& kept, const serve_options& opts) {
  if (!kept.db.open(opts.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX) ||
      !kept.db.run("PRAGMA journal_mode=WAL") ||
      !kept.db.run(opts.durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL") ||
      !kept.db.run("PRAGMA busy_timeout=10000") ||
      // A checkpoint flushes the database file to disk: every 16384 pages (64 MiB of WAL at
      // most) rather than SQLite's 1000, so that a run of a few thousand requests, each its own
      // commit, does not wait for one.
      !kept.db.run("PRAGMA wal_autocheckpoint=16384") || !kept.db.run(schema_sql)) {
    std::fprintf(stderr, "%s: cannot open the database %s: %s\n", program,
                 kelvo::quoted_path(opts.db).c_str(), kept.db.error().c_str());
    return false;
  }
  kept.insert = kept.db.prepare(insert_sql);
  kept.begin = kept.db.prepare("BEGIN IMMEDIATE");
  kept.commit = kept.db.prepare("COMMIT");
  kept.rollback = kept.db.prepare("ROLLBACK");
  if (kept.insert == nullptr || kept.begin == nullptr || kept.commit == nullptr ||
      kept.rollback == nullptr) {
    std::fprintf(stderr, "%s: cannot use the database %s: %s\n", program,
                 kelvo::quoted_path(opts.db).c_str(), kept.db.error().c_str());
    return false;
  }
  return true;
}

bool step_done(sqlite3_stmt* statement) {
  const int code = sqlite3_step(statement);
  sqlite3_reset(statement);
  return code == SQLITE_DONE;
}

bool insert_row(store& kept, const client& from, const pending_row& row, std::int64_t time) {
  sqlite3_stmt* const insert = kept.insert;
  sqlite3_bind_int64(insert, 1, time);
  sqlite3_bind_text(insert, 2, row.package.data(), static_cast<int>(row.package.size()),
                    SQLITE_STATIC);
  sqlite3_bind_text(insert, 3, row.path.data(), static_cast<int>(row.path.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert, 4, row.digest.data(), static_cast<int>(row.digest.size()),
                    SQLITE_STATIC);
  sqlite3_bind_text(insert, 5, &row.flag, 1, SQLITE_STATIC);
  sqlite3_bind_int64(insert, 6, from.uid);
  sqlite3_bind_int64(insert, 7, from.pid);
  const bool done = step_done(insert);
  sqlite3_clear_bindings(insert);
  return done;
}

void say_client_fault(const client& from, const std::string& what) {
  std::fprintf(stderr, "%s: connection from uid %u (pid %d) ended: %s\n", program,
               static_cast<unsigned>(from.uid), static_cast<int>(from.pid), what.c_str());
}

bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Takes every whole request in the client's buffer as a row to store; false when the
// connection is to end (said), and then none of its rows of this round is stored.
bool take_requests(client& from, std::size_t max_name) {
  std::size_t offset = 0;
  for (;;) {
    const std::string_view rest = std::string_view(from.buffer).substr(offset);
    kelvo::hash_request request;
    std::size_t consumed = 0;
    const char* error = nullptr;
    const kelvo::parse_status status = kelvo::parse_hash_request(rest, request, consumed, error);
    if (status == kelvo::parse_status::incomplete) {
      if (rest.size() > request_overhead + max_name) {
        say_client_fault(from, "a request longer than " +
                                   std::to_string(request_overhead + max_name) +
                                   " bytes (object names of at most " + std::to_string(max_name) +
                                   " bytes are taken): " + kelvo::quoted_excerpt(rest));
        return false;
      }
      from.buffer.erase(0, offset);
      return true;
    }
    if (status == kelvo::parse_status::malformed) {
      say_client_fault(
          from, std::string("malformed request: ") + error + ": " + kelvo::quoted_excerpt(rest));
      return false;
    }
    if (request.object_name.size() > max_name) {
      say_client_fault(from, "an object name of " + std::to_string(request.object_name.size()) +
                                 " bytes, longer than the limit of " + std::to_string(max_name));
      return false;
    }
    if (has_control_byte(request.digest)) {
      say_client_fault(from, "a digest with a control byte: " + kelvo::quoted_excerpt(rest));
      return false;
    }
    // The parser has made sure that the name holds "::".
    const std::size_t separator = request.object_name.find("::");
    from.rows.push_back({std::string(request.object_name.substr(0, separator)),
                         std::string(request.object_name.substr(separator + 2)),
                         std::string(request.digest), request.flag});
    offset += consumed;
  }
}

bool uid_allowed(const serve_options& opts, uid_t uid) {
  return uid == 0 || uid == geteuid() ||
         std::find(opts.allowed.begin(), opts.allowed.end(), uid) != opts.allowed.end();
}

void accept_clients(int listener, const serve_options& opts, std::vector<client>& clients) {
  while (clients.size() < opts.max_clients) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        std::fprintf(stderr, "%s: cannot accept a connection: %s\n", program, std::strerror(errno));
      }
      return;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
      std::fprintf(stderr, "%s: refused a connection whose peer is unknown: %s\n", program,
                   std::strerror(errno));
      close(fd);
      continue;
    }
    if (!uid_allowed(opts, peer.uid)) {
      std::fprintf(stderr, "%s: refused a connection from uid %u (pid %d)\n", program,
                   static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
      close(fd);
      continue;
    }
    client accepted;
    accepted.fd = fd;
    accepted.uid = peer.uid;
    accepted.pid = peer.pid;
    clients.push_back(std::move(accepted));
  }
}

// Reads what the client has sent; false when it has closed (or failed).
bool read_client(client& from, std::size_t limit) {
  char chunk[16384];
  for (;;) {
    const std::size_t room =
        std::min(sizeof chunk, limit + 1 - std::min(limit, from.buffer.size()));
    const ssize_t got = read(from.fd, chunk, room);
    if (got > 0) {
      from.buffer.append(chunk, static_cast<std::size_t>(got));
      if (from.buffer.size() > limit) {
        return true;  // the parser says it is too long
      }
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      say_client_fault(from, std::string("read error: ") + std::strerror(errno));
    } else if (!from.buffer.empty()) {
      say_client_fault(
          from, "the connection closed inside a request: " + kelvo::quoted_excerpt(from.buffer));
    }
    return false;
  }
}

// Sends the acknowledgements owed, one per row stored; a client that cannot take them (it
// does not read them) is ended.
void acknowledge(client& to) {
  for (std::size_t i = 0; i < to.rows.size(); ++i) {
    if (send(to.fd, acknowledgement, sizeof acknowledgement, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof acknowledgement)) {
      if (errno != EPIPE && errno != ECONNRESET) {
        say_client_fault(to, "cannot send an acknowledgement");
      }
      to.closing = true;
      break;
    }
  }
  to.rows.clear();
}

// Stores every client's rows of the round in one transaction: false when that failed (said).
bool commit_rows(store& kept, std::vector<client>& clients) {
  const std::int64_t time = now_microseconds();
  if (!step_done(kept.begin)) {
    std::fprintf(stderr, "%s: cannot begin a transaction: %s\n", program,
                 kept.db.last_error().c_str());
    return false;
  }
  for (const client& from : clients) {
    for (const pending_row& row : from.rows) {
      if (!insert_row(kept, from, row, time)) {
        std::fprintf(stderr, "%s: cannot store a request: %s\n", program,
                     kept.db.last_error().c_str());
        step_done(kept.rollback);
        return false;
      }
    }
  }
  if (!step_done(kept.commit)) {
    std::fprintf(stderr, "%s: cannot commit: %s\n", program, kept.db.last_error().c_str());
    step_done(kept.rollback);
    return false;
  }
  return true;
}

// One round: what every ready client sent, read and checked, stored in one transaction, and
// only then acknowledged. False when the database failed: nothing of the round is acknowledged.
bool serve_round(store& kept, const serve_options& opts, std::vector<client>& clients,
                 const std::vector<pollfd>& ready) {
  const std::size_t limit = request_overhead + opts.max_name;
  bool any_rows = false;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    client& from = clients[i];
    if ((ready[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      continue;
    }
    const bool open = read_client(from, limit);
    if (!take_requests(from, opts.max_name)) {
      from.rows.clear();
      from.closing = true;
    }
    from.closing = from.closing || !open;
    any_rows = any_rows || !from.rows.empty();
  }
  if (any_rows && !commit_rows(kept, clients)) {
    return false;
  }
  for (client& to : clients) {
    acknowledge(to);
  }
  return true;
}

int serve(const serve_options& opts) {
  store kept;
  if (!open_store(kept, opts)) {
    return database_status;
  }
  std::optional<gid_t> gid;
  if (opts.group) {
    const group* const found = getgrnam(opts.group->c_str());
    if (found == nullptr) {
      kelvo::say_wrong_usage(program, "no group " + *opts.group);
      return usage_status;
    }
    gid = found->gr_gid;
  }
  int listener = activated_socket();
  const bool own_socket = listener < 0;
  if (own_socket) {
    listener = make_socket(opts.listen, gid);
    if (listener < 0) {
      return system_failure_status;
    }
  }
  fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);

  // SIGTERM and SIGINT are taken only while poll waits, so that a round is never cut short.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigset_t waiting;
  sigprocmask(SIG_BLOCK, &stops, &waiting);
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGINT);

  std::vector<client> clients;
  std::vector<pollfd> ready;
  int status = 0;
  while (stop_signal == 0) {
    ready.clear();
    // At the cap the listener is left out: further clients wait in the backlog.
    ready.push_back({clients.size() < opts.max_clients ? listener : -1, POLLIN, 0});
    for (const client& c : clients) {
      ready.push_back({c.fd, POLLIN, 0});
    }
    if (ppoll(ready.data(), ready.size(), nullptr, &waiting) < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::fprintf(stderr, "%s: poll failed: %s\n", program, std::strerror(errno));
      status = system_failure_status;
      break;
    }
    if (!serve_round(kept, opts, clients, ready)) {
      status = database_status;
      break;
    }
    std::erase_if(clients, [](const client& c) {
      if (c.closing) {
        close(c.fd);
      }
      return c.closing;
    });
    if ((ready[0].revents & POLLIN) != 0) {
      accept_clients(listener, opts, clients);
    }
  }
  for (const client& c : clients) {
    close(c.fd);
  }
  if (own_socket) {
    unlink(opts.listen.c_str());
  }
  close(listener);
  return status;
}

// ---- Query ----

struct query_options {
  std::string db = default_database;
  std::optional<std::string> package;
  std::optional<std::string> path;
  std::optional<std::string> digest;
  std::optional<std::int64_t> since;  // microseconds since the epoch
  bool json = false;
};

// Seconds since the epoch, or YYYY-MM-DD[THH:MM:SS] in UTC.
std::optional<std::int64_t> parse_time(const char* text) {
  std::uint64_t seconds = 0;
  if (parse_number(text, std::uint64_t{1} << 40, seconds)) {
    return static_cast<std::int64_t>(seconds) * 1000000;
  }
  tm broken{};
  char tail = 0;
  const int date_fields =
      std::sscanf(text, "%4d-%2d-%2d%c", &broken.tm_year, &broken.tm_mon, &broken.tm_mday, &tail);
  if (date_fields == 4 && tail == 'T') {
    char end = 0;
    const std::size_t time_at = std::strlen(text) - std::strlen(std::strchr(text, 'T')) + 1;
    if (std::sscanf(text + time_at, "%2d:%2d:%2d%c", &broken.tm_hour, &broken.tm_min,
                    &broken.tm_sec, &end) != 3) {
      return std::nullopt;
    }
  } else if (date_fields != 3) {
    return std::nullopt;
  }
  if (broken.tm_mon < 1 || broken.tm_mon > 12 || broken.tm_mday < 1 || broken.tm_mday > 31 ||
      broken.tm_hour > 23 || broken.tm_min > 59 || broken.tm_sec > 60) {
    return std::nullopt;
  }
  broken.tm_year -= 1900;
  broken.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&broken)) * 1000000;
}

std::string format_time(std::int64_t microseconds) {
  const time_t seconds = static_cast<time_t>(microseconds / 1000000);
  tm broken{};
  gmtime_r(&seconds, &broken);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", broken.tm_year + 1900,
                broken.tm_mon + 1, broken.tm_mday, broken.tm_hour, broken.tm_min, broken.tm_sec,
                static_cast<int>(microseconds % 1000000));
  return text;
}

// The length of the well-formed UTF-8 sequence at the start of text (RFC 3629: no overlong
// form, no surrogate, nothing above U+10FFFF), or 0.
std::size_t utf8_sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) {
      return 0;
    }
  }
  return length;
}

// A JSON string (RFC 8259): quotes, backslashes and control characters escaped, well-formed
// UTF-8 as it is, and each byte that is not part of it as the character of that value
// (\u0080 to \u00ff), so that any name gives a valid object.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += text[i++];
    } else if (byte == '\n') {
      out += "\\n";
      ++i;
    } else if (byte == '\t') {
      out += "\\t";
      ++i;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
      ++i;
    } else if (byte < 0x80) {
      out += text[i++];
    } else if (const std::size_t length = utf8_sequence(text.substr(i)); length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
      ++i;
    }
  }
  out += '"';
}

std::string_view column_text(sqlite3_stmt* statement, int column) {
  const auto* const text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return {text != nullptr ? text : "",
          static_cast<std::size_t>(sqlite3_column_bytes(statement, column))};
}

std::string format_row(sqlite3_stmt* row, bool json) {
  const std::int64_t time = sqlite3_column_int64(row, 0);
  const std::string_view package = column_text(row, 1);
  const std::string_view path = column_text(row, 2);
  const std::string_view digest = column_text(row, 3);
  const std::string_view flag = column_text(row, 4);
  const std::string uid = std::to_string(sqlite3_column_int64(row, 5));
  const std::string pid = std::to_string(sqlite3_column_int64(row, 6));
  std::string line;
  if (json) {
    const auto field = [&](const char* name, std::string_view value) {
      line += line.empty() ? "{\"" : ",\"";
      line += name;
      line += "\":";
      append_json_string(line, value);
    };
    field("time", format_time(time));
    field("package", package);
    field("path", path);
    field("digest", digest);
    field("flag", flag);
    line += ",\"uid\":" + uid + ",\"pid\":" + pid + "}\n";
    return line;
  }
  const std::string name = std::string(package) + "::" + std::string(path);
  line = format_time(time) + " " + uid + " " + pid + " " + kelvo::quoted_path(std::string(flag)) +
         " " + (digest.empty() ? std::string("-") : kelvo::quoted_path(std::string(digest))) + " " +
         kelvo::quoted_path(name) + "\n";
  return line;
}

void bind_optional(sqlite3_stmt* statement, int index, const std::optional<std::string>& value) {
  if (value) {
    sqlite3_bind_text(statement, index, value->data(), static_cast<int>(value->size()),
                      SQLITE_STATIC);
  }
}

int query(const query_options& opts) {
  database db;
  sqlite3_stmt* select = nullptr;
  if (!db.open(opts.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX) ||
      !db.run("PRAGMA busy_timeout=10000") || (select = db.prepare(select_sql)) == nullptr) {
    std::fprintf(stderr, "%s: cannot read the database %s: %s\n", program,
                 kelvo::quoted_path(opts.db).c_str(), db.error().c_str());
    return database_status;
  }
  bind_optional(select, 1, opts.package);
  bind_optional(select, 2, opts.path);
  bind_optional(select, 3, opts.digest);
  if (opts.since) {
    sqlite3_bind_int64(select, 4, *opts.since);
  }
  int code = SQLITE_ROW;
  int output_error = 0;
  while ((code = sqlite3_step(select)) == SQLITE_ROW) {
    const std::string line = format_row(select, opts.json);
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() && output_error == 0) {
      output_error = errno;
      break;
    }
  }
  if (output_error == 0 && code != SQLITE_DONE) {
    std::fprintf(stderr, "%s: cannot read the database %s: %s\n", program,
                 kelvo::quoted_path(opts.db).c_str(), db.last_error().c_str());
    return database_status;
  }
  return kelvo::close_standard_output(program, output_error) ? 0 : output_failure_status;
}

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
      if (!parse_number(value, UINT32_MAX - 1, number)) {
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
      if (!parse_number(value, std::size_t{1} << 20, number) || number == 0) {
        return "option --max-name needs a count of bytes from 1 to 1048576";
      }
      opts.max_name = static_cast<std::size_t>(number);
      break;
    case max_clients_option:
      if (!parse_number(value, 4096, number) || number == 0) {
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

int main(int argc, char** argv) {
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
