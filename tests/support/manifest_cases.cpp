// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/manifest_cases.h"

namespace kelvo::test {
namespace {

const std::string digest_a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string digest_b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string too_long = digest_a + "a";
const std::string preinst = std::string(info_dir_mark) + "foo.preinst";

}  // namespace

std::string manifest_line(const std::string& digest, const std::string& script,
                          const std::string& package) {
  const std::string path = "var/lib/dpkg/info/" + package + "." + script;
  return "H 40 " + digest + " R " + std::to_string(path.size()) + " " + path + "\n";
}

std::string r_entry(const std::string& script, const std::string& package) {
  const std::string path = "var/lib/dpkg/info/" + package + "." + script;
  return "R " + std::to_string(path.size()) + " " + path;
}

void PrintTo(const manifest_case& c, std::ostream* out) { *out << c.name; }

const std::vector<manifest_case>& manifest_cases() {
  static const std::vector<manifest_case> cases = {
      manifest_case{"written_layout_then_a_line_with_an_r_entry_only",
                    "H 40 " + digest_a + " R 12 usr/bin/tool\nR 9 usr/sbin/x\n",
                    {{"/usr/bin/tool", digest_a}, {"/usr/sbin/x", digest_a}},
                    "No diversions file\n",
                    script_not_in_manifest,
                    ""},
      manifest_case{"ends_at_its_first_empty_line",
                    "H 40 " + digest_a + " R 3 a/b\n\nH 40 " + digest_b + " R 3 c/d\n",
                    {{"/a/b", digest_a}},
                    "No diversions file\n",
                    script_not_in_manifest,
                    ""},
      manifest_case{"r_entry_before_any_h_entry_is_left_out",
                    "R 5 first\nH 40 " + digest_b + " R 6 second",
                    {{"/second", digest_b}},
                    "No diversions file\n",
                    script_not_in_manifest,
                    ""},
      manifest_case{"rejected_h_entry_keeps_the_current_digest",
                    "H 40 " + digest_a + " R 1 x\nH 41 " + too_long + " R 1 y\n",
                    {{"/x", digest_a}, {"/y", digest_a}},
                    "Bad entry R 1 y\nNo diversions file\n",
                    script_not_in_manifest,
                    ""},
      manifest_case{"r_entry_after_only_rejected_h_entries_is_left_out",
                    "H 41 " + too_long + " R 1 y\n",
                    {},
                    "Bad entry R 1 y\n",
                    script_not_in_manifest,
                    ""},
      manifest_case{"short_digest_and_path_with_spaces_unchanged",
                    "H 12 0123456789ab R 7 a b c d\n",
                    {{"/a b c d", "0123456789ab"}},
                    "No diversions file\n",
                    script_not_in_manifest,
                    ""},
      // Sent as it is declared, two spaces before the flag letter, as the hook sends it.
      manifest_case{"empty_digest_field_is_sent_empty",
                    "H 40  R 1 b\n",
                    {{"/b", ""}},
                    "No diversions file\n",
                    script_not_in_manifest,
                    ""},
      manifest_case{"empty", "", {}, "", script_not_in_manifest, ""},
      manifest_case{"no_r_entry_before_the_empty_line",
                    "H 40 " + digest_a + "\n\nR 1 z\n",
                    {},
                    "",
                    script_not_in_manifest,
                    ""},
      manifest_case{"plain",
                    manifest_line(digest_a, "preinst"),
                    {{preinst, digest_a}},
                    "No diversions file\n",
                    script_digest_found,
                    digest_a},
      manifest_case{"leading_slash_matches_nothing",
                    "H 40 " + digest_a + " R 31 /var/lib/dpkg/info/foo.preinst\n",
                    {},
                    "",
                    script_not_in_manifest,
                    ""},
      manifest_case{"crlf_keeps_the_carriage_return",
                    "H 40 " + digest_a + " " + r_entry("preinst") + "\r\n",
                    {},
                    "",
                    script_not_in_manifest,
                    ""},
      manifest_case{"empty_line_is_passed",
                    "\n\n" + manifest_line(digest_a, "preinst"),
                    {},
                    "",
                    script_digest_found,
                    digest_a},
      manifest_case{"earlier_lines_digest",
                    "H 40 " + digest_b + "\n" + r_entry("preinst") + "\n",
                    {{preinst, digest_b}},
                    "No diversions file\n",
                    script_digest_found,
                    digest_b},
      manifest_case{"empty_digest_field",
                    "H 40  " + r_entry("preinst") + "\n",
                    {{preinst, ""}},
                    "No diversions file\n",
                    script_digest_found,
                    ""},
      manifest_case{"rejected_digest_keeps_the_earlier_one",
                    "H 40 " + digest_b + "\nH 41 " + digest_a + "a " + r_entry("preinst") + "\n",
                    {{preinst, digest_b}},
                    "Bad entry R 29 var/lib/dpkg/info/foo.preinst\n"
                    "No diversions file\n",
                    script_digest_found,
                    digest_b},
      manifest_case{"first_of_two_entries_wins",
                    manifest_line(digest_a, "preinst") + manifest_line(digest_b, "preinst"),
                    {{preinst, digest_a}, {preinst, digest_b}},
                    "No diversions file\n",
                    script_digest_found,
                    digest_a},
      manifest_case{"entry_before_any_digest_is_not_reported",
                    r_entry("preinst") + "\n",
                    {},
                    "",
                    script_not_in_manifest,
                    ""},
      manifest_case{"entry_after_rejected_digests_only",
                    "H 41 " + digest_a + "a " + r_entry("preinst") + "\n",
                    {},
                    "Bad entry R 29 var/lib/dpkg/info/foo.preinst\n",
                    script_not_in_manifest,
                    ""},
      manifest_case{"other_package_of_the_same_script",
                    manifest_line(digest_a, "preinst", "fo"),
                    {},
                    "",
                    script_not_in_manifest,
                    ""},
  };
  return cases;
}

}  // namespace kelvo::test
