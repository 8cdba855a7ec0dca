# Shared build settings and helpers for every folder of the project.
find_package(Qt6 REQUIRED COMPONENTS Core Xml Concurrent)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ACE REQUIRED IMPORTED_TARGET ACE)
pkg_check_modules(OMNIORB REQUIRED IMPORTED_TARGET omniORB4 omniDynamic4 omnithread4)
find_program(OMNIIDL_EXECUTABLE omniidl REQUIRED)
find_package(Threads REQUIRED)

add_library(rykovvar_ace INTERFACE)
target_link_libraries(rykovvar_ace INTERFACE PkgConfig::ACE)
add_library(rykovvar::ace ALIAS rykovvar_ace)
add_library(rykovvar_omniorb INTERFACE)
target_link_libraries(rykovvar_omniorb INTERFACE PkgConfig::OMNIORB Threads::Threads)
add_library(rykovvar::omniorb ALIAS rykovvar_omniorb)

# The fuzz configuration is the address and undefined-behaviour build with
# every object compiled for libFuzzer's coverage, so that the fuzzers are
# guided by the libraries' branches too, not only by their own files.
if(RYKOVVAR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "RYKOVVAR_FUZZ needs clang (CXX=clang++)")
  endif()
  set(RYKOVVAR_SANITIZE ON)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(RYKOVVAR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The leak checker cannot tell the ORB's, Qt's and ACE's process-lifetime
  # singletons from leaks; the suppressions name only those libraries. Set on
  # every test so that a plain ctest in a sanitizer build judges as CI does.
  set(RYKOVVAR_SANITIZER_TEST_ENV
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1"
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()

if(RYKOVVAR_SANITIZE AND RYKOVVAR_SANITIZE_THREAD)
  message(FATAL_ERROR "RYKOVVAR_SANITIZE and RYKOVVAR_SANITIZE_THREAD cannot be combined: one build directory each")
endif()
if(RYKOVVAR_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Qt's recursive mutex, read-write lock, wait condition and semaphore lock
  # inside the uninstrumented Qt library, and so do the hand-offs of its
  # futures and thread pool. This library defines those entry points, tells
  # the sanitizer about each lock and hand-off and forwards to Qt (and gives
  # two ACE functions a stack frame, see rykovvartsanace.cpp). Every target
  # made after this point links it in front of its own libraries, so that its
  # definitions are found before Qt's, also by modules loaded later.
  add_library(rykovvar_tsan_support SHARED
    ${CMAKE_SOURCE_DIR}/tests/support/tsan/rykovvartsanqtlocks.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/tsan/rykovvartsanqtfutures.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/tsan/rykovvartsanace.cpp)
  target_link_libraries(rykovvar_tsan_support PRIVATE Qt6::Core ${CMAKE_DL_LIBS})
  # Not instrumented itself: it only calls the sanitizer's annotation
  # interface, and its calls are ignored like Qt's (scripts/tsan.supp).
  target_compile_options(rykovvar_tsan_support PRIVATE -Wall -Wextra -fno-sanitize=thread)
  # First on every link line (before the objects, so also before Qt and ACE
  # whatever a target lists); link_libraries makes each target depend on it.
  add_link_options(LINKER:--no-as-needed
    "$<$<NOT:$<STREQUAL:$<TARGET_PROPERTY:NAME>,rykovvar_tsan_support>>:$<TARGET_FILE:rykovvar_tsan_support>>")
  link_libraries(rykovvar_tsan_support)
  # Halt at the first report, so that a child process with a report ends with
  # the sanitizer's exit code; every suppression is for Qt, ACE or omniORB.
  # With TZ unset, every tzset() of the C library (Qt calls it for each local
  # time it computes) frees and copies its remembered zone name under a lock of
  # the C library's own that the sanitizer cannot see; threads that read
  # settings or time stamps at once then look like a race. Naming the default
  # zone explicitly makes tzset() find its name unchanged and touch nothing.
  set(RYKOVVAR_SANITIZER_TEST_ENV
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/scripts/tsan.supp"
    "TZ=:/etc/localtime")
endif()

# Applies the sanitizer run-time options to a test, when built with them.
# Every test also gets a cache directory of its own in the build tree: tests
# point the HMI system cache at their temporary directories, and should one
# forget, it still never reaches the user's own ~/.cache.
function(rykovvar_test_environment test)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
    "XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/Testing/xdg-cache/${test}")
  if(RYKOVVAR_SANITIZER_TEST_ENV)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${RYKOVVAR_SANITIZER_TEST_ENV})
  endif()
endfunction()

# Our own code is warning-clean; generated stubs are compiled without these.
function(rykovvar_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# rykovvar_add_gtest(NAME n SOURCES a.cpp ... LIBS t ...)
# One test binary, registered with CTest under its own name.
function(rykovvar_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET GTest::gtest_main)
    find_package(GTest REQUIRED)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  rykovvar_warnings(${T_NAME})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  rykovvar_test_environment(${T_NAME})
endfunction()

# rykovvar_add_benchmark(NAME n SOURCES a.cpp ... LIBS t ...)
function(rykovvar_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    find_package(benchmark REQUIRED)
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  rykovvar_warnings(${B_NAME})
endfunction()
