// SPDX-License-Identifier: GPL-2.0-or-later
#include "digest/read_ahead.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/descriptor_io.h"
#include "base/ownership.h"

namespace kelvo {
namespace {

// The two threads hand the blocks over through two counters, waiting on them with futexes (no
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

}  // namespace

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

}  // namespace kelvo
