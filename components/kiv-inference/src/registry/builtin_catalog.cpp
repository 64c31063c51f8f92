// The compiled-in catalog document and its one-time cell.
#include "kiv/inference/registry/builtin_catalog.hpp"

#include <cstdio>
#include <cstdlib>

#include "kiv/base/no_destroy.hpp"

namespace kiv::inference {

namespace {

constexpr std::string_view kCatalogText =
#include "builtin_catalog.json.inc"
    ;

}  // namespace

std::string_view builtin_catalog_text() noexcept { return kCatalogText; }

std::vector<ModelSchema> load_builtin_catalog() { return detail::load_catalog_or_stop(kCatalogText); }

std::vector<ModelSchema> detail::load_catalog_or_stop(std::string_view text) {
  try {
    return read_model_schemas(text);
  } catch (const std::exception& e) {
    // A defect of the build, not a run-time condition: stop with the fixed message
    // (the reader's message follows on its own line for whoever fixes the document).
    std::fprintf(stderr, "%.*s\n%s\n", static_cast<int>(kCatalogParseFailure.size()), kCatalogParseFailure.data(),
                 e.what());
    std::abort();
  }
}

const std::vector<ModelSchema>& builtin_catalog() {
  static const base::NoDestroy<std::vector<ModelSchema>> catalog(load_builtin_catalog());
  return *catalog;
}

}  // namespace kiv::inference
