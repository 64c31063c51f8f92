# The tree-sitter runtime and the grammars of source-symbol extraction, from the npm packages that
# scripts/setup.sh unpacks into <build>/third_party: one static C library, `kiv_tree_sitter`,
# built once per tree with flags of its own (no project warnings, no debug information, light
# optimisation: the generated parsers are large, and the tests parse with them) and the tree's
# sanitizers. Every grammar's external scanner must be C (below). Sets
# KIV_HAVE_TREE_SITTER. Without the packages the kiv-ast component and the router's symbol probe
# are left out with a message. A fuzzing tree builds only the grammars of the five languages the
# prompt classifier tries.
include_guard(GLOBAL)

set(KIV_TREE_SITTER_DIR "${KIV_THIRD_PARTY_DIR}/tree-sitter/vendor/tree-sitter/lib")

# entry|grammar source directory (relative to third_party), one per row of kiv-ast's language
# table (components/kiv-ast/include/kiv/ast/languages.def), in its order.
set(kiv_ast_language_rows "${PROJECT_SOURCE_DIR}/components/kiv-ast/include/kiv/ast/languages.def")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${kiv_ast_language_rows}")
file(STRINGS "${kiv_ast_language_rows}" kiv_ast_language_lines REGEX "^KIV_AST_LANGUAGE\\(")
set(kiv_tree_sitter_grammars "")
foreach(line IN LISTS kiv_ast_language_lines)
  if(NOT line MATCHES "^KIV_AST_LANGUAGE\\([^,]+, *\"[^\"]*\", *([A-Za-z0-9_]+), *\"([^\"]+)\"")
    message(FATAL_ERROR "kiv: unreadable language row in ${kiv_ast_language_rows}: ${line}")
  endif()
  list(APPEND kiv_tree_sitter_grammars "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}")
endforeach()
# A fuzzing tree builds the five grammars the prompt classifier tries (the first rows); each
# grammar left out gets an entry answering null, which kiv-ast reads as not part of the build.
set(kiv_tree_sitter_left_out "")
if(KIV_BUILD_FUZZ)
  list(SUBLIST kiv_tree_sitter_grammars 5 -1 kiv_tree_sitter_left_out)
  list(SUBLIST kiv_tree_sitter_grammars 0 5 kiv_tree_sitter_grammars)
endif()

set(KIV_HAVE_TREE_SITTER OFF)
set(kiv_tree_sitter_missing "")
if(NOT EXISTS "${KIV_TREE_SITTER_DIR}/src/lib.c")
  set(kiv_tree_sitter_missing "tree-sitter")
endif()
# The runtime as its lib.c builds it, with the parser's table lookups counted (the file says why).
set(kiv_tree_sitter_sources "${PROJECT_SOURCE_DIR}/cmake/tree_sitter_runtime.c")
foreach(row IN LISTS kiv_tree_sitter_grammars)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 1 package_dir)
  set(dir "${KIV_THIRD_PARTY_DIR}/${package_dir}")
  if(NOT EXISTS "${dir}/parser.c")
    list(APPEND kiv_tree_sitter_missing "${package_dir}")
    continue()
  endif()
  set(files "${dir}/parser.c")
  # A parse that is stopped inside the parser's work is stopped by a jump (longjmp) from the
  # allocator back to where kiv-ast began the parse, out of the runtime, the generated parser and
  # the grammar's external scanner: sound only because all of them are C, with no destructor or
  # handler for the jump to skip and no memory but the allocator's, which kiv-ast gives back
  # (tree_sitter_scanner_alloc.h). A scanner written in C++ is refused rather than built.
  foreach(extension IN ITEMS cc cpp cxx c++)
    if(EXISTS "${dir}/scanner.${extension}")
      message(FATAL_ERROR "kiv: the external scanner ${dir}/scanner.${extension} of the grammar "
        "${package_dir} is C++: a parse stopped past its allowance jumps out of the scanner with "
        "longjmp, which is sound only for C code (it would skip the scanner's destructors). Pin a "
        "release of that grammar whose scanner is C (src/scanner.c) in scripts/setup.sh.")
    endif()
  endforeach()
  if(EXISTS "${dir}/scanner.c")
    list(APPEND files "${dir}/scanner.c")
    # A scanner's own calloc and free go to the runtime's allocator too, and calloc(0, size) gives
    # one element (the header says why).
    set_property(SOURCE "${dir}/scanner.c" APPEND PROPERTY COMPILE_OPTIONS
                 -include "${PROJECT_SOURCE_DIR}/cmake/tree_sitter_scanner_alloc.h")
  endif()
  # Each grammar includes its own copy of tree_sitter/parser.h from its source directory. Its
  # scanner allocates through the runtime's allocator (tree_sitter/alloc.h), which kiv-ast
  # replaces with one that counts a parse's memory.
  set_source_files_properties(${files} PROPERTIES INCLUDE_DIRECTORIES "${dir}"
                              COMPILE_DEFINITIONS TREE_SITTER_REUSE_ALLOCATOR)
  list(APPEND kiv_tree_sitter_sources ${files})
endforeach()

# The sanitized trees check this C code as they check the project's (the top-level
# CMakeLists.txt), less one check in one file. The Swift scanner tests its mask of the tokens that
# suppress an operator with an int shift (`mask & 1 << token`, over 33 tokens), which is undefined
# from bit 31 on: the `!` operator, suppressed by token 32, is compiled to consult token 31 instead
# (a fault of the pinned scanner in every build, which only its release can mend). The shift check
# would stop every parse of Swift that meets a `!` operator, so it is left out for that file alone.
if(KIV_SANITIZE MATCHES "undefined" AND EXISTS "${KIV_THIRD_PARTY_DIR}/tree-sitter-swift/src/scanner.c")
  set_property(SOURCE "${KIV_THIRD_PARTY_DIR}/tree-sitter-swift/src/scanner.c" APPEND PROPERTY COMPILE_OPTIONS
               -fno-sanitize=shift)
endif()

if(kiv_tree_sitter_missing)
  list(JOIN kiv_tree_sitter_missing ", " kiv_tree_sitter_missing)
  if(KIV_THIRD_PARTY_LEFT_OUT)
    message(STATUS "kiv: tree-sitter sources missing under ${KIV_THIRD_PARTY_DIR}: the wheel leaves them out "
      "on purpose (its module uses none of them); nothing needs fetching")
  else()
    message(STATUS "kiv: tree-sitter sources missing under ${KIV_THIRD_PARTY_DIR} (${kiv_tree_sitter_missing}; "
      "run scripts/setup.sh with the npm registry reachable); source-symbol extraction and the "
      "router's symbol probe are left out of this build")
  endif()
else()
  if(kiv_tree_sitter_left_out)
    set(absent "${CMAKE_BINARY_DIR}/kiv_tree_sitter_absent.c")
    set(text "/* Entries of the grammars this build leaves out. */\n#include <stddef.h>\ntypedef struct TSLanguage TSLanguage;\n")
    foreach(row IN LISTS kiv_tree_sitter_left_out)
      string(REPLACE "|" ";" row "${row}")
      list(GET row 0 entry)
      string(APPEND text "const TSLanguage* ${entry}(void) { return NULL; }\n")
    endforeach()
    file(CONFIGURE OUTPUT "${absent}" CONTENT "${text}" @ONLY)
    list(APPEND kiv_tree_sitter_sources "${absent}")
  endif()
  add_library(kiv_tree_sitter STATIC ${kiv_tree_sitter_sources})
  set_target_properties(kiv_tree_sitter PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
  target_include_directories(kiv_tree_sitter SYSTEM PUBLIC "${KIV_TREE_SITTER_DIR}/include")
  target_include_directories(kiv_tree_sitter PRIVATE "${KIV_TREE_SITTER_DIR}/src")
  target_compile_definitions(kiv_tree_sitter PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
  # Later options win over the tree's: no warnings, no debug information, and -O1 also in the
  # -O0 test tree (the generated lexers crawl unoptimised; -O1 costs little to compile).
  target_compile_options(kiv_tree_sitter PRIVATE -w -g0 $<$<CONFIG:Debug>:-O1>)
  set(KIV_HAVE_TREE_SITTER ON)
endif()
