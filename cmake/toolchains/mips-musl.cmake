# Shared part of the MIPS toolchain files: soft-float MIPS32r2 (24Kc, 1004Kc,
# no FPU) with musl and libc++, built by clang-14 and lld-14 against the
# sysroot that scripts/sysroot-mips makes. ZANDREL_MIPS_ARCH is mips or
# mipsel, ZANDREL_MIPS_CPU the FPU-less CPU model the emulator runs; ZANDREL_SYSROOT (cache or environment) names a ready sysroot, else
# the script is run here and its cached result used.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ZANDREL_MIPS_ARCH})

if(NOT ZANDREL_SYSROOT AND DEFINED ENV{ZANDREL_SYSROOT})
  set(ZANDREL_SYSROOT $ENV{ZANDREL_SYSROOT})
endif()
if(NOT ZANDREL_SYSROOT)
  execute_process(
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../../scripts/sysroot-mips ${ZANDREL_MIPS_ARCH}
    OUTPUT_VARIABLE ZANDREL_SYSROOT OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE sysroot_rc)
  if(NOT sysroot_rc EQUAL 0)
    message(FATAL_ERROR "scripts/sysroot-mips ${ZANDREL_MIPS_ARCH} failed")
  endif()
endif()
if(NOT EXISTS ${ZANDREL_SYSROOT}/usr/lib/libc++.a)
  message(FATAL_ERROR "no soft-float ${ZANDREL_MIPS_ARCH} sysroot at '${ZANDREL_SYSROOT}'")
endif()
set(ZANDREL_SYSROOT ${ZANDREL_SYSROOT} CACHE PATH "soft-float MIPS sysroot")
# try_compile projects re-read this file and see the sysroot through here.
set(ENV{ZANDREL_SYSROOT} ${ZANDREL_SYSROOT})

set(triple ${ZANDREL_MIPS_ARCH}-linux-musl)
set(CMAKE_SYSROOT ${ZANDREL_SYSROOT})
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_AR /usr/bin/llvm-ar-14)
set(CMAKE_RANLIB /usr/bin/llvm-ranlib-14)
set(CMAKE_STRIP /usr/bin/llvm-strip-14)

# --gcc-toolchain names a directory without GCC: clang otherwise takes the
# C library headers of a GCC cross compiler installed on the host
# (gcc-mips-linux-gnu brings glibc's) ahead of the sysroot's musl.
set(flags "-msoft-float -march=mips32r2 -mno-mips16 -resource-dir=${ZANDREL_SYSROOT}/resource --gcc-toolchain=${ZANDREL_SYSROOT}")
set(CMAKE_C_FLAGS_INIT "${flags}")
set(CMAKE_CXX_FLAGS_INIT "${flags} -stdlib=libc++")
# Always static: the libraries exist only as archives. compiler-rt's builtins
# carry the 64-bit atomics MIPS32 lacks; libc++.a carries libc++abi and
# libunwind. Link-time code generation must be told the float ABI too.
set(link "-fuse-ld=lld --rtlib=compiler-rt --unwindlib=libunwind -static -Wl,-mllvm,-mattr=+soft-float --gcc-toolchain=${ZANDREL_SYSROOT}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link}")

set(CMAKE_FIND_ROOT_PATH ${ZANDREL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# An FPU-less CPU model, as on the routers: a stray hard-float instruction
# traps here as it would there.
set(CMAKE_CROSSCOMPILING_EMULATOR env ZANDREL_EMULATED=1 /usr/bin/qemu-${ZANDREL_MIPS_ARCH}-static -cpu ${ZANDREL_MIPS_CPU})
