// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/alloc_fault.h"

#include <cstdlib>
#include <functional>
#include <unordered_set>
#include <utility>

#include "base/ownership.h"

namespace kelvo {
namespace {

// Serves blocks from malloc while one process-wide record decides what happens to them.
// Constructing an alloc_fault resets and arms that record, allocate_block then counts, fails or
// tracks each request, and release_block untracks. The destructor only disarms. Nothing locks the
// record, so armed tests must keep to one thread.
struct fault_state {
  bool armed = false;
  long fail_at = 0;
  long allocations = 0;
  bool fired = false;
  long action_at = 0;
  std::function<void()> action;
  std::unordered_set<void*> live;
};

fault_state& state() {
  static fault_state instance;
  return instance;
}

}  // namespace

void* allocate_block(std::size_t size) noexcept {
  fault_state& s = state();
  if (!s.armed) {
    return std::malloc(size);
  }
  ++s.allocations;
  // The count is raised before both tests, so numbering starts at 1 and the default 0 in action_at
  // and fail_at matches no allocation.
  if (s.allocations == s.action_at && s.action) {
    s.action();
  }
  if (s.allocations == s.fail_at) {
    s.fired = true;
    return nullptr;
  }
  void* block = std::malloc(size);
  if (block != nullptr) {
    s.live.insert(block);
  }
  return block;
}

void release_block(void* block) noexcept {
  // Unarmed, the set is left alone: tests that run the library on several threads release
  // blocks from all of them at once.
  fault_state& s = state();
  if (s.armed) {
    s.live.erase(block);
  }
  std::free(block);
}

namespace test {

alloc_fault::alloc_fault(long fail_at) {
  fault_state& s = state();
  // Drops the counts, action and tracked blocks of an earlier object; two objects alive at once
  // would share this one record.
  s = fault_state{};
  s.fail_at = fail_at;
  s.armed = true;
}

alloc_fault::~alloc_fault() { state().armed = false; }

void alloc_fault::on_allocation(long at, std::function<void()> action) {
  state().action_at = at;
  state().action = std::move(action);
}

long alloc_fault::allocations() const { return state().allocations; }
bool alloc_fault::fired() const { return state().fired; }
std::size_t alloc_fault::live_blocks() const { return state().live.size(); }

}  // namespace test
}  // namespace kelvo
