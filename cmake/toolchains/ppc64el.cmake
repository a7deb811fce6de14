# SPDX-License-Identifier: GPL-2.0-or-later
# Debian ppc64el (POWER8 and later, little-endian, 64-bit).
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(kelvo_cross_triple powerpc64le-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
