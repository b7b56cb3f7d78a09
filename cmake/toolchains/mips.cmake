# Big-endian MIPS32r2 without FPU (ath79: 24Kc), soft-float musl, clang + lld.
set(ZANDREL_MIPS_ARCH mips)
set(ZANDREL_MIPS_CPU 24Kc)
include(${CMAKE_CURRENT_LIST_DIR}/mips-musl.cmake)
