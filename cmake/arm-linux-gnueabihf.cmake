# Cross build for 32-bit ARM (armhf) with Debian's cross compiler and the
# armhf multiarch libraries; scripts/cross armhf sets the machine up.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Multiarch: the target's libraries and CMake packages live under
# /usr/lib/arm-linux-gnueabihf, which the architecture above makes CMake
# search before /usr/lib; the host's own are in a directory of their own.
# Headers are shared (target-specific ones under /usr/include/<triple>).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)

# Test discovery and ctest start the test programs through the emulator;
# programs that the tests start themselves go through binfmt_misc.
find_program(FERRULINK_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(FERRULINK_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FERRULINK_QEMU_ARM})
endif()

# g++ notes every by-value aggregate whose calling convention changed in
# GCC 7.1; nothing here links against code built that long ago.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
