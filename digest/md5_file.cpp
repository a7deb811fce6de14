// SPDX-License-Identifier: GPL-2.0-or-later
#include "digest/md5_file.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "base/descriptor_io.h"
#include "base/open_file.h"
#include "base/ownership.h"

namespace kelvo {
namespace {

// Past 128 KiB a larger read gains little; 256 KiB halves the reads of the big files, which
// hold most of the bytes.
constexpr std::size_t block_size = std::size_t{256} * 1024;
constexpr std::size_t alignment = 64;

struct md_ctx_free {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

digest_verdict hash_open_file(int fd, std::int64_t size, std::uint8_t* raw) noexcept {
  const std::unique_ptr<EVP_MD_CTX, md_ctx_free> context(EVP_MD_CTX_new());
  // A file smaller than a block gets a block of its size.
  const std::size_t capacity = size > 0 && static_cast<std::uint64_t>(size) < block_size
                                   ? static_cast<std::size_t>(size)
                                   : block_size;
  const heap_ptr<std::uint8_t> block(
      static_cast<std::uint8_t*>(allocate_block(capacity + alignment)));
  if (!context || !block || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
    return digest_verdict::no_memory;
  }
  const auto address = reinterpret_cast<std::uintptr_t>(block.get());
  std::uint8_t* const buffer = block.get() + (alignment - address % alignment) % alignment;
  // The bytes up to the size fstat gave, as the SHA-1 digest reads them: one read per block and
  // no read of 0 at the end (a read that gives fewer bytes found the end: the file shrank).
  for (std::int64_t done = 0; done < size;) {
    const std::int64_t left = size - done;
    const std::size_t wanted =
        left < static_cast<std::int64_t>(capacity) ? static_cast<std::size_t>(left) : capacity;
    const ssize_t got = read_up_to(fd, buffer, wanted);
    if (got < 0) {
      return digest_verdict::read_error;
    }
    if (got > 0 && EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(got)) != 1) {
      return digest_verdict::no_memory;
    }
    done += got;
    if (static_cast<std::size_t>(got) < wanted) {
      break;
    }
  }
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), raw, &length) != 1 || length != md5_size) {
    return digest_verdict::no_memory;
  }
  return digest_verdict::has_digest;
}

}  // namespace

digest_verdict md5_of_file(int root_fd, const char* path, std::uint8_t* raw) noexcept {
  struct stat status {};
  const file_descriptor fd(open_regular_file_itself(root_fd, path, status));
  if (!fd) {
    if (errno == 0) {
      return digest_verdict::not_regular;
    }
    return errno == ENOMEM ? digest_verdict::no_memory : digest_verdict::cannot_open;
  }
  return hash_open_file(fd.get(), static_cast<std::int64_t>(status.st_size), raw);
}

void md5_to_hex(const std::uint8_t* raw, char* hex_out) noexcept {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < md5_size; ++i) {
    hex_out[2 * i] = digits[raw[i] >> 4];
    hex_out[2 * i + 1] = digits[raw[i] & 0x0f];
  }
  hex_out[2 * md5_size] = '\0';
}

}  // namespace kelvo
