// SPDX-License-Identifier: GPL-2.0-or-later
// The listing of dpkg's info directory: every name found as PACKAGE.WHAT, whatever dots the
// package's name holds, nothing found that was not there, and a listing of thousands of names.
#include "pkgdb/info_listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/descriptor_io.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"

namespace kelvo {
namespace {

// Each test fills a scratch directory with files, lists it through an open descriptor and then
// asks the listing about PACKAGE and WHAT pairs. The descriptor lives only for the call to list,
// so the lookups that follow work from the listing alone. Where the open fails, the negative
// descriptor goes straight on to list_info_directory, which the last test expects to answer
// listing_cannot_open.
listing_status list(const std::string& directory, info_listing& listing) {
  const file_descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return list_info_directory(dir.get(), listing);
}

TEST(InfoListing, FindsEachNameAsPackageAndWhat) {
  const test::scratch_dir dir;
  for (const char* name : {"foo.list", "foo.md5sums", "python3.11.list", "libc6:amd64.postinst",
                           "a.b.c.digsigsums", ".hidden.list", "nodot"}) {
    test::write_file(dir / name, "");
  }
  info_listing listing;
  ASSERT_EQ(list(dir.path(), listing), listing_done);
  // A pair is found when package, a dot and what join to a name in the directory. "foo." with
  // "list" would need "foo..list", and "nodot" with "" would need "nodot.". The empty package does
  // join to ".hidden.list", which exists, and must still not be found.
  const struct {
    const char* package;
    const char* what;
    bool found;
  } cases[] = {
      {"foo", "list", true},        {"foo", "md5sums", true},
      {"foo", "preinst", false},    {"python3.11", "list", true},
      {"python3", "11.list", true},  // the same name, cut elsewhere
      {"python3", "list", false},   {"libc6:amd64", "postinst", true},
      {"libc6", "postinst", false}, {"a.b.c", "digsigsums", true},
      {"", "hidden.list", false},  // hidden names are no package's
      {"nodot", "", false},         {"foo.", "list", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(info_listing_has(listing, c.package, c.what), c.found) << c.package << " " << c.what;
  }
}

TEST(InfoListing, ThousandsOfNamesAreEachFound) {
  const test::scratch_dir dir;
  for (int p = 0; p < 3000; ++p) {
    test::write_file(dir / ("p" + std::to_string(p) + ".list"), "");
  }
  info_listing listing;
  ASSERT_EQ(list(dir.path(), listing), listing_done);
  int found = 0;
  // Asks for 200 names more than were written: p3000 to p3199 must add nothing to the count.
  for (int p = 0; p < 3200; ++p) {
    found += info_listing_has(listing, ("p" + std::to_string(p)).c_str(), "list") ? 1 : 0;
  }
  EXPECT_EQ(found, 3000);
}

TEST(InfoListing, WhatIsNoDirectoryCannotBeListedAndFindsNothing) {
  const test::scratch_dir dir;
  test::write_file(dir / "file", "");
  info_listing listing;
  // Opened without O_DIRECTORY, so that the open succeeds and the refusal has to come from the
  // listing.
  const file_descriptor file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(list_info_directory(file.get(), listing), listing_cannot_open);
  EXPECT_EQ(list_info_directory(-1, listing), listing_cannot_open);
  EXPECT_FALSE(info_listing_has(listing, "file", ""));
}

}  // namespace
}  // namespace kelvo
