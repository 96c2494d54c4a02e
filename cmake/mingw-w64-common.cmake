# What the two mingw-w64 toolchain files share (included by mingw-w64-x86_64.cmake and
# mingw-w64-i686.cmake, never a toolchain file itself): the compilers of the posix
# thread model named by LEDRA_MINGW_PREFIX, the search in that prefix's own folder only,
# and the run-times linked statically.
# The posix thread model gives std::thread and std::mutex; the C and C++ run-times and
# winpthread are linked statically, so an .exe needs no DLL beyond Windows' own.
if(NOT LEDRA_MINGW_PREFIX)
  message(FATAL_ERROR "cmake/mingw-w64-common.cmake is included by a toolchain file that sets LEDRA_MINGW_PREFIX; "
                      "give -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake or cmake/mingw-w64-i686.cmake")
endif()
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${LEDRA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LEDRA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${LEDRA_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LEDRA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
