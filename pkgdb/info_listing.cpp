// SPDX-License-Identifier: GPL-2.0-or-later
#include "pkgdb/info_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvo {
namespace {

// FNV-1a, 64 bits, over the name's pieces in turn.
constexpr std::uint64_t fnv_offset = 14695981039346656037ULL;
constexpr std::uint64_t fnv_prime = 1099511628211ULL;

std::uint64_t hash_more(std::uint64_t hash, const char* text, std::size_t length) noexcept {
  for (std::size_t i = 0; i < length; ++i) {
    hash = (hash ^ static_cast<unsigned char>(text[i])) * fnv_prime;
  }
  return hash;
}

// The slot that holds the name made of the pieces, or the empty one where it would go.
std::size_t find_slot(const info_listing& listing, const char* package, std::size_t package_length,
                      const char* what, std::size_t what_length) noexcept {
  std::uint64_t hash = hash_more(fnv_offset, package, package_length);
  hash = hash_more(hash, ".", 1);
  hash = hash_more(hash, what, what_length);
  const std::size_t mask = listing.slot_count - 1;
  for (std::size_t slot = static_cast<std::size_t>(hash) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = listing.slots.get()[slot];
    if (entry == 0) {
      return slot;
    }
    const char* const name = listing.names.data() + entry - 1;
    if (std::strncmp(name, package, package_length) == 0 && name[package_length] == '.' &&
        std::strcmp(name + package_length + 1, what) == 0) {
      return slot;
    }
  }
}

// The names, each followed by its terminator, from the directory open on dir_fd.
listing_status read_names(int dir_fd, byte_buffer& names, std::size_t& count) noexcept {
  // fdopendir takes the descriptor it is given: a duplicate, so that dir_fd stays the caller's.
  const int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  DIR* const directory = own >= 0 ? ::fdopendir(own) : nullptr;
  if (directory == nullptr) {
    if (own >= 0) {
      ::close(own);
    }
    return errno == ENOMEM ? listing_no_memory : listing_cannot_open;
  }
  listing_status status = listing_done;
  count = 0;
  for (;;) {
    errno = 0;
    const dirent* const entry = ::readdir(directory);
    if (entry == nullptr) {
      status = errno == 0 ? listing_done : listing_cannot_open;
      break;
    }
    if (entry->d_name[0] == '.') {
      continue;  // ".", "..", and no package's file
    }
    if (!names.append(entry->d_name, std::strlen(entry->d_name) + 1)) {
      status = listing_no_memory;
      break;
    }
    ++count;
  }
  ::closedir(directory);
  return status;
}

}  // namespace

listing_status list_info_directory(int dir_fd, info_listing& listing) noexcept {
  listing = info_listing{};
  std::size_t count = 0;
  const listing_status read = read_names(dir_fd, listing.names, count);
  if (read != listing_done) {
    listing = info_listing{};
    return read;
  }
  // Offsets plus one must fit 32 bits, and the table stays less than half full.
  if (listing.names.size() >= UINT32_MAX) {
    listing = info_listing{};
    return listing_no_memory;
  }
  std::size_t slots = 16;
  while (slots < 2 * count + 2) {
    slots *= 2;
  }
  listing.slots.reset(static_cast<std::uint32_t*>(allocate_block(slots * sizeof(std::uint32_t))));
  if (!listing.slots) {
    listing = info_listing{};
    return listing_no_memory;
  }
  std::memset(listing.slots.get(), 0, slots * sizeof(std::uint32_t));
  listing.slot_count = slots;
  for (std::size_t at = 0; at < listing.names.size();) {
    const char* const name = listing.names.data() + at;
    const std::size_t length = std::strlen(name);
    // Split at the last "." as a lookup names it: PACKAGE (which may hold dots), then WHAT.
    const char* const dot = std::strrchr(name, '.');
    if (dot != nullptr) {
      const std::size_t package_length = static_cast<std::size_t>(dot - name);
      const std::size_t slot =
          find_slot(listing, name, package_length, dot + 1, length - package_length - 1);
      listing.slots.get()[slot] = static_cast<std::uint32_t>(at + 1);
    }
    at += length + 1;
  }
  return listing_done;
}

bool info_listing_has(const info_listing& listing, const char* package, const char* what) noexcept {
  if (listing.slot_count == 0) {
    return false;
  }
  const std::size_t slot =
      find_slot(listing, package, std::strlen(package), what, std::strlen(what));
  return listing.slots.get()[slot] != 0;
}

}  // namespace kelvo
