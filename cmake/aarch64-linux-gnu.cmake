# Cross-compiles the project for 64-bit ARM Linux, the phone's and the
# co-processor's architecture, with the distribution's cross compiler and its
# multiarch arm64 development packages:
#   cmake -S . -B build-aarch64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Nothing else changes between the architectures: same flags, same sources.
#
# Libraries, headers and CMake packages come from the target's multiarch
# directories (/usr/lib/aarch64-linux-gnu) and the cross compiler's own root
# (/usr/aarch64-linux-gnu); programs that run during the build (protoc) are
# the build machine's. Tests run under user-mode emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(MORVIK_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${MORVIK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MORVIK_CROSS_TRIPLET}-g++)
# Selects lib/aarch64-linux-gnu in every search prefix, so find_library and
# find_package see the arm64 packages and never the build machine's.
set(CMAKE_LIBRARY_ARCHITECTURE ${MORVIK_CROSS_TRIPLET})

# "/" keeps the multiarch prefix /usr searchable; with the library
# architecture set, its lib/x86_64-linux-gnu is never looked at.
set(CMAKE_FIND_ROOT_PATH /usr/${MORVIK_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (and the listing of their cases by CTest) run under
# user-mode emulation. "-L /" leaves paths as they are, so the loader and
# every shared library come from the multiarch arm64 packages: the cross
# compiler's own copy of the C library under /usr/aarch64-linux-gnu can be
# of another build than the arm64 libc6 those packages bring, and the loader
# of one with the libc.so.6 of the other does not reliably work.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(MORVIK_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
  if(MORVIK_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVIK_QEMU_AARCH64} -L / CACHE STRING
        "Runs target programs on the build machine")
  endif()
endif()
