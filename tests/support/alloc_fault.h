// SPDX-License-Identifier: GPL-2.0-or-later
// Fault injection at the library's allocation seam. A test binary that uses alloc_fault links
// its own allocate_block and release_block in place of the library's (see base/ownership.h):
// while an alloc_fault is alive, the chosen allocation fails and every block is tracked, so a
// test can show the documented result of running out of memory and that nothing leaked.
#pragma once

#include <cstddef>
#include <functional>

namespace kelvo::test {

class alloc_fault {
 public:
  // fail_at counts the allocations made while this object lives, from 1; 0 never fails.
  explicit alloc_fault(long fail_at = 0);
  ~alloc_fault();
  alloc_fault(const alloc_fault&) = delete;
  alloc_fault& operator=(const alloc_fault&) = delete;

  // Runs action when allocation number at is asked for, just before it is served or failed:
  // for a reader, the moment between learning what it needs and reading it.
  void on_allocation(long at, std::function<void()> action);

  long allocations() const;         // asked for so far, the failed one included
  bool fired() const;               // the chosen allocation has failed
  std::size_t live_blocks() const;  // taken while armed and not released yet
};

}  // namespace kelvo::test
