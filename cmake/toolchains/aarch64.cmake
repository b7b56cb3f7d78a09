# 64-bit ARM (Cortex-A53 and later), Debian's g++-aarch64-linux-gnu, glibc.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZANDREL_CROSS_TRIPLE aarch64-linux-gnu)
set(ZANDREL_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/gnu-cross.cmake)
