// SPDX-License-Identifier: GPL-2.0-or-later
#include "pkgdb/control_file.h"

#include <algorithm>

namespace kelvo {
namespace {

// Walks a control text once, line by line, and gives the visitor views into that text, so the text
// must outlive whatever keeps them. A field stays open while continuation lines lengthen it, and
// is passed on, trimmed, when another unindented line, an empty line or the end of the text closes
// it. The lookup of a single field is a visitor over the same scan.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One line of the text, without its newline (and without a carriage return before it).
struct text_line {
  std::string_view text;
  std::size_t next;  // where the following line begins; past the end when none follows
};

text_line line_at(std::string_view text, std::size_t from) {
  const std::size_t newline = text.find('\n', from);
  const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
  std::string_view line = text.substr(from, end - from);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  // Without a newline, next is the size plus 1, which ends the caller's loop. For "A: b" (4
  // characters) that is 5; with a newline added next is 5 too, but now equals the size, so one
  // more, empty line is read.
  return {line, newline == std::string_view::npos ? text.size() + 1 : newline + 1};
}

// The field being read: handed on once no further line continues it.
struct open_field {
  std::string_view name;
  const char* value_start = nullptr;  // none: no field is open
  std::string_view value;
};

// Clearing the field afterwards keeps it from being reported twice; with none open, the visitor is
// not called.
void hand_on(open_field& field, const paragraph_visitor& visitor) {
  if (field.value_start != nullptr) {
    visitor.field(visitor.context, field.name, trimmed_of_white(field.value));
  }
  field = open_field{};
}

struct first_field_search {
  std::string_view name;
  std::string_view found;
  bool in_first = true;
};

}  // namespace

bool is_control_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimmed_of_white(std::string_view text) {
  while (!text.empty() && is_control_white(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_control_white(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

void scan_control_text(std::string_view text, const paragraph_visitor& visitor) {
  bool in_paragraph = false;
  open_field field;
  for (std::size_t at = 0; at <= text.size();) {
    const text_line line = line_at(text, at);
    at = line.next;
    // A line of only spaces is not empty here and so does not end the paragraph, while a lone
    // carriage return, already removed, does.
    if (line.text.empty()) {
      hand_on(field, visitor);
      if (in_paragraph) {
        visitor.end(visitor.context);
      }
      in_paragraph = false;
      continue;
    }
    in_paragraph = true;
    if (is_blank(line.text.front())) {
      if (field.value_start != nullptr) {
        // The value runs on over this line: it is one stretch of the text.
        field.value = std::string_view(
            field.value_start,
            static_cast<std::size_t>(line.text.data() + line.text.size() - field.value_start));
      }
      continue;
    }
    // The open field is closed before the colon is looked for, so a line without one also ends it,
    // and continuation lines after that line are dropped.
    hand_on(field, visitor);
    const std::size_t colon = line.text.find(':');
    if (colon == std::string_view::npos) {
      continue;  // no field: dpkg would refuse the text
    }
    std::string_view name = line.text.substr(0, colon);
    while (!name.empty() && is_blank(name.back())) {
      name.remove_suffix(1);
    }
    field.name = name;
    field.value = line.text.substr(colon + 1);
    field.value_start = field.value.data();
  }
  hand_on(field, visitor);
  if (in_paragraph) {
    visitor.end(visitor.context);
  }
}

std::string_view first_paragraph_field(std::string_view text, std::string_view name) {
  first_field_search search{name, {}, true};
  const paragraph_visitor visitor{
      [](void* context, std::string_view field, std::string_view value) {
        auto& s = *static_cast<first_field_search*>(context);
        // An empty value still has a non-null pointer, so a first match without content counts as
        // found and a later duplicate cannot replace it.
        if (s.in_first && s.found.data() == nullptr && equal_ignoring_case(field, s.name)) {
          s.found = value;
        }
      },
      [](void* context) { static_cast<first_field_search*>(context)->in_first = false; }, &search};
  scan_control_text(text, visitor);
  return search.found;
}

}  // namespace kelvo
