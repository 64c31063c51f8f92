# Third-party packages, all from Debian 12. scripts/setup.sh installs them.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Module)
if(KIV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(ZLIB REQUIRED)
endif()

# Asio is used header-only with C++20 coroutines.
add_library(kiv_asio INTERFACE)
target_link_libraries(kiv_asio INTERFACE Boost::headers Threads::Threads)
# The recycling cache size changes the layout of Asio's per-thread state, so it is set here, once,
# for every target that includes Asio: each coroutine frame and handler of a hop is reused from a
# per-thread cache instead of going through malloc (Asio keeps only two by default).
target_compile_definitions(kiv_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
find_package(nlohmann_json 3 REQUIRED)

# ICU (normalisation and character classes of the local tokenizer; time zones of the health
# data) and the tensor library of local models, built from the sources scripts/setup.sh fetched
# (left out when they are absent).
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
include(KivGgml)
# The tree-sitter runtime and grammars of source-symbol extraction (left out without them).
include(KivTreeSitter)
