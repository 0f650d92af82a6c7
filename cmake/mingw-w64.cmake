# Cross build of zolvane.exe with mingw-w64 (the posix thread model of the
# Debian packages), linked statically so that the .exe needs no DLL of its own.
#
#   cmake -S . -B build-mingw -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# Boost.Regex is used header-only. The cross compiler must not see the build
# host's /usr/include, so it gets a directory that holds nothing but a link to
# the boost headers (BOOST_HEADERS_SOURCE, /usr/include/boost by default).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# try_compile projects read this file too; the boost link belongs to the real build tree.
if(NOT CMAKE_IN_TRY_COMPILE)
  if(NOT BOOST_HEADERS_SOURCE)
    set(BOOST_HEADERS_SOURCE /usr/include/boost)
  endif()
  set(boost_only_dir ${CMAKE_BINARY_DIR}/boost-headers)
  if(NOT EXISTS ${boost_only_dir}/boost/version.hpp)
    file(MAKE_DIRECTORY ${boost_only_dir})
    file(CREATE_LINK ${BOOST_HEADERS_SOURCE} ${boost_only_dir}/boost SYMBOLIC)
  endif()
  # Found by the FindBoost module; the host's Boost CMake package is for the host.
  set(Boost_INCLUDE_DIR ${boost_only_dir} CACHE PATH "Boost headers for the cross build")
  set(Boost_NO_BOOST_CMAKE ON CACHE BOOL "")
  set(Boost_NO_SYSTEM_PATHS ON CACHE BOOL "")
endif()
