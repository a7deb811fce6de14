// SPDX-License-Identifier: GPL-2.0-or-later
#include "digest/elf32_window.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/descriptor_io.h"

namespace kelvo {
namespace {

// Tables outside the first read come through this much of the stack at a time: a multiple of
// both entry sizes (40 and 32), room for a usual section table in one read.
constexpr std::size_t table_chunk_size = 2560;

// ---- ELF32, little-endian: the fields used, by name.

constexpr std::size_t elf32_header_size = 52;
constexpr std::uint8_t elf_magic[4] = {0x7f, 'E', 'L', 'F'};
constexpr std::size_t ei_class = 4;
constexpr std::size_t ei_data = 5;
constexpr std::uint8_t elf_class_32 = 1;
constexpr std::uint8_t elf_class_64 = 2;
constexpr std::uint8_t elf_data_little = 1;
constexpr std::uint8_t elf_data_big = 2;

constexpr std::size_t section_header_size = 40;
constexpr std::uint32_t max_section_headers = 1638;  // 65,520 bytes: the largest table below 64 KiB
constexpr std::size_t program_header_size = 32;
// 65,536 bytes: the largest program header table that the kernel's loader accepts, whatever the
// page size. A table with more entries gets no window.
constexpr std::uint32_t max_program_headers = 2048;
constexpr std::uint32_t signature_type = 0x80736967;  // "sig" in the application range
constexpr std::int64_t signature_size = 512;

std::uint32_t load_le16(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8;
}

std::uint32_t load_le32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The file header (52 bytes).
std::uint32_t e_phoff(const std::uint8_t* header) { return load_le32(header + 28); }
std::uint32_t e_shoff(const std::uint8_t* header) { return load_le32(header + 32); }
std::uint32_t e_phentsize(const std::uint8_t* header) { return load_le16(header + 42); }
std::uint32_t e_phnum(const std::uint8_t* header) { return load_le16(header + 44); }
std::uint32_t e_shentsize(const std::uint8_t* header) { return load_le16(header + 46); }
std::uint32_t e_shnum(const std::uint8_t* header) { return load_le16(header + 48); }
// A section header (40 bytes).
std::uint32_t sh_type(const std::uint8_t* entry) { return load_le32(entry + 4); }
std::uint32_t sh_offset(const std::uint8_t* entry) { return load_le32(entry + 16); }
std::uint32_t sh_size(const std::uint8_t* entry) { return load_le32(entry + 20); }
// A program header (32 bytes).
std::uint32_t p_type(const std::uint8_t* entry) { return load_le32(entry + 0); }
std::uint32_t p_offset(const std::uint8_t* entry) { return load_le32(entry + 4); }
std::uint32_t p_filesz(const std::uint8_t* entry) { return load_le32(entry + 16); }
std::uint32_t p_align(const std::uint8_t* entry) { return load_le32(entry + 28); }

constexpr std::uint32_t segment_load = 1;  // PT_LOAD
// The pages the loader maps: 4 KiB at least, 64 KiB at most (the largest page of the
// architectures that run ELF32 programs).
constexpr std::int64_t smallest_page = 4096;
constexpr std::int64_t largest_page = 65536;

bool overlap(file_range a, file_range b) {
  return a.start < a.end && b.start < b.end && a.start < b.end && b.start < a.end;
}

enum class table_read : std::uint8_t { whole, stopped, short_file, read_failed };

// Hands each entry of a table of count entries of entry_size bytes at offset to visit, in
// order, until visit returns false (stopped). A table inside the first read is taken from its
// bytes; any other is read with pread, in pieces. A table that ends past the end of the file
// is not read at all (short_file).
template <class Visit>
table_read visit_table(const opened_file& file, std::int64_t offset, std::uint32_t count,
                       std::size_t entry_size, Visit visit) {
  const std::int64_t end = offset + static_cast<std::int64_t>(count * entry_size);
  if (end > file.size) {
    return table_read::short_file;
  }
  if (end <= static_cast<std::int64_t>(file.first_count)) {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!visit(file.first + static_cast<std::size_t>(offset) + entry_size * i)) {
        return table_read::stopped;
      }
    }
    return table_read::whole;
  }
  std::uint8_t chunk[table_chunk_size];
  const std::uint32_t per_chunk = table_chunk_size / entry_size;
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t entries = count - done < per_chunk ? count - done : per_chunk;
    const std::size_t bytes = entries * entry_size;
    const off_t at = static_cast<off_t>(offset + static_cast<std::int64_t>(done * entry_size));
    const ssize_t got = read_up_to(file.fd, chunk, bytes, at);
    if (got < 0) {
      return table_read::read_failed;
    }
    if (static_cast<std::size_t>(got) != bytes) {
      return table_read::short_file;
    }
    for (std::uint32_t i = 0; i < entries; ++i) {
      if (!visit(chunk + entry_size * i)) {
        return table_read::stopped;
      }
    }
    done += entries;
  }
  return table_read::whole;
}

// The file bytes that a segment brings into memory: its own bytes, and for every loadable
// segment, executable or not, with file bytes or without, those bytes rounded out to whole pages
// of segment_page, which the loader maps readable (and on i386 without PT_GNU_STACK runnable).
file_range segment_reach(const std::uint8_t* entry) {
  const std::int64_t start = p_offset(entry);
  const file_range bytes{start, start + p_filesz(entry)};
  if (p_type(entry) != segment_load) {
    return bytes;
  }
  // One without file bytes still has its page mapped when its offset does not start one.
  const std::int64_t page = segment_page(p_align(entry));
  return {bytes.start / page * page, (bytes.end + page - 1) / page * page};
}

// Whether the window lies clear of the program header table and of what every segment brings
// into memory (segment_reach). A table that overlaps the ELF header (e_phoff 0 included, where
// the kernel reads it from), lies outside the file or cannot be checked (an entry size other
// than 32, too many entries) leaves the window unused. A read error gives read_error.
digest_verdict check_segments(const opened_file& file, file_range window, bool& clear) {
  clear = false;
  const std::uint8_t* header = file.first;
  const std::uint32_t count = e_phnum(header);
  if (count == 0) {
    clear = true;  // no program headers
    return digest_verdict::has_digest;
  }
  const std::int64_t offset = e_phoff(header);
  if (e_phentsize(header) != program_header_size || count > max_program_headers ||
      offset >= position_limit) {
    return digest_verdict::has_digest;
  }
  const file_range table{offset, offset + static_cast<std::int64_t>(count * program_header_size)};
  if (overlap(table, {0, elf32_header_size}) || overlap(window, table)) {
    return digest_verdict::has_digest;
  }
  const table_read read = visit_table(
      file, offset, count, program_header_size,
      [window](const std::uint8_t* entry) { return !overlap(window, segment_reach(entry)); });
  if (read == table_read::read_failed) {
    return digest_verdict::read_error;
  }
  clear = read == table_read::whole;
  return digest_verdict::has_digest;
}

}  // namespace

std::int64_t segment_page(std::uint32_t align) {
  const bool power_of_two = align != 0 && (align & (align - 1)) == 0;
  if (!power_of_two || align < smallest_page) {
    return smallest_page;
  }
  return align > largest_page ? largest_page : align;
}

// The ELF32 tests on the first read's bytes: has_digest when the file has a digest, with the
// window set if it carries a usable signature section that lies clear of everything the file's
// header, tables and segments describe.
digest_verdict read_elf32_window(const opened_file& file, exclusion_window& window) {
  const std::uint8_t* header = file.first;
  if (file.first_count < elf32_header_size ||
      std::memcmp(header, elf_magic, sizeof elf_magic) != 0) {
    return digest_verdict::not_script_or_elf32;
  }
  if (header[ei_class] == elf_class_64) {
    return digest_verdict::elf64;
  }
  if (header[ei_data] == elf_data_big && header[ei_class] == elf_class_32) {
    return digest_verdict::big_endian_elf32;
  }
  if (header[ei_class] != elf_class_32 || header[ei_data] != elf_data_little) {
    return digest_verdict::not_script_or_elf32;
  }
  const std::int64_t table_offset = e_shoff(header);
  const std::uint32_t section_count = e_shnum(header);
  if (table_offset == 0) {
    return digest_verdict::elf32_without_sections;
  }
  if (e_shentsize(header) != section_header_size || section_count > max_section_headers ||
      table_offset >= position_limit) {
    return digest_verdict::elf32_unusable_sections;
  }
  if (section_count == 0) {
    return digest_verdict::has_digest;  // an empty table, wherever it is said to be: no window
  }

  // The first section of the signature type decides; later ones are never looked at.
  bool found = false;
  file_range signature{0, 0};
  const table_read read = visit_table(file, table_offset, section_count, section_header_size,
                                      [&found, &signature](const std::uint8_t* entry) {
                                        if (sh_type(entry) != signature_type) {
                                          return true;
                                        }
                                        found = true;
                                        const auto start =
                                            static_cast<std::int32_t>(sh_offset(entry));
                                        if (sh_size(entry) == signature_size && start > 0) {
                                          signature = {start, start + signature_size};
                                        }
                                        return false;
                                      });
  if (read == table_read::read_failed) {
    return digest_verdict::read_error;
  }
  if (read == table_read::short_file) {
    return digest_verdict::elf32_unusable_sections;
  }
  const file_range section_table{
      table_offset, table_offset + static_cast<std::int64_t>(section_count * section_header_size)};
  if (!found || signature.start == signature.end || overlap(signature, {0, elf32_header_size}) ||
      overlap(signature, section_table)) {
    return digest_verdict::has_digest;
  }
  bool clear = false;
  const digest_verdict segments = check_segments(file, signature, clear);
  if (segments == digest_verdict::has_digest && clear) {
    window.set = true;
    window.bytes = signature;
  }
  return segments;
}

}  // namespace kelvo
