// SPDX-License-Identifier: GPL-2.0-or-later
#include "digest/file_digest.h"

#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/descriptor_io.h"
#include "base/open_file.h"
#include "base/ownership.h"
#include "digest/sha1.h"

namespace kelvo {
namespace {

// The first read holds the "#!" test, the ELF32 header and most section tables; a file without
// a digest is read no further. A file with one is read on in blocks of block_size, hashed in
// place: past 64 to 128 KiB a larger read gains nothing measurable.
constexpr std::size_t first_read_size = 4096;
constexpr std::size_t block_size = std::size_t{128} * 1024;
// Both buffers start on a cache line: the kernel's copy into a read's buffer can cost several
// times more when it does not (AMD Zen 3 copied 4x slower into a buffer 16 bytes past a page
// boundary, which is where malloc puts a block of 128 KiB).
constexpr std::size_t buffer_alignment = 64;
// Tables outside the first read come through this much of the stack at a time: a multiple of
// both entry sizes (40 and 32), room for a usual section table in one read.
constexpr std::size_t table_chunk_size = 2560;

// The line of one file in a manifest: an "H" entry with its digest, an "R" entry with its path.
constexpr char manifest_line_format[] = "H %d %s %c %zu %s\n";

// File positions are signed 32-bit numbers: a file of 2^31 bytes or more has no digest, and
// nothing at or past 2^31 can be reached.
constexpr std::int64_t position_limit = std::int64_t{1} << 31;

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

// ---- Reading.

// The open regular file being digested: its descriptor, the size fstat gave and the bytes of
// the first read (from offset 0).
struct opened_file {
  int fd;
  std::int64_t size;
  const std::uint8_t* first;
  std::size_t first_count;
};

// A byte range of the file, end excluded.
struct file_range {
  std::int64_t start;
  std::int64_t end;
};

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

// ---- The exclusion window.

struct exclusion_window {
  bool set = false;
  file_range bytes{0, 0};
};

// The page of a loadable segment: its p_align clamped to 4 KiB to 64 KiB where that is a power
// of two, and 4 KiB where it is not. The kernel maps whole pages of its own size whatever p_align
// says; a port with larger pages builds its programs with that alignment.
std::int64_t segment_page(std::uint32_t align) {
  const bool power_of_two = align != 0 && (align & (align - 1)) == 0;
  if (!power_of_two || align < smallest_page) {
    return smallest_page;
  }
  return align > largest_page ? largest_page : align;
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

// ---- Hashing.

// Zeroes the bytes of a read at file offset at that lie in the window.
void zero_window(std::uint8_t* bytes, std::int64_t at, std::size_t count,
                 const exclusion_window& window) {
  if (!window.set) {
    return;
  }
  const std::int64_t end = at + static_cast<std::int64_t>(count);
  const std::int64_t from = window.bytes.start > at ? window.bytes.start : at;
  const std::int64_t to = window.bytes.end < end ? window.bytes.end : end;
  if (from < to) {
    std::memset(bytes + (from - at), 0, static_cast<std::size_t>(to - from));
  }
}

// The next read of a file with left bytes to come, into a buffer of capacity bytes. A read that
// gives fewer bytes than this found the end of the file (it shrank).
std::size_t read_size(std::int64_t left, std::size_t capacity) {
  return left < static_cast<std::int64_t>(capacity) ? static_cast<std::size_t>(left) : capacity;
}

std::uint8_t* align_up(std::uint8_t* block) {
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  return block + ((buffer_alignment - address % buffer_alignment) % buffer_alignment);
}

// ---- Reading ahead: a second thread reads a big file's blocks into a ring while this one hashes
// them. The two hand the blocks over through two counters, waiting on them with futexes (no
// library lock or thread function is linked here: the hook links this file too).

constexpr std::size_t ahead_block_size = std::size_t{256} * 1024;
constexpr std::uint32_t ahead_blocks = 4;

void wait_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  while (word.load(std::memory_order_acquire) == value) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value,
              nullptr, nullptr, 0);
  }
}

void wake(std::atomic<std::uint32_t>& word) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

struct ahead_ring {
  int fd;
  std::int64_t from;  // where the reading starts
  std::int64_t size;  // where it ends, unless the file ends earlier
  std::uint8_t* blocks[ahead_blocks];
  ssize_t counts[ahead_blocks];          // what read_up_to gave for the block
  std::atomic<std::uint32_t> filled{0};  // blocks read so far
  std::atomic<std::uint32_t> taken{0};   // blocks hashed so far
};

// The reader: each block as read_up_to gives it, until the end, a short read or a failure.
void read_ahead_blocks(void* context) {
  auto& ring = *static_cast<ahead_ring*>(context);
  std::int64_t done = ring.from;
  for (std::uint32_t n = 0;; ++n) {
    for (std::uint32_t taken = ring.taken.load(std::memory_order_acquire);
         n - taken == ahead_blocks; taken = ring.taken.load(std::memory_order_acquire)) {
      wait_while_equal(ring.taken, taken);
    }
    const std::size_t wanted = read_size(ring.size - done, ahead_block_size);
    const ssize_t got = read_up_to(ring.fd, ring.blocks[n % ahead_blocks], wanted);
    ring.counts[n % ahead_blocks] = got;
    ring.filled.store(n + 1, std::memory_order_release);
    wake(ring.filled);
    done += got > 0 ? got : 0;
    if (got < 0 || static_cast<std::size_t>(got) < wanted || done >= ring.size) {
      return;  // a failure, or the end of the file, early or where fstat said
    }
  }
}

// Hashes the rest of the file from done on as the reader hands it over: has_digest, or
// read_error; no_memory (nothing read yet) when the ring or the thread cannot be had, for the
// caller to read in turn.
digest_verdict hash_read_ahead(const opened_file& file, std::int64_t done,
                               const exclusion_window& window, sha1_ctx& sha1,
                               const thread_starter& threads) {
  alignas(std::max_align_t) unsigned char thread_storage[64];
  if (threads.storage_size > sizeof thread_storage) {
    return digest_verdict::no_memory;
  }
  const heap_ptr<std::uint8_t> space(static_cast<std::uint8_t*>(
      allocate_block(ahead_blocks * ahead_block_size + buffer_alignment)));
  if (!space) {
    return digest_verdict::no_memory;
  }
  ahead_ring ring{file.fd, done, file.size, {}, {}};
  for (std::uint32_t i = 0; i < ahead_blocks; ++i) {
    ring.blocks[i] = align_up(space.get()) + i * ahead_block_size;
  }
  if (!threads.start(thread_storage, read_ahead_blocks, &ring)) {
    return digest_verdict::no_memory;
  }
  digest_verdict verdict = digest_verdict::has_digest;
  for (std::uint32_t n = 0;; ++n) {
    wait_while_equal(ring.filled, n);
    const ssize_t got = ring.counts[n % ahead_blocks];
    if (got < 0) {
      verdict = digest_verdict::read_error;
      break;
    }
    const std::size_t wanted = read_size(file.size - done, ahead_block_size);
    const auto count = static_cast<std::size_t>(got);
    std::uint8_t* const block = ring.blocks[n % ahead_blocks];
    zero_window(block, done, count, window);
    sha1_update(sha1, block, static_cast<std::uint32_t>(count));
    done += got;
    ring.taken.store(n + 1, std::memory_order_release);
    wake(ring.taken);
    if (count < wanted || done >= file.size) {
      break;  // the file ended, early or where fstat said
    }
  }
  threads.join(thread_storage);  // the reader ends after the block that ended the file
  return verdict;
}

// Hashes the file from offset 0 to the size fstat gave (or an earlier end, when it shrank):
// the first read's bytes, then the rest, read ahead on a second thread for a big file when the
// caller gives one, else read on in blocks. The block comes from the heap; with no memory the
// first read's buffer serves, in smaller reads, once its bytes are hashed.
digest_verdict hash_whole(const opened_file& file, std::uint8_t* first_buffer,
                          const exclusion_window& window, std::uint8_t* raw_digest,
                          const thread_starter* read_ahead) {
  sha1_ctx sha1;
  sha1_init(sha1);
  zero_window(first_buffer, 0, file.first_count, window);
  sha1_update(sha1, first_buffer, static_cast<std::uint32_t>(file.first_count));
  std::int64_t done = static_cast<std::int64_t>(file.first_count);
  if (read_ahead != nullptr && file.first_count == first_read_size && file.size > read_ahead_from) {
    const digest_verdict verdict = hash_read_ahead(file, done, window, sha1, *read_ahead);
    if (verdict == digest_verdict::read_error) {
      return verdict;
    }
    if (verdict == digest_verdict::has_digest) {
      sha1_final(sha1);
      std::memcpy(raw_digest, sha1.buffer, raw_digest_size);
      return verdict;
    }
  }
  // A first read shorter than its buffer reached the end of the file (or the file shrank).
  if (file.first_count == first_read_size && done < file.size) {
    const heap_ptr<std::uint8_t> block(
        static_cast<std::uint8_t*>(allocate_block(block_size + buffer_alignment)));
    std::uint8_t* buffer = block ? align_up(block.get()) : first_buffer;
    const std::size_t capacity = block ? block_size : first_read_size;
    while (done < file.size) {
      const std::size_t wanted = read_size(file.size - done, capacity);
      const ssize_t got = read_up_to(file.fd, buffer, wanted);
      if (got < 0) {
        return digest_verdict::read_error;
      }
      const auto count = static_cast<std::size_t>(got);
      zero_window(buffer, done, count, window);
      sha1_update(sha1, buffer, static_cast<std::uint32_t>(count));
      done += got;
      if (count < wanted) {
        break;  // the file ended early
      }
    }
  }
  sha1_final(sha1);
  std::memcpy(raw_digest, sha1.buffer, raw_digest_size);
  return digest_verdict::has_digest;
}

digest_verdict digest_regular_file(int fd, std::int64_t size, std::uint8_t* raw_digest,
                                   const thread_starter* read_ahead) {
  alignas(buffer_alignment) std::uint8_t first[first_read_size];
  const ssize_t got = read_up_to(fd, first, read_size(size, first_read_size));
  if (got < 0) {
    return digest_verdict::read_error;
  }
  const opened_file file{fd, size, first, static_cast<std::size_t>(got)};
  exclusion_window window;
  const bool script = file.first_count >= 2 && first[0] == '#' && first[1] == '!';
  if (!script) {
    const digest_verdict verdict = read_elf32_window(file, window);
    if (verdict != digest_verdict::has_digest) {
      return verdict;
    }
  }
  return hash_whole(file, first, window, raw_digest, read_ahead);
}

// Whether the file open on fd has another size, modification or change time than before.
bool changed_since(int fd, const struct stat& before) noexcept {
  struct stat after {};
  if (::fstat(fd, &after) != 0) {
    return true;  // what it is now cannot be told
  }
  return after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
         after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
         after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
         after.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
}

}  // namespace

digest_verdict digest_file_quiet(int root_fd, const char* path, std::uint8_t* raw_digest,
                                 const thread_starter* read_ahead,
                                 bool* changed_while_read) noexcept {
  if (changed_while_read != nullptr) {
    *changed_while_read = false;
  }
  struct stat status {};
  // Nothing but a regular file is opened: a device might act on being opened.
  const file_descriptor fd(open_regular_file(root_fd, path, status));
  if (!fd) {
    if (errno == 0) {
      return digest_verdict::not_regular;
    }
    // EOVERFLOW: a size beyond this build's file offsets, so 2^31 bytes or more.
    return errno == ENOMEM      ? digest_verdict::no_memory
           : errno == EOVERFLOW ? digest_verdict::too_large
                                : digest_verdict::cannot_open;
  }
  if (static_cast<std::int64_t>(status.st_size) >= position_limit) {
    return digest_verdict::too_large;
  }
  const digest_verdict verdict =
      digest_regular_file(fd.get(), status.st_size, raw_digest, read_ahead);
  if (changed_while_read != nullptr) {
    *changed_while_read = changed_since(fd.get(), status);
  }
  return verdict;
}

void say_digest_messages(const message_sink& messages, digest_verdict verdict) noexcept {
  if (verdict == digest_verdict::read_error) {
    say(messages, "error reading\n");
  } else if (verdict == digest_verdict::no_memory) {
    say(messages, "Malloc failed\n");
  }
}

hash_file_status hash_file(const char* path, char* hex_out, int hex_out_size) {
  // A buffer too small for a hex digest could only be overrun: no digest can be handed over.
  if (hex_out != nullptr && hex_out_size < hex_digest_size) {
    return hash_file_no_digest;
  }
  std::uint8_t raw_digest[raw_digest_size];
  const digest_verdict verdict = digest_file_quiet(-1, path, raw_digest);
  say_digest_messages(standard_error(), verdict);
  if (verdict != digest_verdict::has_digest) {
    return hash_file_no_digest;
  }
  if (hex_out != nullptr) {
    digest_to_hex(raw_digest, hex_out);
  } else {
    print_digest_line(stderr, path, raw_digest);
  }
  return hash_file_handed_over;
}

void digest_to_hex(const std::uint8_t* raw_digest, char* hex_out) {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < raw_digest_size; ++i) {
    hex_out[2 * i] = digits[raw_digest[i] >> 4];
    hex_out[2 * i + 1] = digits[raw_digest[i] & 0x0f];
  }
  hex_out[2 * raw_digest_size] = '\0';
}

void print_digest_line(std::FILE* stream, const char* path, const std::uint8_t* raw_digest) {
  struct stat status {};
  // EOVERFLOW: the path exists, only its size does not fit this build's file offsets.
  if (::stat(path, &status) != 0 && errno != EOVERFLOW) {
    say_formatted(standard_error(), "Cannot stat a file %s\n", path);
    std::exit(1);
  }
  char hex[hex_digest_size];
  digest_to_hex(raw_digest, hex);
  const char* const relative = manifest_relative_path(path);
  std::fprintf(stream, manifest_line_format, 40, hex, 'R', std::strlen(relative), relative);
}

const char* manifest_relative_path(const char* path) noexcept {
  if (path[0] == '.' && path[1] == '/' && path[2] != '\0') {
    return path + 2;
  }
  return path[0] == '/' ? path + 1 : path;
}

bool append_manifest_line(byte_buffer& text, const char* hex_digest, const char* path) noexcept {
  const char* const relative = manifest_relative_path(path);
  const std::size_t length = std::strlen(relative);
  // "H 40 ", the digest, " R ", at most 20 digits, " ", the path, the newline, the terminator.
  const std::size_t most = 5 + std::strlen(hex_digest) + 3 + 20 + 1 + length + 2;
  if (!text.reserve_more(most)) {
    return false;
  }
  const int written =
      std::snprintf(text.end(), most, manifest_line_format, 40, hex_digest, 'R', length, relative);
  text.commit(static_cast<std::size_t>(written));
  return true;
}

const char* digest_verdict_text(digest_verdict verdict) noexcept {
  switch (verdict) {
    case digest_verdict::has_digest:
      return "has a digest";
    case digest_verdict::cannot_open:
      return "cannot be opened";
    case digest_verdict::not_regular:
      return "not a regular file";
    case digest_verdict::too_large:
      return "2 GiB or more";
    case digest_verdict::not_script_or_elf32:
      return "not a \"#!\" script or ELF32 file";
    case digest_verdict::elf64:
      return "ELF64";
    case digest_verdict::big_endian_elf32:
      return "big-endian ELF32";
    case digest_verdict::elf32_without_sections:
      return "ELF32 without a section table";
    case digest_verdict::elf32_unusable_sections:
      return "ELF32 with a section table that cannot be read";
    case digest_verdict::read_error:
      return "read error";
    case digest_verdict::no_memory:
      return "out of memory";
  }
  return "no digest";
}

}  // namespace kelvo
