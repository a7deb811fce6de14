// SPDX-License-Identifier: GPL-2.0-or-later
// What the three tools share as programs: the words of a wrong usage, --help and --version,
// the faults getopt_long reports, the end of standard output, running out of memory, and paths
// shown in messages. Each tool keeps its own words where they differ; the code is here once.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo {

// "PROGRAM: WHAT" and, on a second line, where to read more, on standard error.
void say_wrong_usage(const char* program, const std::string& what);

// "PROGRAM: cannot write standard output: REASON" (REASON: strerror of error), on standard error.
void say_output_lost(const char* program, int error);

// Standard output written out and closed, the last buffered block included: true, or false after
// say_output_lost (earlier_error: the errno of a write that failed before, if any).
bool close_standard_output(const char* program, int earlier_error = 0);

// The text of --help, or "PROGRAM VERSION" for --version, on standard output, closed as
// close_standard_output closes it.
bool show_help(const char* program, std::string_view text);
bool show_version(const char* program);

// "PROGRAM: out of memory" in one write, from any thread and with nothing left to allocate, then
// an exit that runs nothing. after_progress: begin with a newline when standard error is a
// terminal, where a progress line may stand.
[[noreturn]] void exit_out_of_memory(const char* program, int status, bool after_progress) noexcept;

// What getopt_long (with opterr 0 and ":" first in its optstring) refused.
struct refused_option {
  const char* word;    // the argument it was reading ("--name=value", "-x", "--name")
  int code;            // its optopt: the option's value when it knew the option, else 0
  bool value_missing;  // it answered ':'
};

// In words of the option's name as long_options know it: "option --NAME needs a value" (or
// "takes no value"), "ambiguous option --NA (--name, --nap)", "unknown option --WORD[=VALUE]" or
// "unknown option -X".
std::string fault_by_name(const option* long_options, const refused_option& refused);
// In words of the option's code: "option --NAME needs a value" or "takes no value" for the long
// option of that code, else "unknown option --WORD" (without its value) or "unknown option -X".
std::string fault_by_code(const option* long_options, const refused_option& refused);
// In the words given: "option WORD needs a value", "unknown option -X" for a short option's
// code, else "unknown option WORD".
std::string fault_as_given(const refused_option& refused);

// A path for a message: unchanged, or, when it holds a control character (a newline above all),
// in double quotes with C escapes, so that the message stays one line and shows the name whole.
std::string quoted_path(const std::string& path);

// The start of text up to its first newline (at most 160 bytes), in double quotes, every byte
// that is not printable ASCII escaped: for a message about bytes that may be anything.
std::string quoted_excerpt(std::string_view text);

// A decimal number of digits alone (no sign, no white space), at most limit, into number; false,
// with number as it was, for anything else.
bool parse_decimal(const char* text, std::uint64_t limit, std::uint64_t& number);

// A connected Unix stream socket at path (close-on-exec), where a hash service listens; -1 with
// errno when it cannot be had (ENAMETOOLONG for a path longer than a socket address holds).
int connect_unix_socket(const char* path);

}  // namespace kelvo
