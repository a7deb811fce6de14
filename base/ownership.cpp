// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/ownership.h"

namespace kelvo {

// Weak, and alone in their object file, so that a test binary's own definitions take their place.
__attribute__((weak)) void* allocate_block(std::size_t size) noexcept { return std::malloc(size); }
__attribute__((weak)) void release_block(void* block) noexcept { std::free(block); }

}  // namespace kelvo
