# Cross build for 64-bit Windows with mingw-w64 (Debian's g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The compilers, the search paths and the static run-times: mingw-w64-common.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LEDRA_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Test programs run under wine64 (Debian installs it outside PATH).
find_program(LEDRA_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(LEDRA_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LEDRA_WINE64})
endif()
