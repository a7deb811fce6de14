// SPDX-License-Identifier: GPL-2.0-or-later
#include "digest/file_digest.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/descriptor_io.h"
#include "base/open_file.h"
#include "base/ownership.h"
#include "digest/elf32_window.h"
#include "digest/file_reading.h"
#include "digest/read_ahead.h"
#include "digest/sha1.h"

namespace kelvo {
namespace {

// The first read holds the "#!" test, the ELF32 header and most section tables; a file without
// a digest is read no further. A file with one is read on in blocks of block_size, hashed in
// place: past 64 to 128 KiB a larger read gains nothing measurable.
constexpr std::size_t first_read_size = 4096;
constexpr std::size_t block_size = std::size_t{128} * 1024;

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

void digest_to_hex(const std::uint8_t* raw_digest, char* hex_out) {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < raw_digest_size; ++i) {
    hex_out[2 * i] = digits[raw_digest[i] >> 4];
    hex_out[2 * i + 1] = digits[raw_digest[i] & 0x0f];
  }
  hex_out[2 * raw_digest_size] = '\0';
}

}  // namespace kelvo
