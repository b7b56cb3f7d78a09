# 32-bit ARM with a VFP unit (ARMv7, Cortex-A7 and later), Debian's
# g++-arm-linux-gnueabihf, glibc.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(ZANDREL_CROSS_TRIPLE arm-linux-gnueabihf)
set(ZANDREL_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/gnu-cross.cmake)
