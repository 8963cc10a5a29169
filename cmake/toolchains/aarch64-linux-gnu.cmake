# Cross build for 64-bit arm Linux with Debian's cross compiler (g++-aarch64-linux-gnu) and the
# :arm64 development packages (scripts/install-deps.sh --arm64 installs both). Tests and the
# programs they start run under qemu-aarch64.
#
# The emulator gets no -L sysroot: the binaries load the loader and libraries of the installed
# :arm64 packages (/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu), which the emulator
# finds at their own paths. The cross compiler's copy in /usr/aarch64-linux-gnu is of another
# libc build and is only for linking.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries, headers and CMake package files of the target only; programs (python3, gzip,
# objcopy is the cross one below) of the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config (FindCURL asks it) reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(TARNWICK_OBJCOPY aarch64-linux-gnu-objcopy CACHE FILEPATH "objcopy for the target's binaries")
set(CMAKE_STRIP /usr/bin/aarch64-linux-gnu-strip CACHE FILEPATH "strip for the target's binaries")

find_program(TARNWICK_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TARNWICK_QEMU_AARCH64})
# The emulated processor of the tests that need 256-bit SVE (QEMU_CPU): the emulator's own
# default vector length is 512 bits.
set(TARNWICK_QEMU_CPU_SVE256 "max,sve-default-vector-length=32")
