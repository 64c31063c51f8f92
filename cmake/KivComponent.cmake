# kiv_component(<name> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [LIVE_LABEL <label>])
#
# Declares the library kiv_<name> of components/kiv-<name>: every src/*.cpp,
# the public headers under include/kiv/<name>/, and one GoogleTest binary
# kiv_<name>_tests from tests/*.cpp when tests are enabled. With LIVE_LABEL, the
# tests under tests/live/ (those that drive a real outside program) form a second
# binary kiv_<name>_live_tests, labelled <label> (instead of "cpp") with a shorter limit.
# Units of a component are compiled together in batches (unity builds): most include the same
# heavy headers (Asio, the JSON core, fmt, GoogleTest), and compiling those once per batch instead
# of once per file is most of a build's time. KIV_UNITY_BUILD=OFF compiles file by file.
option(KIV_UNITY_BUILD "Compile each component's units in batches" ON)
set(KIV_UNITY_BATCH_SIZE 16 CACHE STRING "Units per batch when KIV_UNITY_BUILD is on")

function(kiv_unity target)
  if(KIV_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KIV_UNITY_BATCH_SIZE})
    # A file's own types live in an anonymous namespace; in a batch the file is an included one,
    # for which GCC then warns about classes that hold such types. In a batch that cannot cause
    # two definitions, which is what the warning guards against.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# kiv_gtest(<target> <prefix> <label> <case timeout>)
#
# Registers the cases of a GoogleTest binary with ctest. By default each case is a test of its own,
# <prefix>.<Suite>.<Case>, so that `ctest -R` picks single cases. With KIV_TEST_SHARDS (the test
# command turns it on) the binary is registered as a few tests <prefix>.shard<i>of<n>, each running
# every n-th case in one process (scripts/gtest_shard.py): a test process under the sanitizers
# takes a quarter of a second to start, longer than most cases run. The number of shards follows
# the binary's measured time (cmake/TestShards.cmake), so that the heaviest binaries are split
# finely enough to keep every core busy to the end. Each shard writes GoogleTest's XML reports to
# <build>/test-results/, where `scripts/gtest_shard.py summary` counts the cases.
option(KIV_TEST_SHARDS "Run each test binary's cases in a few processes (shards) instead of one each" OFF)
include(${CMAKE_CURRENT_LIST_DIR}/TestShards.cmake)

function(kiv_gtest target prefix label case_timeout)
  if(NOT KIV_TEST_SHARDS)
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      TEST_PREFIX "${prefix}."
      PROPERTIES LABELS ${label} TIMEOUT ${case_timeout})
    return()
  endif()
  set(seconds 5)  # a small binary: its shard need not start first
  set(shards 1)
  if(DEFINED KIV_TEST_TIME_${target})
    list(GET KIV_TEST_TIME_${target} 0 seconds)
    list(GET KIV_TEST_TIME_${target} 1 cases)
    math(EXPR shards "(${seconds} + ${KIV_TEST_SHARD_SECONDS} - 1) / ${KIV_TEST_SHARD_SECONDS}")
    if(shards GREATER cases)
      set(shards ${cases})
    endif()
  endif()
  math(EXPR cost "(${seconds} + ${shards} - 1) / ${shards}")
  # A shard stops its cases after 20 minutes (a case after its own limit); ctest's limit is the
  # backstop for the runner itself.
  set(deadline 1200)
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    set(test ${prefix}.shard${i}of${shards})
    add_test(NAME ${test}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/gtest_shard.py run
        --index ${i} --total ${shards} --results ${PROJECT_BINARY_DIR}/test-results
        --case-timeout ${case_timeout} --deadline ${deadline} -- $<TARGET_FILE:${target}>
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    math(EXPR limit "${deadline} + 60")
    set_tests_properties(${test} PROPERTIES LABELS ${label} TIMEOUT ${limit} COST ${cost})
  endforeach()
endfunction()

function(kiv_component name)
  cmake_parse_arguments(K "" "LIVE_LABEL" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT srcs)
    # Headers only so far.
    add_library(kiv_${name} INTERFACE)
    target_include_directories(kiv_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(kiv_${name} INTERFACE ${K_DEPS})
    return()
  endif()
  add_library(kiv_${name} STATIC ${srcs})
  kiv_unity(kiv_${name})
  # Shipped code: warnings are errors here in an optimised tree too (the top-level file).
  set_property(TARGET kiv_${name} PROPERTY KIV_SHIPPED ON)
  set_property(GLOBAL APPEND PROPERTY KIV_SHIPPED_TARGETS kiv_${name})
  target_include_directories(kiv_${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(kiv_${name} PUBLIC ${K_DEPS} PRIVATE kiv_warnings ${K_PRIVATE_DEPS})

  file(GLOB_RECURSE test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  set(live_srcs ${test_srcs})
  list(FILTER live_srcs INCLUDE REGEX "/tests/live/")
  list(FILTER test_srcs EXCLUDE REGEX "/tests/live/")
  # tests/fork/: checks that fork beside busy threads, a binary of their own so that the optimised
  # tree can build and run them alone (under the sanitizers they skip: kiv/testing/process.hpp).
  set(fork_srcs ${test_srcs})
  list(FILTER fork_srcs INCLUDE REGEX "/tests/fork/")
  list(FILTER test_srcs EXCLUDE REGEX "/tests/fork/")
  if(KIV_BUILD_TESTS AND fork_srcs)
    add_executable(kiv_${name}_fork_tests ${fork_srcs})
    target_include_directories(kiv_${name}_fork_tests PRIVATE
      ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests
      ${PROJECT_SOURCE_DIR}/testing/cpp)
    target_link_libraries(kiv_${name}_fork_tests PRIVATE
      kiv_${name} ${K_TEST_DEPS} kiv_warnings GTest::gtest_main GTest::gmock)
    kiv_gtest(kiv_${name}_fork_tests ${name}_fork fork 300)
  endif()
  if(KIV_BUILD_TESTS AND K_LIVE_LABEL AND live_srcs)
    add_executable(kiv_${name}_live_tests ${live_srcs})
    kiv_unity(kiv_${name}_live_tests)
    target_include_directories(kiv_${name}_live_tests PRIVATE
      ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests
      ${PROJECT_SOURCE_DIR}/testing/cpp)
    target_link_libraries(kiv_${name}_live_tests PRIVATE
      kiv_${name} ${K_TEST_DEPS} kiv_warnings GTest::gtest_main GTest::gmock)
    kiv_gtest(kiv_${name}_live_tests ${name}_live ${K_LIVE_LABEL} 120)
  endif()
  if(KIV_BUILD_TESTS AND test_srcs)
    add_executable(kiv_${name}_tests ${test_srcs})
    kiv_unity(kiv_${name}_tests)
    target_include_directories(kiv_${name}_tests PRIVATE
      ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests
      ${PROJECT_SOURCE_DIR}/testing/cpp)
    target_link_libraries(kiv_${name}_tests PRIVATE
      kiv_${name} ${K_TEST_DEPS} kiv_warnings GTest::gtest_main GTest::gmock)
    kiv_gtest(kiv_${name}_tests ${name} cpp 300)
  endif()
endfunction()

# kiv_fuzz_target(<name> DEPS ...)
#
# A fuzz target built from fuzz/<name>.cpp of the calling component; its seed corpus is
# fuzz/corpus/. With KIV_BUILD_FUZZ (a clang tree, every library built with coverage
# instrumentation; see the top-level file) it links libFuzzer and scripts/fuzz.sh runs it. In a
# test tree it links the replay driver of testing/cpp instead and runs as the test fuzz.<name>:
# the seeds, then mutated inputs for a few seconds, under whatever sanitizers the tree has.
function(kiv_fuzz_target name)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  if(KIV_BUILD_FUZZ)
    add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.cpp)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  elseif(KIV_BUILD_TESTS)
    add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.cpp
      ${PROJECT_SOURCE_DIR}/testing/cpp/fuzz_replay_main.cpp)
    add_test(NAME fuzz.${name}
      COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus --seconds 5
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS cpp TIMEOUT 300)
  else()
    return()
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing/cpp)
  target_link_libraries(${name} PRIVATE ${F_DEPS} kiv_warnings)
endfunction()
