# Shared helpers for every subsystem folder.

# A sanitizer build: -DWEXA_SANITIZE=address,undefined (a build folder of its
# own; scripts/asan-shutdown uses one).
set(WEXA_SANITIZE "" CACHE STRING "Sanitizers for every target, as -fsanitize= takes them")
if(WEXA_SANITIZE)
  add_compile_options(-fsanitize=${WEXA_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${WEXA_SANITIZE})
  # The address sanitizer's crypt_r wrapper finds the real function when the
  # program starts; PAM loads libcrypt later, and the wrapper would then call
  # nothing. Every program links it, so it is there from the start.
  if(WEXA_SANITIZE MATCHES "address")
    add_link_options(LINKER:--push-state,--no-as-needed -lcrypt LINKER:--pop-state)
  endif()
endif()

# Tests of windows under a real X server: xvfb-run on a display of its own,
# picked so that tests started side by side never pick the same one.
set(WEXA_XVFB_RUN ${CMAKE_CURRENT_LIST_DIR}/../tests/support/xvfb-run-own-display)

# Warnings for our own targets; third-party headers come in as system headers.
function(wexa_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  # g++ 12 at -O2/-O3 reports string copies inlined from libstdc++ as
  # overlapping (a known false positive of that compiler, not our code).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(WEXA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# wexa_library(name SOURCES ... [DEPS ...])
# A static library whose headers are included from the repository root
# ("platform/core/TString.h").
function(wexa_library name)
  cmake_parse_arguments(W "" "" "SOURCES;DEPS" ${ARGN})
  if(W_SOURCES)
    add_library(${name} STATIC ${W_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${W_DEPS})
    wexa_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${W_DEPS})
  endif()
endfunction()

# wexa_test(name SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest executable; each case becomes one CTest test.
function(wexa_test name)
  cmake_parse_arguments(W "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${W_SOURCES})
  target_link_libraries(${name} PRIVATE ${W_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  wexa_warnings(${name})
  if(NOT W_TIMEOUT)
    set(W_TIMEOUT 300)
  endif()
  # One value per property: a ";" inside a property value would be split.
  set(props TIMEOUT ${W_TIMEOUT}
            ENVIRONMENT "WEXA_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
            ENVIRONMENT_MODIFICATION "WEXA_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}")
  if(W_LABELS)
    list(APPEND props LABELS "${W_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
endfunction()

# wexa_program(name SOURCES ... [DEPS ...]): an executable in build/bin.
function(wexa_program name)
  cmake_parse_arguments(W "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${W_SOURCES})
  target_link_libraries(${name} PRIVATE ${W_DEPS})
  wexa_warnings(${name})
endfunction()

# wexa_qt(target): moc, uic and rcc for a target that uses Qt.
function(wexa_qt target)
  set_target_properties(${target} PROPERTIES AUTOMOC ON AUTOUIC ON AUTORCC ON)
endfunction()

# wexa_qt_test(name SOURCES ... [DEPS ...] [TIMEOUT s]): a QTest executable,
# one CTest test, run on the offscreen platform (no display needed).
function(wexa_qt_test name)
  cmake_parse_arguments(W "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${W_SOURCES})
  target_link_libraries(${name} PRIVATE ${W_DEPS} Qt6::Test Qt6::Widgets Threads::Threads)
  wexa_qt(${name})
  wexa_warnings(${name})
  if(NOT W_TIMEOUT)
    set(W_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${W_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;WEXA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;WEXA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# Fuzz targets. Every target is a LLVMFuzzerTestOneInput in <dir>/fuzz/ with
# its seed inputs in <dir>/fuzz/corpus/<name>/. The normal build makes a
# replay program (every corpus file through the target once) and registers it
# in CTest; scripts/fuzz configures with WEXA_FUZZ=ON and clang, and then the
# same source links against libFuzzer instead.
option(WEXA_FUZZ "Build the fuzz targets with libFuzzer (clang only)" OFF)
if(WEXA_FUZZ)
  # Coverage and sanitizers for every library the targets reach.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(wexa_fuzz_all)
endif()

# wexa_fuzz(name SOURCE file... CORPUS dir [DEPS ...])
function(wexa_fuzz name)
  cmake_parse_arguments(W "" "CORPUS" "SOURCE;DEPS" ${ARGN})
  if(WEXA_FUZZ)
    add_executable(fuzz_${name} ${W_SOURCE})
    target_link_libraries(fuzz_${name} PRIVATE ${W_DEPS} Threads::Threads)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    # scripts/fuzz finds each target's seed folder here.
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus "${W_CORPUS}\n")
    add_dependencies(wexa_fuzz_all fuzz_${name})
  else()
    add_executable(fuzz_replay_${name} ${W_SOURCE} ${PROJECT_SOURCE_DIR}/tests/fuzz/ReplayMain.cpp)
    target_link_libraries(fuzz_replay_${name} PRIVATE ${W_DEPS} Threads::Threads)
    wexa_warnings(fuzz_replay_${name})
    add_test(NAME fuzz_replay.${name} COMMAND fuzz_replay_${name} ${W_CORPUS})
    set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
  endif()
endfunction()
