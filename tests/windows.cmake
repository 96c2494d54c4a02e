# The Windows test programs, cross-built and run under wine64 (the toolchain's emulator).
# A test file belongs to them when it runs no Linux program (no tool runs: mke2fs, debugfs,
# e2fsck, sfdisk, sgdisk, lvm, ...; no loop device, no mount, no prerequisite check) and
# includes no POSIX header. The rest run in the Linux build only; their fixtures are not
# faked here.
set(LEDRA_LINUX_PROGRAM_CALLS
    "support::(Run|MustRun|Mke2fs|ExpectFsckClean|FsckBeyondLeaks|Debugfs|DebugfsWrite|DumpeField|BinPath)\\(|LoopDevice|KernelMount|LEDRA_REQUIRE|MustRun\\(|Sfdisk\\(|Sgdisk\\(|Mke2fs\\(|#include <(unistd|fcntl|dirent|poll|spawn|pthread|sys/|linux/)")

# Whether a source file, or a header of its own folder that it includes, runs a Linux
# program.
function(ledra_runs_linux_programs file out)
  file(READ ${file} text)
  get_filename_component(dir ${file} DIRECTORY)
  string(REGEX MATCHALL "#include \"[^\"/]+\\.h\"" includes "${text}")
  foreach(include ${includes})
    string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" header "${include}")
    if(EXISTS ${dir}/${header})
      file(READ ${dir}/${header} headerText)
      string(APPEND text "${headerText}")
    endif()
  endforeach()
  if(text MATCHES "${LEDRA_LINUX_PROGRAM_CALLS}")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The .cpp files of the patterns that run no Linux program.
function(ledra_windows_sources out)
  set(files)
  foreach(pattern ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
    foreach(f ${found})
      ledra_runs_linux_programs(${f} linux)
      if(NOT linux)
        list(APPEND files ${f})
      endif()
    endforeach()
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

ledra_windows_sources(WINDOWS_SUPPORT_SOURCES support/*.cpp)
add_library(test_support STATIC ${WINDOWS_SUPPORT_SOURCES}
            ${CMAKE_CURRENT_SOURCE_DIR}/support/win32/support.cpp)
target_include_directories(test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(test_support PUBLIC ledra_host GTest::gtest)
target_compile_definitions(test_support PUBLIC LEDRA_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                               LEDRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# Every program runs as one test (a discovery run per test case would start wine once per
# case), in a wine prefix of the build folder. windows_stage builds every program the
# Windows stage of CI runs (tools/windows.sh).
set(LEDRA_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "The wine prefix the Windows tests run in")
add_custom_target(windows_stage)
add_dependencies(windows_stage ledra-img)
# ledra_windows_test_program(NAME AREA LIBS...): tests/AREA/*.cpp that run no Linux program
# (files named *_root.cpp excluded), as the test NAME with the label "windows".
function(ledra_windows_test_program name area)
  ledra_windows_sources(sources ${area}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_root\\.cpp$")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE test_support GTest::gtest_main ${ARGN})
  # g++ 12 with optimisation reports false maybe-uninitialized and restrict warnings inside
  # libstdc++'s string, regex and function templates that tests use.
  target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized -Wno-restrict)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS windows
                       ENVIRONMENT "WINEPREFIX=${LEDRA_WINEPREFIX};WINEDEBUG=-all")
  add_dependencies(windows_stage ${name})
endfunction()

ledra_windows_test_program(test_engine engine tarn_ext2fs)
# Engine tests derive fakes from engine classes, which are built without RTTI.
if(TARGET test_engine)
  target_compile_options(test_engine PRIVATE -fno-rtti)
endif()
ledra_windows_test_program(test_fdisk fdisk)

# The Windows facilities (platform/win32/) and the service on them; the service test's disk
# image is made on the Linux side first and checked there after the test.
if(TARGET service)
  ledra_windows_test_program(test_win32 win32 service platform)
  ledra_windows_test_program(test_win32service win32service service dokan platform)
  target_sources(test_win32service PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/win32/child.cpp)
  add_dependencies(windows_stage ledractl ledra-service)
  set(fixtures ${CMAKE_BINARY_DIR}/win32service-fixtures)
  string(REPLACE "/" "\\" windowsFixtures "Z:${fixtures}")
  add_test(NAME win32service_image COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/win32service/make_fixtures.sh ${fixtures})
  add_test(NAME win32service_check
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/win32service/make_fixtures.sh --check-sleep ${fixtures})
  set_tests_properties(win32service_image PROPERTIES FIXTURES_SETUP win32service LABELS windows)
  set_tests_properties(win32service_check PROPERTIES FIXTURES_CLEANUP win32service LABELS windows)
  set_tests_properties(test_win32service PROPERTIES FIXTURES_REQUIRED win32service
                       ENVIRONMENT "WINEPREFIX=${LEDRA_WINEPREFIX};WINEDEBUG=-all;LEDRA_WIN32_FIXTURES=${windowsFixtures}")

  # The Dokan library of each generation, as stand-ins written from its documentation
  # (tests/win32dokan/standin/): standins/2/dokan2.dll, standins/1/dokan1.dll and
  # standins/0/dokan.dll, exported undecorated as the library exports its calls.
  set(standins ${CMAKE_BINARY_DIR}/standins)
  foreach(generation 2 1 0)
    if(generation EQUAL 0)
      set(dll dokan)
    else()
      set(dll dokan${generation})
    endif()
    add_library(standin_${dll} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/win32dokan/standin/standin.cpp)
    target_compile_definitions(standin_${dll} PRIVATE LEDRA_STANDIN_GENERATION=${generation})
    target_link_options(standin_${dll} PRIVATE -static -Wl,--kill-at)
    set_target_properties(standin_${dll} PROPERTIES OUTPUT_NAME ${dll} PREFIX ""
                          RUNTIME_OUTPUT_DIRECTORY ${standins}/${generation})
    add_dependencies(windows_stage standin_${dll})
  endforeach()
  # The real loader with the stand-ins, through ledra-service.exe and ledractl.exe; the
  # test program lives beside the 2.x stand-in, so that its own loader finds that one.
  ledra_windows_test_program(test_win32dokan win32dokan dokan platform)
  target_sources(test_win32dokan PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/win32/child.cpp)
  set_target_properties(test_win32dokan PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${standins}/2)
  add_dependencies(test_win32dokan standin_dokan2 standin_dokan1 standin_dokan ledra-service ledractl)
  set(dokanFixtures ${CMAKE_BINARY_DIR}/win32dokan-fixtures)
  string(REPLACE "/" "\\" windowsDokanFixtures "Z:${dokanFixtures}")
  string(REPLACE "/" "\\" windowsStandins "Z:${standins}")
  string(REPLACE "/" "\\" windowsBin "Z:${CMAKE_BINARY_DIR}/bin")
  set(makeFixtures ${CMAKE_CURRENT_SOURCE_DIR}/win32service/make_fixtures.sh)
  add_test(NAME win32dokan_image
           COMMAND sh -c "for g in 2 1 0 decoy; do sh '${makeFixtures}' '${dokanFixtures}'/$g || exit 1; done")
  add_test(NAME win32dokan_check
           COMMAND sh -c "for g in 2 1 0 decoy; do sh '${makeFixtures}' --check '${dokanFixtures}'/$g || exit 1; done")
  set_tests_properties(win32dokan_image PROPERTIES FIXTURES_SETUP win32dokan LABELS windows)
  set_tests_properties(win32dokan_check PROPERTIES FIXTURES_CLEANUP win32dokan LABELS windows)
  set_tests_properties(test_win32dokan PROPERTIES FIXTURES_REQUIRED win32dokan
                       ENVIRONMENT "WINEPREFIX=${LEDRA_WINEPREFIX};WINEDEBUG=-all;LEDRA_WIN32_FIXTURES=${windowsDokanFixtures};LEDRA_WIN32_STANDINS=${windowsStandins};LEDRA_WIN32_BIN=${windowsBin}")
  # ledra-service.exe registered with wine's service control manager and run by it.
  ledra_windows_test_program(test_win32scm win32scm platform)
  target_sources(test_win32scm PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/win32/child.cpp)
  add_dependencies(test_win32scm ledra-service ledractl)
  set_tests_properties(test_win32scm PROPERTIES
                       ENVIRONMENT "WINEPREFIX=${LEDRA_WINEPREFIX};WINEDEBUG=-all;LEDRA_WIN32_BIN=${windowsBin}")
  # What the 32-bit stage builds (tools/windows.sh): the programs and the stand-ins, and
  # the test programs of the Windows facilities and the service when wine32 runs them.
  add_custom_target(windows_programs)
  add_dependencies(windows_programs ledra-img ledractl ledra-service standin_dokan2 standin_dokan1 standin_dokan)
  add_custom_target(windows_stage_i686)
  add_dependencies(windows_stage_i686 windows_programs test_win32 test_win32service test_win32dokan test_win32scm)
  # The services of these programs serve the one control pipe of the wine prefix.
  set_tests_properties(test_win32service test_win32dokan test_win32scm PROPERTIES RESOURCE_LOCK ledra_control_pipe)
endif()
