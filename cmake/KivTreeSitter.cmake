# The tree-sitter runtime and the grammars of source-symbol extraction, from the npm packages that
# scripts/setup.sh unpacks into <build>/third_party: one static C library, `kiv_tree_sitter`,
# built once per tree with flags of its own (no project warnings, no debug information, light
# optimisation: the generated parsers are large, and the tests parse with them). Sets
# KIV_HAVE_TREE_SITTER. Without the packages the kiv-ast component and the router's symbol probe
# are left out with a message. A fuzzing tree builds only the grammars of the five languages the
# prompt classifier tries.
include_guard(GLOBAL)

set(KIV_TREE_SITTER_DIR "${KIV_THIRD_PARTY_DIR}/tree-sitter/vendor/tree-sitter/lib")

# language|grammar source directory (relative to third_party), in the order of the language
# numbers of kiv-ast (its grammar table, src/grammars.cpp, names the entry functions).
set(kiv_tree_sitter_grammars
  "rust|tree-sitter-rust/src"
  "python|tree-sitter-python/src"
  "typescript|tree-sitter-typescript/tsx/src"
  "javascript|tree-sitter-javascript/src"
  "go|tree-sitter-go/src"
  "csharp|tree-sitter-c-sharp/src"
  "java|tree-sitter-java/src"
  "c|tree-sitter-c/src"
  "cpp|tree-sitter-cpp/src"
  "ruby|tree-sitter-ruby/src"
  "php|tree-sitter-php/php/src"
  "swift|tree-sitter-swift/src"
  "kotlin|tree-sitter-kotlin/src"
  "scala|tree-sitter-scala/src"
  "dart|tree-sitter-dart/src"
  "zig|tree-sitter-zig/src"
  "lua|tree-sitter-lua/src"
  "elixir|tree-sitter-elixir/src"
  "haskell|tree-sitter-haskell/src"
  "r|tree-sitter-r/src"
  "bash|tree-sitter-bash/src"
  "html|tree-sitter-html/src"
  "css|tree-sitter-css/src"
  "json|tree-sitter-json/src"
)
if(KIV_BUILD_FUZZ)
  list(SUBLIST kiv_tree_sitter_grammars 0 5 kiv_tree_sitter_grammars)
endif()

set(KIV_HAVE_TREE_SITTER OFF)
set(kiv_tree_sitter_missing "")
if(NOT EXISTS "${KIV_TREE_SITTER_DIR}/src/lib.c")
  set(kiv_tree_sitter_missing "tree-sitter")
endif()
set(kiv_tree_sitter_sources "${KIV_TREE_SITTER_DIR}/src/lib.c")
foreach(row IN LISTS kiv_tree_sitter_grammars)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 1 package_dir)
  set(dir "${KIV_THIRD_PARTY_DIR}/${package_dir}")
  if(NOT EXISTS "${dir}/parser.c")
    list(APPEND kiv_tree_sitter_missing "${package_dir}")
    continue()
  endif()
  set(files "${dir}/parser.c")
  if(EXISTS "${dir}/scanner.c")
    list(APPEND files "${dir}/scanner.c")
  endif()
  # Each grammar includes its own copy of tree_sitter/parser.h from its source directory.
  set_source_files_properties(${files} PROPERTIES INCLUDE_DIRECTORIES "${dir}")
  list(APPEND kiv_tree_sitter_sources ${files})
endforeach()

if(kiv_tree_sitter_missing)
  list(JOIN kiv_tree_sitter_missing ", " kiv_tree_sitter_missing)
  message(STATUS "kiv: tree-sitter sources missing under ${KIV_THIRD_PARTY_DIR} (${kiv_tree_sitter_missing}; "
    "run scripts/setup.sh with the npm registry reachable); source-symbol extraction and the "
    "router's symbol probe are left out of this build")
else()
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
