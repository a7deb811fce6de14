#include "digest/file_digest.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/message.h"
#include "base/ownership.h"
#include "base/read_stream.h"
#include "pkgdb/manifest.h"

namespace kelvo {
namespace {

constexpr std::size_t read_size = 4096;
// The stream's own buffer: the 4096-byte reads are served from it, and the kernel is asked for
// this much at a time, where read throughput stops growing. It lives on the stack of the call,
// so the heap holds no more than the header and the section table.
constexpr std::size_t stream_buffer_size = std::size_t{128} * 1024;

constexpr std::size_t elf_header_size = 52;
constexpr std::uint8_t elf_magic[4] = {0x7f, 'E', 'L', 'F'};
constexpr std::size_t section_header_size = 40;
constexpr std::uint32_t max_section_headers = 1638;  // 65,520 bytes: the largest table below 64 KiB
constexpr std::uint32_t signature_type = 0x80736967;  // "sig" in the application range
constexpr std::uint32_t signature_size = 512;
// File positions are signed 32-bit numbers: nothing at or past 2^31 can be reached.
constexpr std::int64_t position_limit = std::int64_t{1} << 31;

std::uint32_t load_le32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint32_t load_le16(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8;
}

const std::uint8_t* bytes_of(const heap_text& block) {
  return reinterpret_cast<const std::uint8_t*>(block.get());
}

bool too_large_for_positions(std::FILE* file) {
  struct stat status {};
  return ::fstat(::fileno(file), &status) != 0 || status.st_size >= position_limit;
}

bool has_script_magic(std::FILE* file) {
  char magic[2];
  return std::fread(magic, 1, sizeof magic, file) == sizeof magic && magic[0] == '#' &&
         magic[1] == '!';
}

// Sets the window from the first section of the signature type, when that one is usable.
void take_signature_window(const std::uint8_t* table, std::uint32_t section_count,
                           file_hash_ctx& ctx) {
  for (std::uint32_t i = 0; i < section_count; ++i) {
    const std::uint8_t* entry = table + section_header_size * i;
    if (load_le32(entry + 4) != signature_type) {
      continue;
    }
    const auto offset = static_cast<std::int32_t>(load_le32(entry + 16));
    if (load_le32(entry + 20) == signature_size && offset > 0) {
      ctx.has_window = 1;
      ctx.window_start = offset;
      ctx.window_len = signature_size;
    }
    return;
  }
}

// The ELF32 tests from the stream's start: true when the file has a digest, with the window set
// if it carries a usable signature section. Both buffers are released on return.
bool read_elf32_window(std::FILE* file, file_hash_ctx& ctx) {
  const heap_text header = heap_alloc_text(elf_header_size);
  if (!header) {
    write_fixed_message("Malloc failed\n");
    return false;
  }
  if (std::fread(header.get(), 1, elf_header_size, file) != elf_header_size) {
    return false;
  }
  const std::uint8_t* fields = bytes_of(header);
  const std::uint32_t table_offset = load_le32(fields + 32);
  const std::uint32_t section_count = load_le16(fields + 48);
  if (std::memcmp(fields, elf_magic, sizeof elf_magic) != 0 || table_offset == 0 ||
      load_le16(fields + 46) != section_header_size || section_count > max_section_headers) {
    return false;
  }
  if (table_offset >= position_limit ||
      std::fseek(file, static_cast<long>(table_offset), SEEK_SET) != 0) {
    return false;
  }
  if (section_count == 0) {
    return true;
  }
  const std::size_t table_size = section_header_size * section_count;
  const heap_text table = heap_alloc_text(table_size);
  if (!table || std::fread(table.get(), 1, table_size, file) != table_size) {
    return false;
  }
  take_signature_window(bytes_of(table), section_count, ctx);
  return true;
}

// Opens, tests and hashes the file; the stream is closed on return, whatever the outcome.
bool digest_open_file(const char* path, file_hash_ctx& ctx) {
  // Declared before the stream, so that it outlives it.
  char stream_buffer[stream_buffer_size];
  const file_stream file = open_read_stream(path);
  if (!file || too_large_for_positions(file.get())) {
    return false;
  }
  std::setvbuf(file.get(), stream_buffer, _IOFBF, sizeof stream_buffer);
  if (!has_script_magic(file.get())) {
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
      std::fprintf(stderr, "Unable to seek %s\n", path);
      return false;
    }
    if (!read_elf32_window(file.get(), ctx)) {
      return false;
    }
  }
  return hash_stream(file.get(), ctx);
}

}  // namespace

bool compute_file_digest(const char* path, std::uint8_t* raw_digest) {
  file_hash_ctx ctx;
  ctx.has_window = 0;
  ctx.window_start = 0;
  ctx.window_len = 0;
  if (!digest_open_file(path, ctx)) {
    return false;
  }
  std::memcpy(raw_digest, ctx.sha1.buffer, raw_digest_size);
  return true;
}

int hash_file(const char* path, char* hex_out, int hex_out_size) {
  // A buffer too small for a hex digest could only be overrun: no digest can be handed over.
  if (hex_out != nullptr && hex_out_size < hex_digest_size) {
    return -1;
  }
  std::uint8_t raw_digest[raw_digest_size];
  if (!compute_file_digest(path, raw_digest)) {
    return -1;
  }
  if (hex_out != nullptr) {
    digest_to_hex(raw_digest, hex_out);
  } else {
    print_digest_line(stderr, path, raw_digest);
  }
  return 0;
}

bool hash_stream(std::FILE* file, file_hash_ctx& ctx) {
  if (std::fseek(file, 0, SEEK_SET) != 0) {
    write_fixed_message("cannot seek\n");
    return false;
  }
  sha1_init(ctx.sha1);
  const std::int64_t window_start = ctx.window_start;
  const std::int64_t window_end = window_start + ctx.window_len;
  std::int64_t count = 0;
  std::uint8_t chunk[read_size];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
    if (got == 0) {
      break;
    }
    const std::int64_t chunk_end = count + static_cast<std::int64_t>(got);
    if (ctx.has_window != 0) {
      const std::int64_t zero_from = window_start > count ? window_start : count;
      const std::int64_t zero_to = window_end < chunk_end ? window_end : chunk_end;
      if (zero_from < zero_to) {
        std::memset(chunk + (zero_from - count), 0, static_cast<std::size_t>(zero_to - zero_from));
      }
    }
    sha1_update(ctx.sha1, chunk, static_cast<std::uint32_t>(got));
    count = chunk_end;
  }
  if (std::ferror(file) != 0) {
    write_fixed_message("error reading\n");
    return false;
  }
  sha1_final(ctx.sha1);
  return true;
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
  if (::stat(path, &status) != 0) {
    std::fprintf(stderr, "Cannot stat a file %s\n", path);
    std::exit(1);
  }
  write_digest_line(stream, path, raw_digest);
}

void write_digest_line(std::FILE* stream, const char* path, const std::uint8_t* raw_digest) {
  char hex[hex_digest_size];
  digest_to_hex(raw_digest, hex);
  write_manifest_line(stream, hex, path);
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
    case digest_verdict::not_in_manifest:
      return "no digest declared in the manifest";
  }
  return "no digest";
}

// Provisional: the file digest is being rewritten around this entry; until then it is not quiet
// and tells only a file that cannot be opened and one that is not regular from one without a
// digest. A path inside a root is resolved there by the kernel; the opened file is read through
// its descriptor's /proc link.
digest_verdict digest_file_quiet(int root_fd, const char* path, std::uint8_t* raw_digest) noexcept {
  long fd = -1;
  if (root_fd == -1) {
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } else {
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT;
    fd = ::syscall(SYS_openat2, root_fd, path, &how, sizeof how);
    if (fd < 0 && errno == ENOSYS) {
      // No openat2 (an old kernel, or valgrind): the path under the root's directory, its links
      // followed as the running system sees them.
      char under_root[4096];
      std::snprintf(under_root, sizeof under_root, "/proc/self/fd/%d/%s", root_fd,
                    path[0] == '/' ? path + 1 : path);
      fd = ::open(under_root, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
  }
  if (fd < 0) {
    return digest_verdict::cannot_open;
  }
  struct stat status {};
  digest_verdict verdict = digest_verdict::not_regular;
  if (::fstat(static_cast<int>(fd), &status) == 0 && S_ISREG(status.st_mode)) {
    char link[40];
    std::snprintf(link, sizeof link, "/proc/self/fd/%ld", fd);
    verdict = compute_file_digest(link, raw_digest) ? digest_verdict::has_digest
                                                    : digest_verdict::not_script_or_elf32;
  }
  ::close(static_cast<int>(fd));
  return verdict;
}

void write_digest_messages(std::FILE* stream, digest_verdict verdict, const char* path) noexcept {
  (void)stream;
  (void)verdict;
  (void)path;
}

}  // namespace kelvo
