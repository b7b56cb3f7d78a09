# Shared part of the toolchain files for Debian's GNU cross compilers:
# ZANDREL_CROSS_TRIPLE names the compiler (e.g. aarch64-linux-gnu),
# ZANDREL_CROSS_QEMU the user-mode emulator that runs its binaries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZANDREL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZANDREL_CROSS_TRIPLE}-g++)
set(CMAKE_STRIP /usr/bin/${ZANDREL_CROSS_TRIPLE}-strip)

# The cross compiler has its own headers and libraries; the host's stay out
# of sight (Boost's headers are staged on their own, see cmake/Cross.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${ZANDREL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and the tests run the target's binaries through the emulator, which
# tells them so with ZANDREL_EMULATED.
set(CMAKE_CROSSCOMPILING_EMULATOR env ZANDREL_EMULATED=1 /usr/bin/${ZANDREL_CROSS_QEMU} -L /usr/${ZANDREL_CROSS_TRIPLE})
