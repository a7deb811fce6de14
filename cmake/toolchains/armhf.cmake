# SPDX-License-Identifier: GPL-2.0-or-later
# Debian armhf: ARMv7-A, Thumb-2, VFPv3-D16, hard-float ABI (32-bit, little-endian).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(kelvo_cross_triple arm-linux-gnueabihf)
set(kelvo_cross_flags "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
