// SPDX-License-Identifier: GPL-2.0-or-later
// The allocation seam alone in its object file, so that a test binary's own definitions take the
// place of these weak ones and nothing here can be inlined past them.
#include "base/ownership.h"

namespace kelvo {

__attribute__((weak)) void* allocate_block(std::size_t size) noexcept { return std::malloc(size); }
__attribute__((weak)) void release_block(void* block) noexcept { std::free(block); }

}  // namespace kelvo
