// SPDX-License-Identifier: GPL-2.0-or-later
// Building paths from their parts.
#pragma once

#include <initializer_list>

#include "base/ownership.h"

namespace kelvo {

// The parts one after another, in one block; empty when memory is exhausted. The caller puts
// the "/" between them where one belongs.
heap_text concat_path(std::initializer_list<const char*> parts) noexcept;

}  // namespace kelvo
