// SPDX-License-Identifier: GPL-2.0-or-later
#include "report_console.h"

#include "report/request_line.h"

#include <stdio_ext.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/output_stream.h"
#include "front_end.h"
#include "report_tool.h"

namespace kelvo::report_tool {

bool console::write_out(const char* line, std::size_t length) {
  const std::lock_guard lock(mutex_);
  clear_progress();
  // Every write to standard output is made under this lock: stdio's own is not needed. A line
  // that would not fit in what is left of the buffer lets the buffer out first: stdio would
  // write a full buffer, a line cut short at its end, and a run that then ends at once (out of
  // memory) would leave that part of a line as its last.
  if (__fpending(stdout) + length > __fbufsize(stdout) && fflush_unlocked(stdout) != 0) {
    output_lost(errno);
    return false;
  }
  if (fwrite_unlocked(line, 1, length, stdout) == length && ferror_unlocked(stdout) == 0) {
    return true;
  }
  output_lost(errno);
  return false;
}

void console::show_progress(std::size_t done, std::size_t total, std::size_t sent, const char* one,
                            const char* many) {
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
  std::fprintf(stderr, "\r%s: %zu of %zu packages, %zu %s\033[K", program, done, total, sent,
               sent == 1 ? one : many);
  shown_ = true;
}

bool console::finish() {
  const std::lock_guard lock(mutex_);
  clear_progress();
  if (!closed_) {
    closed_ = true;
    if (const int error = close_output_stream(stdout, lost_error_); error != 0) {
      output_lost(error);
    }
  }
  return !lost_;
}

void console::write_message(void* context, const char* text, std::size_t length) noexcept {
  auto& self = *static_cast<console*>(context);
  // Also from the thread that gathers ahead, when memory runs out to keep a message for later.
  const std::lock_guard lock(self.mutex_);
  self.clear_progress();
  if (!self.closed_) {
    std::fflush(stdout);
  }
  std::fwrite(text, 1, length, stderr);
}

void console::write_library_message(void* context, const char* text, std::size_t length) noexcept {
  auto& self = *static_cast<console*>(context);
  const std::lock_guard lock(self.mutex_);
  self.clear_progress();
  if (!self.closed_) {
    std::fflush(stdout);
  }
  const std::string_view rest(text, length);
  for (std::size_t at = 0; at < rest.size();) {
    const std::size_t newline = rest.find('\n', at);
    const std::size_t end = newline == std::string_view::npos ? rest.size() : newline + 1;
    const std::string_view line = rest.substr(at, end - at);
    if (self.at_line_start_ && (self.prefix_every_ || !is_hook_message(line))) {
      std::fputs(program, stderr);
      std::fputs(": ", stderr);
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    self.at_line_start_ = line.back() == '\n';
    at = end;
  }
}

bool is_hook_message(std::string_view line) {
  static constexpr std::string_view fixed[] = {
      "No digsigsums file\n",
      "Cannot create list\n",
      "No diversions file\n",
      "Invalid diversions file\n",
      "Malloc failed\n",
      "error reading\n",
      "No KELVO_HASH_FDS environment\n",
      "KELVO_HASH_FDS environment variable is invalid.\n",
  };
  static constexpr std::string_view formatted[] = {
      "Bad entry ", "Unable to seek ", "Cannot stat a file ", "Write error (", "Read error ("};
  return std::find(std::begin(fixed), std::end(fixed), line) != std::end(fixed) ||
         std::any_of(std::begin(formatted), std::end(formatted),
                     [line](std::string_view start) { return line.starts_with(start); });
}

void console::output_lost(int error) {
  if (lost_) {
    return;
  }
  lost_ = true;
  lost_error_ = error;
  kelvo::say_output_lost(program, error);
}

void console::clear_progress() {
  if (shown_) {
    std::fputs("\r\033[K", stderr);
    shown_ = false;
  }
}

request_status write_request_line(void* context, const char* package, const char* path,
                                  const char* digest, bool flag, const message_sink& /*messages*/) {
  auto& output = *static_cast<dry_run_output*>(context);
  const std::size_t size = request_buffer_size(package, path);
  char nearly_every_line[1024];  // a longer one (a long path) takes a buffer of its own
  std::string longer(size <= sizeof nearly_every_line ? 0 : size, '\0');
  char* const line = longer.empty() ? nearly_every_line : longer.data();
  const int length = format_request_line(line, size, package, path, digest, flag);
  if (length >= 0 && output.out.write_out(line, static_cast<std::size_t>(length))) {
    return request_acknowledged;
  }
  return request_failed;
}

}  // namespace kelvo::report_tool
