# A grammar whose external scanner is C++ fails the configure with a message naming the scanner:
# a parse stopped past its allowance jumps out of the scanner with longjmp, which is sound only for
# C code. Configures the project against a third-party folder holding one such grammar.
#   cmake -DSOURCE_DIR=<checkout> -DWORK_DIR=<scratch folder> -DGENERATOR=<generator>
#         -DC_COMPILER=<cc> -DCXX_COMPILER=<c++> -DPYTHON=<python3> -P cxx_scanner_refused.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
set(grammar "${WORK_DIR}/third_party/tree-sitter-rust/src")
file(WRITE "${grammar}/parser.c" "")
file(WRITE "${grammar}/scanner.cc" "")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DPython3_EXECUTABLE=${PYTHON}" "-DKIV_THIRD_PARTY_DIR=${WORK_DIR}/third_party" -DKIV_BUILD_TESTS=OFF
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
# CMake wraps the lines of its messages.
string(REGEX REPLACE "[ \t\r\n]+" " " said "${err}")
if(status EQUAL 0)
  message(FATAL_ERROR "the configure passed with a C++ scanner in ${grammar}:\n${out}${err}")
endif()
if(NOT said MATCHES "the external scanner [^ ]*/tree-sitter-rust/src/scanner\\.cc of the grammar tree-sitter-rust/src is C\\+\\+")
  message(FATAL_ERROR "the configure failed without naming the C++ scanner:\n${err}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
