# SPDX-License-Identifier: GPL-2.0-or-later
# Debian arm64 (AArch64, little-endian, 64-bit).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(kelvo_cross_triple aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
