// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-hashd's parts: its settings, the database it keeps the requests in, the service and the
// query. Only kelvo-hashd's own files include it: it alone links SQLite.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::hashd {

inline constexpr char program[] = "kelvo-hashd";

inline constexpr int usage_status = 64;
inline constexpr int database_status = 66;
inline constexpr int system_failure_status = 71;
inline constexpr int output_failure_status = 74;

inline constexpr char default_socket[] = "/run/kelvo/hash.sock";
inline constexpr char default_database[] = "/var/lib/kelvo/hashd.sqlite";
inline constexpr std::size_t default_max_name = 4096;
inline constexpr std::size_t default_max_clients = 64;
// Everything of a request but its name: "hash: H 40 ", a digest of 40, " F ", 10 digits of
// length, " " and the line feed.
inline constexpr std::size_t request_overhead = 11 + 40 + 3 + 10 + 1 + 1;
inline constexpr char acknowledgement[3] = {'A', 'C', 'K'};

// ---- The database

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

inline constexpr char schema_sql[] =
    "CREATE TABLE IF NOT EXISTS requests ("
    " id INTEGER PRIMARY KEY,"
    " time INTEGER NOT NULL,"  // microseconds since the epoch, UTC
    " package TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " digest TEXT NOT NULL,"
    " flag TEXT NOT NULL,"
    " uid INTEGER NOT NULL,"
    " pid INTEGER NOT NULL);";

inline constexpr char insert_sql[] =
    "INSERT INTO requests (time, package, path, digest, flag, uid, pid)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

inline constexpr char select_sql[] =
    "SELECT time, package, path, digest, flag, uid, pid FROM requests"
    " WHERE (?1 IS NULL OR package = ?1) AND (?2 IS NULL OR path = ?2)"
    " AND (?3 IS NULL OR digest = ?3) AND (?4 IS NULL OR time >= ?4) ORDER BY id";

inline std::int64_t now_microseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

// ---- What the service and the query are told

struct serve_options {
  std::string listen = default_socket;
  std::string db = default_database;
  std::optional<std::string> group;
  std::vector<uid_t> allowed;
  std::size_t max_name = default_max_name;
  std::size_t max_clients = default_max_clients;
  bool durable = false;
};

struct query_options {
  std::string db = default_database;
  std::optional<std::string> package;
  std::optional<std::string> path;
  std::optional<std::string> digest;
  std::optional<std::int64_t> since;  // microseconds since the epoch
  bool json = false;
};

// Serves the socket until SIGTERM or SIGINT; the exit status.
int serve(const serve_options& opts);

// Seconds since the epoch, or YYYY-MM-DD[THH:MM:SS] in UTC, in microseconds; none when the text
// is neither.
std::optional<std::int64_t> parse_time(const char* text);

// Prints what the database holds that opts asks for; the exit status.
int query(const query_options& opts);

}  // namespace kelvo::hashd
