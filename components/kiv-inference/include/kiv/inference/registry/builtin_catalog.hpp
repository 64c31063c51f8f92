// The built-in model catalog: 49 model schemas compiled into the module
// (local GGUF, MLX, vllm-mlx, speech, operating-system, remote provider and
// hosted models).
//
// `builtin_catalog()` parses the document on first access, behind a one-time
// initializer, and returns the same read-only list to every caller afterwards;
// concurrent first callers wait for the single parse. A document that does not
// parse is a defect of the program: the process stops with "builtin_catalog.json
// failed to parse — fix the JSON, not this code" (the tests read the document
// first so that a broken build never gets that far).
#pragma once

#include <string_view>
#include <vector>

#include "kiv/inference/registry/model_schema.hpp"

namespace kiv::inference {

inline constexpr std::string_view kCatalogParseFailure =
    "builtin_catalog.json failed to parse — fix the JSON, not this code";

// The compiled-in JSON text of the catalog.
std::string_view builtin_catalog_text() noexcept;

// Parses the document (fatal on failure); the initializer of the catalog cell.
std::vector<ModelSchema> load_builtin_catalog();

// The process-wide catalog, in document order. Thread-safe; never changes.
const std::vector<ModelSchema>& builtin_catalog();

namespace detail {
// Parses a catalog document; stops the process with kCatalogParseFailure when
// it does not parse.
std::vector<ModelSchema> load_catalog_or_stop(std::string_view text);
}  // namespace detail

}  // namespace kiv::inference
