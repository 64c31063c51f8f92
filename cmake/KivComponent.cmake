# kiv_component(<name> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [LIVE_LABEL <label>])
#
# Declares the library kiv_<name> of components/kiv-<name>: every src/*.cpp,
# the public headers under include/kiv/<name>/, and one GoogleTest binary
# kiv_<name>_tests from tests/*.cpp when tests are enabled. With LIVE_LABEL, the
# tests under tests/live/ (those that drive a real outside program) form a second
# binary kiv_<name>_live_tests, labelled <label> (instead of "cpp") with a shorter limit.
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
  target_include_directories(kiv_${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(kiv_${name} PUBLIC ${K_DEPS} PRIVATE kiv_warnings ${K_PRIVATE_DEPS})

  file(GLOB_RECURSE test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  set(live_srcs ${test_srcs})
  list(FILTER live_srcs INCLUDE REGEX "/tests/live/")
  list(FILTER test_srcs EXCLUDE REGEX "/tests/live/")
  if(KIV_BUILD_TESTS AND K_LIVE_LABEL AND live_srcs)
    add_executable(kiv_${name}_live_tests ${live_srcs})
    target_include_directories(kiv_${name}_live_tests PRIVATE
      ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests
      ${PROJECT_SOURCE_DIR}/testing/cpp)
    target_link_libraries(kiv_${name}_live_tests PRIVATE
      kiv_${name} ${K_TEST_DEPS} kiv_warnings GTest::gtest_main GTest::gmock)
    gtest_discover_tests(kiv_${name}_live_tests
      DISCOVERY_MODE PRE_TEST
      TEST_PREFIX "${name}_live."
      PROPERTIES LABELS ${K_LIVE_LABEL} TIMEOUT 120)
  endif()
  if(KIV_BUILD_TESTS AND test_srcs)
    add_executable(kiv_${name}_tests ${test_srcs})
    target_include_directories(kiv_${name}_tests PRIVATE
      ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests
      ${PROJECT_SOURCE_DIR}/testing/cpp)
    target_link_libraries(kiv_${name}_tests PRIVATE
      kiv_${name} ${K_TEST_DEPS} kiv_warnings GTest::gtest_main GTest::gmock)
    gtest_discover_tests(kiv_${name}_tests
      DISCOVERY_MODE PRE_TEST
      TEST_PREFIX "${name}."
      PROPERTIES LABELS cpp TIMEOUT 300)
  endif()
endfunction()

# kiv_fuzz_target(<name> DEPS ...)
#
# A libFuzzer target built from fuzz/<name>.cpp of the calling component, when KIV_BUILD_FUZZ is
# on (the whole tree is then built with coverage instrumentation; see the top-level file). Its
# seed corpus is fuzz/corpus/, run by scripts/fuzz.sh.
function(kiv_fuzz_target name)
  if(NOT KIV_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing/cpp)
  target_link_libraries(${name} PRIVATE ${F_DEPS} kiv_warnings)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
