# SPDX-License-Identifier: GPL-2.0-or-later
# Debian s390x (IBM Z, big-endian, 64-bit).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(kelvo_cross_triple s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
