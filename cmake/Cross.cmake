# What a cross build takes from the build machine: Boost's headers only.
# Boost is header-only here (Asio and Beast are compiled in
# src/asio/asio_impl.cpp), and its headers are the same for every target; they
# are seen through a directory holding nothing but a link to them, so the
# host's other headers never reach the cross compiler.
set(ZANDREL_BOOST_INCLUDE /usr/include CACHE PATH "directory holding the boost/ headers")
if(NOT EXISTS ${ZANDREL_BOOST_INCLUDE}/boost/version.hpp)
  message(FATAL_ERROR "no Boost headers in ${ZANDREL_BOOST_INCLUDE} (libboost1.81-dev)")
endif()
file(STRINGS ${ZANDREL_BOOST_INCLUDE}/boost/version.hpp boost_version_line
     REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" boost_version "${boost_version_line}")
if(boost_version LESS 108100)
  message(FATAL_ERROR "Boost 1.81 or later needed, found ${boost_version}")
endif()

set(staged ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${staged})
file(CREATE_LINK ${ZANDREL_BOOST_INCLUDE}/boost ${staged}/boost SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${staged})
