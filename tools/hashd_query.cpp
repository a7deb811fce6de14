// SPDX-License-Identifier: GPL-2.0-or-later
// "kelvo-hashd query": what the database holds, as text or as JSON lines, escaped.
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "front_end.h"
#include "hashd.h"

namespace kelvo::hashd {

std::optional<std::int64_t> parse_time(const char* text) {
  std::uint64_t seconds = 0;
  if (kelvo::parse_decimal(text, std::uint64_t{1} << 40, seconds)) {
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

namespace {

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

}  // namespace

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

}  // namespace kelvo::hashd
