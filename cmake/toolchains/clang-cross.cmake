# SPDX-License-Identifier: GPL-2.0-or-later
# Shared part of the cross toolchain files: clang for the target triple, linking against the
# Debian cross sysroot /usr/TRIPLE (libc6-dev-ARCH-cross, libstdc++-12-dev-ARCH-cross) with the
# target's binutils (binutils-TRIPLE). The including file sets CMAKE_SYSTEM_PROCESSOR and
# kelvo_cross_triple, and kelvo_cross_flags for target options beyond the triple.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${kelvo_cross_triple})
set(CMAKE_CXX_COMPILER_TARGET ${kelvo_cross_triple})
set(CMAKE_C_FLAGS_INIT "${kelvo_cross_flags}")
set(CMAKE_CXX_FLAGS_INIT "${kelvo_cross_flags}")

# Libraries, headers and packages come from the sysroot only; the programs run at build time
# (none but the compiler) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${kelvo_cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
