// SPDX-License-Identifier: GPL-2.0-or-later
// dpkg's control-file syntax, as its status database and a package's DEBIAN/control use it:
// paragraphs of "Name: value" fields, read in place.
#pragma once

#include <string_view>

namespace kelvo {

// What a scan hands on: each field of a paragraph in the order of the text, then the end of
// the paragraph.
struct paragraph_visitor {
  // name without the blanks before its colon; value with its continuation lines, trimmed of
  // white space at both ends (a view into the text, never a null one, even when empty).
  void (*field)(void* context, std::string_view name, std::string_view value);
  // The end of a paragraph that held at least one line.
  void (*end)(void* context);
  void* context;
};

// As dpkg reads it: paragraphs are separated by empty lines; a line that begins with a space or
// a tab continues the field before it; a carriage return before a newline is white space. Where
// dpkg refuses a text, this reading goes on: a line that is no field (no colon) is passed over,
// a last line without a newline is read like the others. The text is read to its end.
void scan_control_text(std::string_view text, const paragraph_visitor& visitor);

// White space as dpkg reads it in a control file: space, tab, newline, carriage return,
// vertical tab and form feed.
bool is_control_white(char c);
// text without the white space at either end.
std::string_view trimmed_of_white(std::string_view text);
// c in lower case, where it is an ASCII capital letter.
char ascii_lower(char c);

// Field names are matched as dpkg matches them, without regard to case.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// The value of the first field called name in the first paragraph of text, or a null view when
// that paragraph has none.
std::string_view first_paragraph_field(std::string_view text, std::string_view name);

}  // namespace kelvo
