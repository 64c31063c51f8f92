# The tree-sitter runtime and the grammars of source-symbol extraction, from the npm packages that
# scripts/setup.sh unpacks into <build>/third_party: one static C library, `kiv_tree_sitter`,
# built once per tree with flags of its own (no project warnings, no debug information, light
# optimisation: the generated parsers are large, and the tests parse with them). Sets
# KIV_HAVE_TREE_SITTER. Without the packages the kiv-ast component and the router's symbol probe
# are left out with a message. A fuzzing tree builds only the grammars of the five languages the
# prompt classifier tries.
include_guard(GLOBAL)

set(KIV_TREE_SITTER_DIR "${KIV_THIRD_PARTY_DIR}/tree-sitter/vendor/tree-sitter/lib")

# language|grammar source directory (relative to third_party)|entry function, in the order of
# the language numbers of kiv-ast.
set(kiv_tree_sitter_grammars
  "rust|tree-sitter-rust/src|tree_sitter_rust"
  "python|tree-sitter-python/src|tree_sitter_python"
  "typescript|tree-sitter-typescript/tsx/src|tree_sitter_tsx"
  "javascript|tree-sitter-javascript/src|tree_sitter_javascript"
  "go|tree-sitter-go/src|tree_sitter_go"
  "csharp|tree-sitter-c-sharp/src|tree_sitter_c_sharp"
  "java|tree-sitter-java/src|tree_sitter_java"
  "c|tree-sitter-c/src|tree_sitter_c"
  "cpp|tree-sitter-cpp/src|tree_sitter_cpp"
  "ruby|tree-sitter-ruby/src|tree_sitter_ruby"
  "php|tree-sitter-php/php/src|tree_sitter_php"
  "swift|tree-sitter-swift/src|tree_sitter_swift"
  "kotlin|tree-sitter-kotlin/src|tree_sitter_kotlin"
  "scala|tree-sitter-scala/src|tree_sitter_scala"
  "dart|tree-sitter-dart/src|tree_sitter_dart"
  "zig|tree-sitter-zig/src|tree_sitter_zig"
  "lua|tree-sitter-lua/src|tree_sitter_lua"
  "elixir|tree-sitter-elixir/src|tree_sitter_elixir"
  "haskell|tree-sitter-haskell/src|tree_sitter_haskell"
  "r|tree-sitter-r/src|tree_sitter_r"
  "bash|tree-sitter-bash/src|tree_sitter_bash"
  "html|tree-sitter-html/src|tree_sitter_html"
  "css|tree-sitter-css/src|tree_sitter_css"
  "json|tree-sitter-json/src|tree_sitter_json"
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
set(kiv_tree_sitter_entries "")
foreach(row IN LISTS kiv_tree_sitter_grammars)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 1 dir)
  list(GET row 2 entry)
  set(dir "${KIV_THIRD_PARTY_DIR}/${dir}")
  if(NOT EXISTS "${dir}/parser.c")
    list(APPEND kiv_tree_sitter_missing "${dir}")
    continue()
  endif()
  set(files "${dir}/parser.c")
  if(EXISTS "${dir}/scanner.c")
    list(APPEND files "${dir}/scanner.c")
  endif()
  # Each grammar includes its own copy of tree_sitter/parser.h from its source directory.
  set_source_files_properties(${files} PROPERTIES INCLUDE_DIRECTORIES "${dir}")
  list(APPEND kiv_tree_sitter_sources ${files})
  list(APPEND kiv_tree_sitter_entries "${entry}")
endforeach()

if(kiv_tree_sitter_missing)
  message(STATUS "kiv: no tree-sitter sources for ${kiv_tree_sitter_missing} under ${KIV_THIRD_PARTY_DIR} "
    "(run scripts/setup.sh with the npm registry reachable); source-symbol extraction and the "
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
  # The grammars kiv-ast may reach: one definition per entry function present in this tree.
  set(KIV_TREE_SITTER_ENTRIES "${kiv_tree_sitter_entries}")
  set(KIV_HAVE_TREE_SITTER ON)
endif()
