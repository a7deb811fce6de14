// SPDX-License-Identifier: GPL-2.0-or-later
#include "pkgdb/diversions.h"

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ownership.h"
#include "pkgdb/original_interface.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using namespace std::string_literals;

// Checks the diversion table from parsing to lookup: text becomes a table and its records, a file
// in an admin directory is loaded into one, and a package and path are looked up in it. The load
// cases write a file, load it, then compare stderr and the flattened records with what is
// expected. The lookup cases parse text directly and need no file. Tests that do use a file share
// a fixture with a scratch admin directory, and write the file before loading it.
kelvo::heap_text loaded_text(const std::string& bytes) {
  // One byte more than the content, for the terminator: "/a\n/b\np\n" has 8 bytes and takes 9.
  kelvo::heap_text text = kelvo::heap_alloc_text(bytes.size() + 1);
  std::memcpy(text.get(), bytes.data(), bytes.size());
  text.get()[bytes.size()] = '\0';
  return text;
}

kelvo::diversion_table_ptr table_of(const std::string& bytes) {
  return kelvo::diversion_table_ptr(
      kelvo::diversion_table_from_text(loaded_text(bytes), kelvo::standard_error()));
}

// The records as "from|to|package", after checking that the table and its records are one
// block and that every string lies inside the table's text.
std::vector<std::string> records_of(const kelvo::diversion_table& table, std::size_t text_size) {
  // EXPECT rather than ASSERT, here and below, because ASSERT can only be used in a function
  // returning void.
  EXPECT_EQ(reinterpret_cast<const char*>(table.records),
            reinterpret_cast<const char*>(&table) + sizeof(kelvo::diversion_table));
  std::vector<std::string> records;
  // The range is half-open and text_size counts the terminator. Only the start of a field is
  // checked, not where it ends.
  const auto inside = [&](const char* field) {
    return field >= table.text && field < table.text + text_size;
  };
  for (std::int32_t index = 0; index < table.count; ++index) {
    const kelvo::diversion& record = table.records[index];
    EXPECT_TRUE(inside(record.from_path) && inside(record.to_path) &&
                inside(record.diverting_package))
        << "record " << index;
    // The leading std::string makes each + a concatenation instead of pointer arithmetic. A group
    // of three empty lines comes out as "||".
    records.push_back(std::string(record.from_path) + "|" + record.to_path + "|" +
                      record.diverting_package);
  }
  return records;
}

struct load_case {
  const char* name;
  std::string content;
  std::vector<std::string> records;  // empty: no table
  std::string messages;
};

// Expectations follow the count of newlines before the first NUL. None gives no table and no
// message, a multiple of three gives one record per three lines, and any other count gives the
// message. So four_lines is refused with 4, while the same text without its last newline has 3 and
// yields one record, its tail ignored. The s suffix keeps the bytes after an embedded NUL, where a
// plain literal would be cut short.
const load_case load_cases[] = {
    {"empty_file", "", {}, ""},
    {"no_newline_at_all", "/usr/bin/tool", {}, ""},
    {"one_group",
     "/usr/bin/tool\n/usr/bin/tool.real\na\n",
     {"/usr/bin/tool|/usr/bin/tool.real|a"},
     ""},
    {"groups_in_file_order_with_empty_lines",
     "/a\n/b\np\n\n\n\n/c\n/d\nq\n",
     {"/a|/b|p", "||", "/c|/d|q"},
     ""},
    {"spaces_and_carriage_returns_are_ordinary",
     "/a b\r\n /b\r\np q\r\n",
     {"/a b\r| /b\r|p q\r"},
     ""},
    {"two_lines", "/a\n/b\n", {}, "Invalid diversions file\n"},
    {"third_line_without_newline", "/a\n/b\np", {}, "Invalid diversions file\n"},
    {"four_lines", "/a\n/b\np\n/c\n", {}, "Invalid diversions file\n"},
    {"fourth_line_without_newline_not_read", "/a\n/b\np\n/c", {"/a|/b|p"}, ""},
    {"nul_ends_the_text", "/a\n/b\np\n\0/c\n/d\nq\n"s, {"/a|/b|p"}, ""},
    {"nul_cuts_a_group_short", "/a\n/b\0\np\n"s, {}, "Invalid diversions file\n"},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const load_case& c, std::ostream* out) { *out << c.name; }

// ADMIN_DIR/diversions, in a scratch admin directory that DPKG_ADMINDIR names.
class Diversions : public testing::Test {
 protected:
  // Must stay ahead of diversions_path, which is built from it: members are initialised in
  // declaration order.
  const kelvo::test::scratch_admin_dir admin;
  const std::string diversions_path = admin / "diversions";
};

class DiversionLoad : public Diversions, public testing::WithParamInterface<load_case> {};

TEST_P(DiversionLoad, ReadsWholeGroupsOfThreeLines) {
  const load_case& c = GetParam();
  kelvo::test::write_file(diversions_path, c.content);

  // Starts after the file is written, so it holds only what the load prints.
  kelvo::test::stderr_capture capture;
  const kelvo::diversion_table_ptr table(kelvo::diversion_table_load());
  EXPECT_EQ(capture.text(), c.messages);
  // An empty list stands for a null table, so a case cannot ask for a table with zero records.
  if (c.records.empty()) {
    EXPECT_EQ(table, nullptr);
    return;
  }
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->count, static_cast<std::int32_t>(c.records.size()));
  // The extra byte is the terminator after the file's content.
  EXPECT_EQ(records_of(*table, c.content.size() + 1), c.records);
}

INSTANTIATE_TEST_SUITE_P(Diversion, DiversionLoad, testing::ValuesIn(load_cases),
                         [](const testing::TestParamInfo<load_case>& info) {
                           // GoogleTest needs these names to be unique and made of letters, digits
                           // and underscores, which limits what a new case may be called.
                           return std::string(info.param.name);
                         });

TEST_F(Diversions, UnreadableFileMeansNoDiversions) {
  {
    // Each load has its own capture, so the second check cannot pass on the first load's message.
    kelvo::test::stderr_capture capture;
    EXPECT_EQ(kelvo::diversion_table_load(), nullptr);
    EXPECT_EQ(capture.text(), "No diversions file\n");
  }
  kelvo::test::make_dirs(diversions_path);  // opens, but cannot be read
  {
    kelvo::test::stderr_capture capture;
    EXPECT_EQ(kelvo::diversion_table_load(), nullptr);
    EXPECT_EQ(capture.text(), "No diversions file\n");
  }
  const char* path = "/usr/bin/tool";
  // EXPECT_EQ on char pointers compares addresses: without a table, the very pointer passed in
  // comes back.
  EXPECT_EQ(kelvo::diversion_table_lookup(nullptr, "a", path), path);
  kelvo::diversion_table_free(nullptr);
}

TEST_F(Diversions, FileIsReadAfreshOnEveryLoad) {
  kelvo::test::write_file(diversions_path, "/a\n/b\np\n");
  const kelvo::diversion_table_ptr first(kelvo::diversion_table_load());
  kelvo::test::write_file(diversions_path, "/a\n/c\np\n");
  // The first table is still held here, so the lookups also show that a second load leaves it
  // unchanged.
  const kelvo::diversion_table_ptr second(kelvo::diversion_table_load());
  ASSERT_TRUE(first && second);
  // "q" is not the diverting package "p"; asking as "p" would skip the record and return "/a".
  EXPECT_STREQ(kelvo::diversion_table_lookup(first.get(), "q", "/a"), "/b");
  EXPECT_STREQ(kelvo::diversion_table_lookup(second.get(), "q", "/a"), "/c");
}

TEST_F(Diversions, AdminDirGivenIsReadInPlaceOfTheEnvironments) {
  kelvo::test::write_file(diversions_path, "/a\n/b\np\n");
  const kelvo::test::scratch_dir other;
  kelvo::test::write_file(other / "diversions", "/a\n/c\np\n");
  const kelvo::diversion_table_ptr table(
      kelvo::diversion_table_load_from(other.path().c_str(), kelvo::standard_error()));
  ASSERT_NE(table, nullptr);
  EXPECT_STREQ(kelvo::diversion_table_lookup(table.get(), "q", "/a"), "/c");
}

struct lookup_case {
  const char* package;
  const char* path;
  const char* reported;
};

TEST(Diversion, LookupTakesTheFirstDiversionHeldByAnotherPackage) {
  const kelvo::diversion_table_ptr table = table_of(
      "/usr/bin/tool\n/usr/bin/tool.real\na\n"
      "/x\n/x.own\nb\n"
      "/x\n/x.c\nc\n"
      "/x\n/x.d\nd\n"
      "/usr/bin/tool.real\n/usr/bin/tool.again\nz\n"
      "/cr\r\n/cr.moved\nz\n");
  ASSERT_NE(table, nullptr);
  const lookup_case cases[] = {
      {"b", "/usr/bin/tool", "/usr/bin/tool.real"},
      {"a", "/usr/bin/tool", "/usr/bin/tool"},             // own diversions never apply
      {"ab", "/usr/bin/tool", "/usr/bin/tool.real"},       // whole names compared
      {"b", "/x", "/x.c"},                                 // own one passed over, next one applies
      {"a", "/x", "/x.own"},                               // the first in file order
      {"a", "/usr/bin/tool.real", "/usr/bin/tool.again"},  // from_path of its own record
      {"a", "/x.c", "/x.c"},                               // a to_path alone is not diverted
      {"a", "/usr/bin/too", "/usr/bin/too"},
      {"a", "/usr/bin/tool2", "/usr/bin/tool2"},
      {"a", "/cr", "/cr"},  // the carriage return is part of from_path
      {"a", "/cr\r", "/cr.moved"},
      {"a", "", ""},
      // dpkg compares the holder with the package's name without its architecture: foo:amd64's
      // own diversion (held by "a") never applies to it, another's does.
      {"a:amd64", "/usr/bin/tool", "/usr/bin/tool"},
      {"a:i386", "/x", "/x.own"},
      {"b:amd64", "/x", "/x.c"},
      {"ab:amd64", "/usr/bin/tool", "/usr/bin/tool.real"},
      {"a:", "/usr/bin/tool", "/usr/bin/tool"},
  };
  for (const lookup_case& c : cases) {
    EXPECT_STREQ(kelvo::diversion_table_lookup(table.get(), c.package, c.path), c.reported)
        << c.package << " " << c.path;
  }

  // The result is the table's own to_path (no second lookup), or the path that was given.
  EXPECT_EQ(kelvo::diversion_table_lookup(table.get(), "b", "/usr/bin/tool"),
            table->records[0].to_path);
  const char* own = "/usr/bin/tool";
  EXPECT_EQ(kelvo::diversion_table_lookup(table.get(), "a", own), own);
  EXPECT_EQ(kelvo::diversion_table_lookup(table.get(), nullptr, own), own);
  EXPECT_EQ(kelvo::diversion_table_lookup(table.get(), "b", nullptr), nullptr);
}

TEST(Diversion, NoBlockForTheTableMeansNoDiversions) {
  // The text is the first block taken while armed, the table's block the second: once the
  // table cannot be had, nothing taken may be left.
  const kelvo::test::alloc_fault fault(2);
  kelvo::heap_text text = loaded_text("/a\n/b\np\n");
  kelvo::test::stderr_capture capture;
  kelvo::diversion_table* table =
      kelvo::diversion_table_from_text(std::move(text), kelvo::standard_error());
  EXPECT_TRUE(fault.fired());
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(fault.live_blocks(), 0U);
  EXPECT_EQ(capture.text(), "");
}

}  // namespace

namespace kelvo {
namespace {

TEST(OutOfMemory, DiversionTableGoesWithoutDiversionsAndKeepsNothing) {
  const test::scratch_admin_dir admin;
  test::write_file(admin / "diversions", "/a\n/b\np\n");
  // The path and the text are the reader's ("No diversions file\n"); the table's block is the
  // loader's own and silent.
  const char* const messages[] = {"No diversions file\n", "No diversions file\n", ""};
  for (long fail_at = 1; fail_at <= 3; ++fail_at) {
    const test::alloc_fault fault(fail_at);
    test::stderr_capture err;
    EXPECT_EQ(diversion_table_load(), nullptr) << "allocation " << fail_at;
    EXPECT_EQ(err.text(), messages[fail_at - 1]) << "allocation " << fail_at;
    EXPECT_TRUE(fault.fired());
    EXPECT_EQ(fault.live_blocks(), 0U) << "allocation " << fail_at;
  }
  const test::alloc_fault none;
  const diversion_table_ptr table(diversion_table_load());
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(none.allocations(), 3);
}

}  // namespace
}  // namespace kelvo
