// The compiled-in catalog document and its one-time cell.
#include "kiv/inference/models/builtin_catalog.hpp"

#include <cstdio>
#include <cstdlib>

namespace kiv::inference {

namespace {

constexpr std::string_view kCatalogText =
#include "builtin_catalog.json.inc"
    ;

}  // namespace

std::string_view builtin_catalog_text() noexcept { return kCatalogText; }

// Reads kCatalogText into schemas; a document that doesn't parse is reported on stderr and ends
// the process, so callers get a full catalog or none.
std::vector<ModelSchema> load_builtin_catalog() {
  try {
    return read_model_schemas(kCatalogText);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%.*s (%s)\n", static_cast<int>(kCatalogParseFailure.size()), kCatalogParseFailure.data(),
                 e.what());
    std::abort();
  }
}

// The function-local static is built on the first call, under the language's guarantee for
// concurrent callers; later calls share that one vector.
const std::vector<ModelSchema>& builtin_catalog() {
  static const std::vector<ModelSchema> catalog = load_builtin_catalog();
  return catalog;
}

}  // namespace kiv::inference
