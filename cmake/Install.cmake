# Installation and the Debian package.
#
#   cmake --install B [--prefix P]           the two programs and the systemd unit
#   cmake --install B --component openwrt    the procd init script and its UCI
#                                            settings, for OpenWrt only
#   (cd B && cpack -G DEB)                   a .deb installing under /usr
#
# The service files name the server by its installed path: /usr/bin/zandrel
# as they stand in packaging/, ready to copy by hand. Installing rewrites
# that path for the prefix in effect then, so `--prefix` and the package's
# /usr give files that point at the programs they came with.
#
# The OpenWrt files are left out of the default install and of the package:
# on a Debian host an /etc/init.d script that expects OpenWrt's rc.common
# would be a broken SysV script that systemd's generator still picks up.
# For an OpenWrt tree: --prefix /usr, and both installs into one DESTDIR.
include(GNUInstallDirs)

set(ZANDREL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "where the systemd unit goes, relative to the prefix (or absolute)")
set(ZANDREL_PACKAGE_CONTACT "zandrel maintainers <root@localhost>" CACHE STRING
    "maintainer field of the Debian package")

install(TARGETS zandrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET zandrel-load)
  install(TARGETS zandrel-load RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The service files are written at install time, when the prefix is known,
# straight to their destination.
set(zandrel_resolve [[
  cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_BINDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
             OUTPUT_VARIABLE zandrel_bindir)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(zandrel_sysconfdir /etc)
  else()
    set(zandrel_sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
  # Installs FROM as DIR/NAME with MODE (for file(CHMOD)), naming the server
  # by its installed path where FROM names /usr/bin/zandrel.
  function(zandrel_install_service_file from dir name)
    file(READ "${from}" text)
    string(REPLACE "=/usr/bin/zandrel\n" "=${zandrel_bindir}/zandrel\n" text "${text}")
    set(to "$ENV{DESTDIR}${dir}/${name}")
    message(STATUS "Installing: ${to}")
    file(MAKE_DIRECTORY "$ENV{DESTDIR}${dir}")
    file(WRITE "${to}" "${text}")
    file(CHMOD "${to}" PERMISSIONS ${ARGN})
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dir}/${name}")
    set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
  endfunction()
]])
set(zandrel_install_unit [[
  cmake_path(ABSOLUTE_PATH ZANDREL_SYSTEMD_UNIT_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
             OUTPUT_VARIABLE zandrel_unitdir)
  zandrel_install_service_file("@CMAKE_SOURCE_DIR@/packaging/systemd/zandrel.service"
    "${zandrel_unitdir}" zandrel.service OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
]])
set(zandrel_install_openwrt [[
  zandrel_install_service_file("@CMAKE_SOURCE_DIR@/packaging/openwrt/zandrel.init"
    "${zandrel_sysconfdir}/init.d" zandrel
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(INSTALL "@CMAKE_SOURCE_DIR@/packaging/openwrt/zandrel.config"
       DESTINATION "${zandrel_sysconfdir}/config" RENAME zandrel)
]])
string(CONCAT zandrel_dirs "set(CMAKE_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")\n"
                            "set(ZANDREL_SYSTEMD_UNIT_DIR \"${ZANDREL_SYSTEMD_UNIT_DIR}\")\n")
string(CONFIGURE "${zandrel_dirs}${zandrel_resolve}${zandrel_install_unit}" zandrel_code @ONLY)
install(CODE "${zandrel_code}")
string(CONFIGURE "${zandrel_dirs}${zandrel_resolve}${zandrel_install_openwrt}" zandrel_code @ONLY)
install(CODE "${zandrel_code}" COMPONENT openwrt EXCLUDE_FROM_ALL)

# --- Debian package -------------------------------------------------------------

# Debian's name for the target CPU, from the compiler's target rather than the
# build machine, so that a cross build packages for its own architecture.
function(zandrel_debian_arch out)
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" cpu)
  if(cpu MATCHES "^(x86_64|amd64|i.86|x86)$")
    set(arch amd64)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(arch i386)
    endif()
  elseif(cpu MATCHES "^(aarch64|arm64)")
    set(arch arm64)
  elseif(cpu MATCHES "^arm")
    set(arch armhf)
    if("${CMAKE_CXX_LIBRARY_ARCHITECTURE}${CMAKE_CXX_COMPILER_TARGET}" MATCHES "eabi$")
      set(arch armel)  # soft-float ABI
    endif()
  elseif(cpu MATCHES "^mips")
    if(CMAKE_CXX_BYTE_ORDER STREQUAL "BIG_ENDIAN")
      set(arch mips)
    else()
      set(arch mipsel)
    endif()
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      string(REPLACE "mips" "mips64" arch "${arch}")
    endif()
  else()
    message(FATAL_ERROR "no Debian architecture known for CPU '${CMAKE_SYSTEM_PROCESSOR}'; "
                        "set CPACK_DEBIAN_PACKAGE_ARCHITECTURE")
  endif()
  set(${out} ${arch} PARENT_SCOPE)
endfunction()

if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  zandrel_debian_arch(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zandrel)
set(CPACK_PACKAGE_VERSION ${ZANDREL_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZANDREL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "full-duplex LAN throughput tester with a web console")
set(CPACK_PACKAGE_DESCRIPTION
    "One small server with an embedded web console measures what the local network carries both ways at once; zandrel-load is its headless client.")
# Installed into the package's tree under the prefix it will have on the
# target, so the service files name /usr/bin/zandrel.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# No postinst start: the unit is installed, not enabled. The scripts only
# reload, restart on upgrade, and stop on removal, and only under systemd.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Dependencies are decided on the built programs when cpack runs: a fully
# static build needs nothing, a dynamic one gets its libraries from
# dpkg-shlibdeps (for a cross build that needs the target's libc known to dpkg).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)
set(zandrel_packaged_programs "$<TARGET_FILE:zandrel>")
if(TARGET zandrel-load)
  list(APPEND zandrel_packaged_programs "$<TARGET_FILE:zandrel-load>")
endif()
file(GENERATE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT "\
if(CPACK_GENERATOR STREQUAL \"DEB\" AND NOT DEFINED CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  foreach(program ${zandrel_packaged_programs})
    execute_process(COMMAND \"${CMAKE_READELF}\" -d \"\${program}\"
                    OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"cannot read \${program} with ${CMAKE_READELF}\")
    endif()
    if(dynamic MATCHES \"\\\\(NEEDED\\\\)\")
      set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    endif()
  endforeach()
endif()
")

include(CPack)
