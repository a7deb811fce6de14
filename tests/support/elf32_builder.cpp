// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/elf32_builder.h"

#include <algorithm>

namespace kelvo::test {
namespace {

// Makes ELF32 files as byte strings in two ways. build_elf32 sizes a buffer, fills it with a
// pattern and writes header fields and tables over it, taking overrides as given, so a header can
// disagree with its tables. add_elf32_section leaves the old contents where they are, appends new
// ones and redirects the header to them. Both use the little-endian store helpers, which overwrite
// bytes that must already exist. The small functions at the end fill in descriptions for
// build_elf32.
constexpr std::uint16_t elf_type_exec = 2;
constexpr std::uint16_t elf_machine_386 = 3;

// e_ident: magic, class, data (byte order), current version.
void write_identification(std::string& bytes, const elf32_image& image) {
  const unsigned char ident[] = {0x7f, 'E', 'L', 'F', image.elf_class, image.elf_data, 1};
  bytes.replace(0, sizeof ident, reinterpret_cast<const char*>(ident), sizeof ident);
}

void write_segment(std::string& bytes, std::size_t at, const elf32_segment& segment) {
  // This is the file order of an ELF32 program header, with flags after memsz. Eight words of 4
  // bytes fill its 32 bytes.
  const std::uint32_t fields[] = {segment.type,   segment.offset, segment.vaddr, segment.paddr,
                                  segment.filesz, segment.memsz,  segment.flags, segment.align};
  for (std::uint32_t field : fields) {
    store_le32(bytes, at, field);
    at += 4;
  }
}

void write_section(std::string& bytes, std::size_t at, const elf32_section& section) {
  // Ten words in file order make 40 bytes, which puts offset at byte 16 and size at byte 20, where
  // add_elf32_section reads and patches them.
  const std::uint32_t fields[] = {section.name,      section.type,   section.flags, section.addr,
                                  section.offset,    section.size,   section.link,  section.info,
                                  section.addralign, section.entsize};
  for (std::uint32_t field : fields) {
    store_le32(bytes, at, field);
    at += 4;
  }
}

std::string section_bytes(const elf32_section& section) {
  std::string bytes(elf32_section_header_size, '\0');
  write_section(bytes, 0, section);
  return bytes;
}

std::uint16_t load_le16(std::string_view bytes, std::size_t offset) {
  // Without the unsigned char casts, a byte of 0x80 or more could be sign-extended over the other
  // half. The bytes 80 01 give 0x0180.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                    static_cast<unsigned char>(bytes[offset + 1]) << 8);
}

void pad_to_multiple(std::string& bytes, std::size_t alignment) {
  bytes.resize((bytes.size() + alignment - 1) / alignment * alignment, '\0');
}

}  // namespace

elf32_section signature_section(std::uint32_t offset, std::uint32_t size) {
  elf32_section section;
  section.type = elf_signature_type;
  section.offset = offset;
  section.size = size;
  return section;
}

std::uint8_t elf32_fill_byte(std::size_t offset) {
  // The remainder is 0 to 254, so adding 1 gives 1 to 255. The offset / 251 term keeps the pattern
  // from repeating every 255 bytes: offset 0 gives 1, offset 255 gives 2.
  return static_cast<std::uint8_t>((offset * 131 + offset / 251) % 255 + 1);
}

void store_le16(std::string& bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<char>(value & 0xff);
  bytes[offset + 1] = static_cast<char>(value >> 8);
}

void store_le32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

std::uint32_t load_le32(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    // Starting from the highest byte, each step shifts the next lower one in: 78 56 34 12 reads as
    // 0x12345678.
    value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

std::string build_elf32(const elf32_image& image) {
  const std::size_t table_end =
      image.table_offset + elf32_section_header_size * image.sections.size();
  const std::size_t segments_end =
      image.segment_table_offset + elf32_program_header_size * image.segments.size();
  // With a file_size of 100 and two sections at offset 52, the table ends at 132 and the file
  // grows to that.
  std::size_t size = std::max(image.file_size, elf32_header_size);
  if (image.write_table) {
    size = std::max(size, table_end);
  }
  if (!image.segments.empty()) {
    size = std::max(size, segments_end);
  }
  std::string bytes(size, '\0');
  // The header itself stays zero, so fields not stored below, such as the string table index at
  // byte 50, read as 0.
  for (std::size_t i = elf32_header_size; i < size; ++i) {
    bytes[i] = static_cast<char>(elf32_fill_byte(i));
  }
  write_identification(bytes, image);
  store_le16(bytes, 16, elf_type_exec);
  store_le16(bytes, 18, elf_machine_386);
  store_le32(bytes, 20, 1);  // e_version
  store_le32(bytes, 32, image.table_offset_field.value_or(image.table_offset));
  store_le16(bytes, 40, elf32_header_size);  // e_ehsize
  store_le16(bytes, 46, image.section_header_size);
  store_le16(bytes, 48,
             image.section_count.value_or(static_cast<std::uint16_t>(image.sections.size())));
  // A segment_count alone is enough to fill these fields, so a header can announce program headers
  // that are not there.
  if (!image.segments.empty() || image.segment_count) {
    store_le32(bytes, 28, image.segment_table_offset);  // e_phoff
    store_le16(bytes, 42, image.segment_header_size);   // e_phentsize
    store_le16(bytes, 44,
               image.segment_count.value_or(static_cast<std::uint16_t>(image.segments.size())));
  }
  // The tables are written after the header fields and overwrite whatever lies at their offsets,
  // so an image with segments needs a segment_table_offset past the header, not the default 0.
  // Where the two tables overlap, the section table wins.
  for (std::size_t i = 0; i < image.segments.size(); ++i) {
    write_segment(bytes, image.segment_table_offset + elf32_program_header_size * i,
                  image.segments[i]);
  }
  if (image.write_table) {
    for (std::size_t i = 0; i < image.sections.size(); ++i) {
      write_section(bytes, image.table_offset + elf32_section_header_size * i, image.sections[i]);
    }
  }
  return bytes;
}

std::optional<std::uint32_t> add_elf32_section(std::string& elf, std::string_view name,
                                               std::uint32_t type, std::string_view content,
                                               std::uint32_t alignment) {
  if (elf.size() < elf32_header_size || elf.compare(0, 4, "\177ELF") != 0 || elf[4] != 1 ||
      elf[5] != 1 || load_le16(elf, 46) != elf32_section_header_size) {
    return std::nullopt;
  }
  const std::uint32_t table_offset = load_le32(elf, 32);
  const std::uint16_t count = load_le16(elf, 48);
  const std::uint16_t names_index = load_le16(elf, 50);
  const std::size_t table_size = elf32_section_header_size * count;
  if (table_offset == 0 || table_offset + table_size > elf.size() || names_index >= count) {
    return std::nullopt;
  }
  std::string table = elf.substr(table_offset, table_size);
  const std::size_t names_entry = elf32_section_header_size * names_index;
  const std::uint32_t names_offset = load_le32(table, names_entry + 16);
  const std::uint32_t names_size = load_le32(table, names_entry + 20);
  if (names_offset + names_size > elf.size()) {
    return std::nullopt;
  }

  pad_to_multiple(elf, alignment);
  const auto content_offset = static_cast<std::uint32_t>(elf.size());
  elf.append(content);

  std::string names = elf.substr(names_offset, names_size);
  const auto name_offset = static_cast<std::uint32_t>(names.size());
  names.append(name);
  names.push_back('\0');
  store_le32(table, names_entry + 16, static_cast<std::uint32_t>(elf.size()));
  store_le32(table, names_entry + 20, static_cast<std::uint32_t>(names.size()));
  elf.append(names);

  elf32_section added;
  added.name = name_offset;
  added.type = type;
  added.offset = content_offset;
  added.size = static_cast<std::uint32_t>(content.size());
  table.append(section_bytes(added));

  pad_to_multiple(elf, 4);
  store_le32(elf, 32, static_cast<std::uint32_t>(elf.size()));
  store_le16(elf, 48, static_cast<std::uint16_t>(count + 1));
  elf.append(table);
  return content_offset;
}

elf32_image elf32_image_with(std::vector<elf32_section> sections, std::size_t file_size) {
  elf32_image image;
  image.sections = std::move(sections);
  image.file_size = file_size;
  return image;
}

elf32_section data_section(std::uint32_t offset) {
  elf32_section section;
  section.type = 1;  // program data
  section.offset = offset;
  section.size = 100;
  return section;
}

elf32_segment elf32_segment_over(std::uint32_t type, std::uint32_t offset, std::uint32_t filesz) {
  elf32_segment segment;
  segment.type = type;
  segment.offset = offset;
  segment.filesz = filesz;
  segment.memsz = filesz;
  return segment;
}

elf32_segment loaded_segment(std::uint32_t offset, std::uint32_t filesz) {
  return elf32_segment_over(elf_segment_load, offset, filesz);
}

elf32_segment data_segment(std::uint32_t offset, std::uint32_t filesz) {
  elf32_segment segment = elf32_segment_over(elf_segment_load, offset, filesz);
  segment.flags = 6;  // read and write
  return segment;
}

std::string signed_elf32(std::uint32_t signature_at) {
  // The one-entry table ends at byte 92, so with the default arguments the signature covers bytes
  // 1000 to 1511 of 8192, clear of it.
  return build_elf32(elf32_image_with({signature_section(signature_at)}));
}

}  // namespace kelvo::test
