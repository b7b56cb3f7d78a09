# Little-endian MIPS32r2 without FPU (ramips: 24KEc, mt7621 1004Kc),
# soft-float musl, clang + lld.
set(ZANDREL_MIPS_ARCH mipsel)
set(ZANDREL_MIPS_CPU 24KEc)
include(${CMAKE_CURRENT_LIST_DIR}/mips-musl.cmake)
