// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-hashd's service: one thread that polls the listening socket and every client, stores a
// round of requests in one transaction and acknowledges them only once it is committed.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "front_end.h"
#include "hashd.h"
#include "report/request_line.h"

namespace kelvo::hashd {
namespace {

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
                    kelvo::parse_decimal(pid_text, INT32_MAX, pid) &&
                    static_cast<pid_t>(pid) == getpid() &&
                    kelvo::parse_decimal(count_text, 1024, count) && count >= 1;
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

}  // namespace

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

}  // namespace kelvo::hashd
