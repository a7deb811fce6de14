// SPDX-License-Identifier: GPL-2.0-or-later
// ELF32 files for the digest tests: synthetic images whose header fields, program headers and
// section table take any value, valid or not, and a signature section added to a real ELF32
// program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::test {

inline constexpr std::uint32_t elf_signature_type = 0x80736967;  // "sig" in the application range
inline constexpr std::uint32_t elf_signature_size = 512;
inline constexpr std::size_t elf32_header_size = 52;
inline constexpr std::size_t elf32_section_header_size = 40;
inline constexpr std::size_t elf32_program_header_size = 32;
inline constexpr std::uint32_t elf_segment_load = 1;    // PT_LOAD
inline constexpr std::uint32_t elf_segment_interp = 3;  // PT_INTERP

// One section header, as it is written (little-endian).
struct elf32_section {
  std::uint32_t name = 0;  // offset into the section-name string table
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t addr = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint32_t addralign = 1;
  std::uint32_t entsize = 0;
};

// One program header, as it is written (little-endian).
struct elf32_segment {
  std::uint32_t type = elf_segment_load;
  std::uint32_t offset = 0;
  std::uint32_t vaddr = 0;
  std::uint32_t paddr = 0;
  std::uint32_t filesz = 0;
  std::uint32_t memsz = 0;
  std::uint32_t flags = 5;  // read and execute
  std::uint32_t align = 0x1000;
};

// A section of the signature type at offset, of size bytes.
elf32_section signature_section(std::uint32_t offset, std::uint32_t size = elf_signature_size);

// A synthetic ELF32 executable: the 52-byte header, the section table (right after the header
// unless table_offset says otherwise), the program header table when there are segments, and
// patterned bytes up to file_size. The file grows to hold the tables that are written.
struct elf32_image {
  std::vector<elf32_section> sections;
  std::size_t file_size = 8192;
  std::uint32_t table_offset = elf32_header_size;   // where the table is written; e_shoff
  std::optional<std::uint32_t> table_offset_field;  // e_shoff when it says something else
  bool write_table = true;                          // false: e_shoff points at nothing written
  std::uint16_t section_header_size = elf32_section_header_size;  // e_shentsize
  std::optional<std::uint16_t> section_count;  // e_shnum; sections.size() when unset
  std::vector<elf32_segment> segments;
  std::uint32_t segment_table_offset = 0;  // e_phoff, where the program headers are written
  std::uint16_t segment_header_size = elf32_program_header_size;  // e_phentsize, with segments
  std::optional<std::uint16_t> segment_count;  // e_phnum; segments.size() when unset
  std::uint8_t elf_class = 1;                  // EI_CLASS: 1 is 32-bit, 2 is 64-bit
  std::uint8_t elf_data = 1;                   // EI_DATA: 1 is little-endian, 2 big-endian
};

std::string build_elf32(const elf32_image& image);

// The pieces the digest tests build their images from.
// An image of those sections and patterned bytes up to file_size.
elf32_image elf32_image_with(std::vector<elf32_section> sections, std::size_t file_size = 8192);
// A section of program data, 100 bytes at offset.
elf32_section data_section(std::uint32_t offset);
// A segment of type over filesz bytes of the file from offset (as many in memory).
elf32_segment elf32_segment_over(std::uint32_t type, std::uint32_t offset, std::uint32_t filesz);
// A loadable (PT_LOAD) segment over filesz bytes of the file from offset, read and execute: the
// loader maps the whole pages around it executable.
elf32_segment loaded_segment(std::uint32_t offset, std::uint32_t filesz);
// The same, read and write: the loader maps it, but nothing of it runs.
elf32_segment data_segment(std::uint32_t offset, std::uint32_t filesz);
// An ELF32 file with a section table and a signature section at signature_at: it has a digest,
// with a window, and its digest takes more than one read.
std::string signed_elf32(std::uint32_t signature_at = 1000);

// The byte that a synthetic image holds at offset where neither the header nor the table is:
// never zero, so that hashing a range as zeros always changes the data.
std::uint8_t elf32_fill_byte(std::size_t offset);

void store_le16(std::string& bytes, std::size_t offset, std::uint16_t value);
void store_le32(std::string& bytes, std::size_t offset, std::uint32_t value);
std::uint32_t load_le32(std::string_view bytes, std::size_t offset);

// Adds a section called name, of the given type and content, to a real little-endian ELF32
// file: the content (at the next multiple of alignment), a grown copy of the section-name string
// table and a new section table are appended, and the header and the string table's entry are
// pointed at them. Returns the content's file offset, or none when elf is not such a file.
std::optional<std::uint32_t> add_elf32_section(std::string& elf, std::string_view name,
                                               std::uint32_t type, std::string_view content,
                                               std::uint32_t alignment = 4);

}  // namespace kelvo::test
