// SPDX-License-Identifier: GPL-2.0-or-later
// The file digest over arbitrary files: the input is written to a memory file and digested by
// its path with digest_file_quiet (the verdict), and with hash_file into a buffer and as a
// manifest line on standard error. The result is checked against an independent reading of the
// same bytes: the verdict (a "#!" script, or a little-endian ELF32 header that passes its tests
// with a section table that is all there, and else why not), which exclusion window the first
// signature section gives and whether it lies clear of the header, both tables, every
// segment's file bytes and the pages every loadable segment is mapped in, checked byte by byte,
// and the SHA-1 of the bytes with that window zeroed, computed by the plain FIPS 180 SHA-1
// below. Whenever the digest left a window out, a second reading of the program headers, written
// apart from the first, checks that no byte of it lies where the loader reads or maps.
//
// A structure-aware mutator keeps most inputs ELF32-shaped: it sets the class and byte order,
// header fields, section and program header table entries and the file's size to the values
// around each boundary of those tests, and leaves the rest to libFuzzer's own mutations.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "digest/file_digest.h"
#include "digest/original_interface.h"
#include "fuzz/stderr_capture.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// ---- Reference SHA-1: one block at a time, straight from the standard's description.

std::uint32_t rotate_left(std::uint32_t value, unsigned bits) {
  return (value << bits) | (value >> (32 - bits));
}

void compress_block(std::array<std::uint32_t, 5>& h, const std::uint8_t* block) {
  std::uint32_t w[80];
  for (std::size_t t = 0; t < 16; ++t) {
    w[t] = static_cast<std::uint32_t>(block[4 * t]) << 24 |
           static_cast<std::uint32_t>(block[4 * t + 1]) << 16 |
           static_cast<std::uint32_t>(block[4 * t + 2]) << 8 | block[4 * t + 3];
  }
  for (int t = 16; t < 80; ++t) {
    w[t] = rotate_left(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  }
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; ++t) {
    std::uint32_t f = 0;
    std::uint32_t k = 0;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    const std::uint32_t temp = rotate_left(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = rotate_left(b, 30);
    b = a;
    a = temp;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

std::string reference_sha1_hex(std::string message) {
  const std::uint64_t bit_length = static_cast<std::uint64_t>(message.size()) * 8;
  message.push_back('\x80');
  while (message.size() % 64 != 56) {
    message.push_back('\0');
  }
  for (int shift = 56; shift >= 0; shift -= 8) {
    message.push_back(static_cast<char>((bit_length >> shift) & 0xff));
  }
  std::array<std::uint32_t, 5> h = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  for (std::size_t at = 0; at < message.size(); at += 64) {
    compress_block(h, reinterpret_cast<const std::uint8_t*>(message.data()) + at);
  }
  std::string hex;
  char byte[3];
  for (const std::uint32_t word : h) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      std::snprintf(byte, sizeof byte, "%02x", (word >> shift) & 0xff);
      hex += byte;
    }
  }
  return hex;
}

// ---- The independent reading of which bytes have a digest and what it covers.

using kelvo::digest_verdict;

constexpr std::size_t header_size = 52;
constexpr std::size_t entry_size = 40;
constexpr std::size_t segment_entry_size = 32;
constexpr std::uint32_t most_entries = 1638;
constexpr std::uint32_t most_segments = 2048;
constexpr std::uint32_t signature_type = 0x80736967;
constexpr std::uint32_t signature_size = 512;
constexpr std::uint64_t position_limit = std::uint64_t{1} << 31;

std::uint32_t read_le(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

struct reading {
  digest_verdict verdict;
  std::string hashed;  // the bytes hashed, with the window zeroed, when there is a digest
};

// Whether any byte of the window [start, start + 512) lies in [from, from + length).
bool window_touches(std::uint64_t start, std::uint64_t from, std::uint64_t length) {
  for (std::uint64_t at = start; at < start + signature_size; ++at) {
    if (at >= from && at - from < length) {
      return true;
    }
  }
  return false;
}

// The file range [from, to) of a program header.
struct span {
  std::uint64_t from;
  std::uint64_t to;
};

// What the loader maps of a loadable segment (type 1), executable or not, with file bytes or
// without: the pages its file bytes lie on. A page is its alignment when that is one of the
// powers of two from 4 KiB to 64 KiB, 64 KiB for a larger power of two, and 4 KiB for any other
// alignment. Any other segment covers its own file bytes.
span segment_span(const std::string& bytes, std::size_t entry) {
  const std::uint64_t from = read_le(bytes, entry + 4, 4);
  const std::uint64_t to = from + read_le(bytes, entry + 16, 4);
  if (read_le(bytes, entry, 4) != 1) {
    return {from, to};
  }
  const std::uint32_t align = read_le(bytes, entry + 28, 4);
  std::uint64_t page = 4096;
  if (std::popcount(align) == 1) {
    page = std::clamp<std::uint64_t>(align, 4096, 65536);
  }
  return {from - from % page, to % page == 0 ? to : to + page - to % page};
}

// Whether the window lies clear of everything the header says the file holds; false also when
// the program headers cannot all be read as 32-byte entries.
bool window_clear(const std::string& bytes, std::uint64_t start) {
  const std::uint64_t sections = read_le(bytes, 32, 4);
  const std::uint64_t section_count = read_le(bytes, 48, 2);
  if (window_touches(start, 0, header_size) ||
      window_touches(start, sections, section_count * entry_size)) {
    return false;
  }
  const std::uint64_t segments = read_le(bytes, 28, 4);
  const std::uint64_t segment_count = read_le(bytes, 44, 2);
  if (segment_count == 0) {
    return true;
  }
  // A table over the ELF header (at offset 0 too), or past the end of the file, leaves none.
  if (read_le(bytes, 42, 2) != segment_entry_size || segment_count > most_segments ||
      segments < header_size || segments >= position_limit ||
      segments + segment_count * segment_entry_size > bytes.size()) {
    return false;
  }
  if (window_touches(start, segments, segment_count * segment_entry_size)) {
    return false;
  }
  for (std::uint64_t i = 0; i < segment_count; ++i) {
    const span reach = segment_span(bytes, segments + i * segment_entry_size);
    if (window_touches(start, reach.from, reach.to - reach.from)) {
      return false;
    }
  }
  return true;
}

// Whether the page-aligned stretch of pages around the file bytes [from, to) of a loadable
// segment holds offset at: the page taken from p_align by stepping through the powers of two
// (4 KiB up to 64 KiB; 64 KiB for one above; 4 KiB for anything else), the pages counted by
// their index. Written apart from segment_span, to check the digest's use of a window on its own.
bool on_loaded_page(std::uint64_t from, std::uint64_t to, std::uint32_t align, std::uint64_t at) {
  std::uint64_t page = 4096;
  for (std::uint64_t power = 1; power <= (std::uint64_t{1} << 31); power <<= 1) {
    if (align == power) {
      page = power < 4096 ? 4096 : power > 65536 ? 65536 : power;
    }
  }
  return from < to ? at / page >= from / page && at / page <= (to - 1) / page
                   : from % page != 0 && at / page == from / page;
}

// A window the digest left out, checked on its own: every byte of it lies outside the ELF
// header, the section table, the program header table and the pages of every loadable
// segment, whose headers are read again here from the file's bytes.
bool used_window_is_unmapped(const std::string& bytes, std::uint64_t start) {
  const std::uint64_t sections = read_le(bytes, 32, 4);
  const std::uint64_t section_end = sections + read_le(bytes, 48, 2) * entry_size;
  const std::uint64_t segments = read_le(bytes, 28, 4);
  const std::uint64_t segment_count = read_le(bytes, 44, 2);
  const std::uint64_t segment_end = segments + segment_count * segment_entry_size;
  if (segment_count != 0 && segment_end > bytes.size()) {
    return false;  // program headers that cannot be read
  }
  for (std::uint64_t at = start; at < start + signature_size; ++at) {
    if (at < header_size || (at >= sections && at < section_end) ||
        (at >= segments && at < segment_end)) {
      return false;
    }
    for (std::uint64_t entry = segments; entry < segment_end; entry += segment_entry_size) {
      const std::uint64_t offset = read_le(bytes, entry + 4, 4);
      if (read_le(bytes, entry, 4) == 1 &&
          on_loaded_page(offset, offset + read_le(bytes, entry + 16, 4),
                         read_le(bytes, entry + 28, 4), at)) {
        return false;
      }
    }
  }
  return true;
}

// The offset of the window that the first signature section would give, when it is usable and
// its bytes in the file are not all zero (so that leaving them out changes the digest).
std::optional<std::uint64_t> telling_window(const std::string& bytes) {
  const std::uint64_t table = read_le(bytes, 32, 4);
  const std::uint64_t entries = read_le(bytes, 48, 2);
  for (std::uint64_t entry = table; entry < table + entries * entry_size; entry += entry_size) {
    if (read_le(bytes, entry + 4, 4) != signature_type) {
      continue;
    }
    const std::uint64_t offset = read_le(bytes, entry + 16, 4);
    if (read_le(bytes, entry + 20, 4) != signature_size || offset == 0 ||
        offset >= position_limit || offset >= bytes.size()) {
      return std::nullopt;
    }
    const std::size_t length = std::min<std::size_t>(signature_size, bytes.size() - offset);
    if (bytes.find_first_not_of('\0', offset) >= offset + length) {
      return std::nullopt;
    }
    return offset;
  }
  return std::nullopt;
}

reading read_independently(std::string bytes) {
  if (bytes.size() >= 2 && bytes[0] == '#' && bytes[1] == '!') {
    return {digest_verdict::has_digest, bytes};
  }
  if (bytes.size() < header_size || bytes.compare(0, 4,
                                                  "\x7f"
                                                  "ELF") != 0) {
    return {digest_verdict::not_script_or_elf32, {}};
  }
  if (bytes[4] == 2) {
    return {digest_verdict::elf64, {}};
  }
  if (bytes[4] == 1 && bytes[5] == 2) {
    return {digest_verdict::big_endian_elf32, {}};
  }
  if (bytes[4] != 1 || bytes[5] != 1) {
    return {digest_verdict::not_script_or_elf32, {}};
  }
  const std::uint64_t table = read_le(bytes, 32, 4);
  const std::uint32_t entries = read_le(bytes, 48, 2);
  if (table == 0) {
    return {digest_verdict::elf32_without_sections, {}};
  }
  if (read_le(bytes, 46, 2) != entry_size || entries > most_entries || table >= position_limit) {
    return {digest_verdict::elf32_unusable_sections, {}};
  }
  if (entries == 0) {
    return {digest_verdict::has_digest, bytes};
  }
  if (table + std::uint64_t{entries} * entry_size > bytes.size()) {
    return {digest_verdict::elf32_unusable_sections, {}};
  }
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t entry = table + std::size_t{i} * entry_size;
    if (read_le(bytes, entry + 4, 4) != signature_type) {
      continue;
    }
    const std::uint32_t offset = read_le(bytes, entry + 16, 4);
    if (read_le(bytes, entry + 20, 4) == signature_size && offset != 0 && offset < position_limit &&
        window_clear(bytes, offset)) {
      for (std::uint64_t at = offset; at < std::uint64_t{offset} + signature_size; ++at) {
        if (at < bytes.size()) {
          bytes[at] = '\0';
        }
      }
    }
    break;
  }
  return {digest_verdict::has_digest, bytes};
}

// ---- The file that hash_file opens by its path.

int input_file() {
  static const int fd = ::memfd_create("kelvo-fuzz-elf", MFD_CLOEXEC);
  check(fd >= 0);
  return fd;
}

std::string input_path() { return "/proc/self/fd/" + std::to_string(input_file()); }

void write_input(const std::uint8_t* data, std::size_t size) {
  check(::ftruncate(input_file(), 0) == 0);
  std::size_t written = 0;
  while (written < size) {
    const ssize_t sent =
        ::pwrite(input_file(), data + written, size - written, static_cast<off_t>(written));
    check(sent > 0);
    written += static_cast<std::size_t>(sent);
  }
}

// ---- The mutator's choices.

void store_le(std::uint8_t* data, std::size_t at, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) {
    data[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::uint32_t read_le_raw(const std::uint8_t* data, std::size_t at) {
  return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
         static_cast<std::uint32_t>(data[at + 2]) << 16 |
         static_cast<std::uint32_t>(data[at + 3]) << 24;
}

template <class Rng>
std::uint32_t pick(Rng& rng, std::initializer_list<std::uint32_t> values) {
  return *(values.begin() + rng() % values.size());
}

template <class Rng>
std::uint32_t interesting_offset(Rng& rng, std::size_t size) {
  const auto end = static_cast<std::uint32_t>(size);
  return pick(
      rng, {0U,          1U,          52U,         1000U,
            3584U,       4000U,       4095U,       4096U,
            4097U,       0x1864U,     0x2000U,     end - 512U,
            end - 511U,  end - 1U,    end,         end + 1U,
            0x7fffffffU, 0x80000000U, 0xffffffffU, static_cast<std::uint32_t>(rng() % (size + 1))});
}

template <class Rng>
std::size_t make_elf_header(std::uint8_t* data, std::size_t size, std::size_t max_size, Rng& rng) {
  if (size < header_size) {
    if (max_size < header_size) {
      return size;
    }
    std::memset(data + size, 0, header_size - size);
    size = header_size;
  }
  const std::uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
  std::memcpy(data, ident, sizeof ident);
  store_le(data, 28, 0, 4);
  store_le(data, 32, header_size, 4);
  store_le(data, 42, 0, 2);
  store_le(data, 44, 0, 2);
  store_le(data, 46, entry_size, 2);
  store_le(data, 48, static_cast<std::uint32_t>(rng() % 8), 2);
  return size;
}

template <class Rng>
std::size_t resize(std::uint8_t* data, std::size_t size, std::size_t max_size, Rng& rng) {
  const std::uint32_t table_end =
      (size >= header_size ? read_le_raw(data, 32) : 0) + static_cast<std::uint32_t>(entry_size);
  std::size_t wanted = pick(rng, {4095U, 4096U, 4097U, 8192U, 8193U, table_end, table_end - 1U,
                                  static_cast<std::uint32_t>(size * 2),
                                  static_cast<std::uint32_t>(rng() % (max_size + 1))});
  if (wanted > max_size) {
    wanted = max_size;
  }
  for (std::size_t at = size; at < wanted; ++at) {
    data[at] = static_cast<std::uint8_t>(at * 131 + 7) | 1U;  // never zero
  }
  return wanted;
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  std::minstd_rand rng(seed);
  const bool elf_shaped = size >= header_size && std::memcmp(data,
                                                             "\x7f"
                                                             "ELF",
                                                             4) == 0;
  const unsigned choice = rng() % 10;
  if (choice < 3 || (!elf_shaped && choice < 6)) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  if (!elf_shaped) {
    return make_elf_header(data, size, max_size, rng);
  }
  const std::uint32_t table = read_le_raw(data, 32);
  const std::uint32_t entries = data[48] | static_cast<std::uint32_t>(data[49]) << 8;
  const std::uint32_t segments = read_le_raw(data, 28);
  const std::uint32_t segment_count = data[44] | static_cast<std::uint32_t>(data[45]) << 8;
  switch (rng() % 11) {
    case 0:
      store_le(data, 32, interesting_offset(rng, size), 4);
      break;
    case 1:
      store_le(data, 48,
               pick(rng, {0U, 1U, 2U, 3U, most_entries, most_entries + 1U,
                          static_cast<std::uint32_t>((size - table) / entry_size),
                          static_cast<std::uint32_t>(rng() % 0x10000)}),
               2);
      break;
    case 2:
      store_le(data, 46, pick(rng, {entry_size, entry_size, 0U, 32U, 64U, 41U}), 2);
      break;
    case 3:
    case 4: {
      // A section entry that lies in the file becomes a signature section, usable or not.
      if (entries == 0 || table >= size) {
        return resize(data, size, max_size, rng);
      }
      const std::size_t fitting = (size - table) / entry_size;
      const std::size_t limit = fitting < entries ? fitting : entries;
      if (limit == 0) {
        return resize(data, size, max_size, rng);
      }
      const std::size_t entry = table + (rng() % limit) * entry_size;
      store_le(data, entry + 4, rng() % 8 == 0 ? 0x80736966U : signature_type, 4);
      store_le(data, entry + 16, interesting_offset(rng, size), 4);
      store_le(data, entry + 20, pick(rng, {512U, 512U, 512U, 511U, 513U, 0U}), 4);
      break;
    }
    case 5:
      return resize(data, size, max_size, rng);
    case 6:
      data[4] = static_cast<std::uint8_t>(pick(rng, {1U, 1U, 1U, 0U, 2U, 3U}));
      data[5] = static_cast<std::uint8_t>(pick(rng, {1U, 1U, 1U, 0U, 2U, 3U}));
      break;
    case 7:
      // Program headers: where, how many, of what size.
      store_le(data, 28, interesting_offset(rng, size), 4);
      store_le(data, 44,
               pick(rng, {0U, 1U, 2U, 3U, most_segments, most_segments + 1U, 0xffffU,
                          static_cast<std::uint32_t>(rng() % 16)}),
               2);
      store_le(data, 42, pick(rng, {32U, 32U, 32U, 0U, 40U, 56U}), 2);
      break;
    case 8: {
      // A program header that lies in the file covers a range near a signature window.
      if (segment_count == 0 || segments >= size) {
        store_le(data, 28, static_cast<std::uint32_t>(header_size), 4);
        store_le(data, 42, 32U, 2);
        store_le(data, 44, 1U + static_cast<std::uint32_t>(rng() % 4), 2);
        return size;
      }
      const std::size_t fitting = (size - segments) / segment_entry_size;
      const std::size_t limit = fitting < segment_count ? fitting : segment_count;
      if (limit == 0) {
        return resize(data, size, max_size, rng);
      }
      const std::size_t entry = segments + (rng() % limit) * segment_entry_size;
      store_le(data, entry, pick(rng, {1U, 3U, 0U, 4U}), 4);  // PT_LOAD, PT_INTERP, ...
      store_le(data, entry + 4, interesting_offset(rng, size), 4);
      store_le(data, entry + 16, pick(rng, {0U, 1U, 511U, 512U, 513U, 4096U, 0xffffffffU}), 4);
      store_le(data, entry + 24, pick(rng, {5U, 4U, 6U, 1U}), 4);  // R+X, R, R+W, X
      store_le(data, entry + 28,
               pick(rng, {0U, 4096U, 0x10000U, 0x200000U, 3U, 0x10U, 0x1800U, 0x2000U, 0x18000U}),
               4);
      break;
    }
    default:
      data[0] = rng() % 2 == 0 ? '#' : 0x7f;
      data[1] = rng() % 2 == 0 ? '!' : 'E';
      break;
  }
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write_input(data, size);
  const std::string path = input_path();
  const reading independent =
      read_independently(std::string(reinterpret_cast<const char*>(data), size));
  const bool has_digest = independent.verdict == digest_verdict::has_digest;
  const std::string expected = has_digest ? reference_sha1_hex(independent.hashed) : std::string();

  kelvo::fuzz::stderr_capture quietly;
  std::uint8_t raw[kelvo::raw_digest_size];
  const digest_verdict verdict = kelvo::digest_file_quiet(-1, path.c_str(), raw);
  check(quietly.text().empty());
  check(verdict == independent.verdict);
  if (has_digest) {
    char quiet_hex[kelvo::hex_digest_size];
    kelvo::digest_to_hex(raw, quiet_hex);
    check(expected == quiet_hex);
    // A digest other than that of the whole file left the window out: nothing the loader reads
    // or maps may lie in it.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const bool elf32 = bytes.size() >= header_size && bytes.compare(0, 4,
                                                                    "\x7f"
                                                                    "ELF") == 0;
    const std::optional<std::uint64_t> window = elf32 ? telling_window(bytes) : std::nullopt;
    if (window && quiet_hex != reference_sha1_hex(bytes)) {
      check(used_window_is_unmapped(bytes, *window));
    }
  }

  char hex[kelvo::hex_digest_size];
  std::memset(hex, 'x', sizeof hex);
  kelvo::fuzz::stderr_capture into_buffer;
  const int result = kelvo::hash_file(path.c_str(), hex, sizeof hex);
  check(into_buffer.text().empty());
  check((result == 0) == has_digest);
  if (result == 0) {
    check(expected == hex);
  }

  // Without a buffer the digest is one manifest line for the path, leading "/" left out.
  kelvo::fuzz::stderr_capture as_line;
  const int line_result = kelvo::hash_file(path.c_str(), nullptr, 0);
  const std::string line = as_line.text();
  check(line_result == result);
  const std::string relative = path.substr(1);
  check(line == (has_digest ? "H 40 " + expected + " R " + std::to_string(relative.size()) + " " +
                                  relative + "\n"
                            : ""));
  return 0;
}
