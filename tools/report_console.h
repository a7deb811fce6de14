// SPDX-License-Identifier: GPL-2.0-or-later
// kelvo-report's standard error and standard output, and a dry run's request lines on the
// latter.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/message.h"
#include "report/channel.h"

namespace kelvo::report_tool {

// Standard error and standard output as this run writes them: every message through one sink,
// which first takes the progress line off the terminal and lets standard output's lines out, so
// that a capture of both in one file shows them in the order they were made.
class console {
 public:
  explicit console(bool progress) : progress_(progress) {}

  // For the tool's own lines, which begin with its name.
  const message_sink& sink() const { return sink_; }
  // For the library's messages: each line begins with the tool's name, but for the hook's own
  // fixed messages (is_hook_message) in a run of one package or file, which keep their bytes.
  const message_sink& library_sink() const { return library_sink_; }
  void prefix_every_line(bool every) { prefix_every_ = every; }

  void say(const std::string& text) { kelvo::say(sink_, text.data(), text.size()); }

  // A line for standard output: false once standard output is gone, which is said once.
  bool write_out(const char* line, std::size_t length);

  // "DONE of TOTAL packages, SENT WHAT", WHAT one (SENT 1) or many.
  void show_progress(std::size_t done, std::size_t total, std::size_t sent, const char* one,
                     const char* many);

  // Standard output written out and closed, its last buffered block included: false, said,
  // when any of it was lost. Messages may still follow.
  bool finish();

 private:
  static void write_message(void* context, const char* text, std::size_t length) noexcept;
  static void write_library_message(void* context, const char* text, std::size_t length) noexcept;
  // Under the lock.
  void output_lost(int error);
  void clear_progress();

  bool progress_;
  bool shown_ = false;
  bool closed_ = false;
  bool lost_ = false;
  int lost_error_ = 0;
  std::chrono::steady_clock::time_point last_{};
  std::mutex mutex_;
  bool prefix_every_ = false;
  bool at_line_start_ = true;  // of the library's messages
  message_sink sink_{write_message, this};
  message_sink library_sink_{write_library_message, this};
};

// Whether line begins as one of the fixed messages that the hook and the original interface
// write ("No digsigsums file", "Write error (%d)" and the others).
bool is_hook_message(std::string_view line);

// Where the requests of a dry run go: their lines to standard output, whose loss (a closed pipe,
// a full disk) costs every line from there on and is said once, by the console.
struct dry_run_output {
  console& out;
};

// A request_target's send for a dry run (context: its dry_run_output).
request_status write_request_line(void* context, const char* package, const char* path,
                                  const char* digest, bool flag, const message_sink& messages);

}  // namespace kelvo::report_tool
