# Cross build for 32-bit x86 Windows with mingw-w64 (Debian's g++-mingw-w64-i686-posix):
#   cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
# On this target the Win32 and Dokan calls and their callbacks are __stdcall, pointers
# are 4 bytes and 64-bit fields are 8-byte aligned inside records (the layout checks of
# platform/win32/dokan/ hold for both pointer sizes).
# The compilers, the search paths and the static run-times: mingw-w64-common.cmake.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(LEDRA_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Test programs run under Debian's 32-bit wine (package wine32, installed outside PATH),
# when this machine's kernel runs 32-bit programs at all: a kernel built without IA32
# emulation refuses wine's 32-bit loader, and then the programs are built only.
find_program(LEDRA_WINE32 NAMES wine PATHS /usr/lib/wine NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(LEDRA_WINE32)
  execute_process(COMMAND ${LEDRA_WINE32} --version RESULT_VARIABLE LEDRA_WINE32_RESULT
                  OUTPUT_QUIET ERROR_QUIET)
  if(LEDRA_WINE32_RESULT EQUAL 0)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${LEDRA_WINE32})
  endif()
endif()
