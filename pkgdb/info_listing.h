// SPDX-License-Identifier: GPL-2.0-or-later
// The names in dpkg's info directory at one moment. A run over many packages lists the directory
// once and then opens only the files that are there, instead of trying every file a package may
// have (a manifest, four maintainer scripts), most of which are not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/ownership.h"

namespace kelvo {

struct info_listing {
  byte_buffer names;              // every name with its terminator, one after another
  heap_ptr<std::uint32_t> slots;  // a table of names' offsets plus 1 (0: empty), found by hash
  std::size_t slot_count = 0;     // a power of two, more than twice the names
};

enum listing_status : int {
  listing_done = 0,
  listing_cannot_open = -2,  // the directory is not there, or cannot be opened or read
  listing_no_memory = -12,
};
static_assert(listing_done == 0 && listing_cannot_open == -2 && listing_no_memory == -12);

// Lists the directory open on dir_fd (which it reads, and leaves open) into listing.
listing_status list_info_directory(int dir_fd, info_listing& listing) noexcept;

// Whether PACKAGE.WHAT was in the directory when it was listed.
bool info_listing_has(const info_listing& listing, const char* package, const char* what) noexcept;

}  // namespace kelvo
