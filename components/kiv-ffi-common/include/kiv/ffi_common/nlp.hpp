#pragma once
// The natural-language family: tokens, the dominant language and named entities of a text, each
// answered as a two-member object whose first member is "backend" ("apple"):
//   nlp_tokenize_json          {"backend":"apple","tokens":[...]}
//   nlp_identify_language_json {"backend":"apple","language":"en" | null}
//   nlp_extract_entities_json  {"backend":"apple","entities":[{"byte_range":[s,e],"kind":...,"text":...}]}
// A service error is a runtime error with its display text ("nlp: invalid input: {}",
// "nlp: unsupported on this platform", "nlp: framework returned no result", and "nlp: {}" when
// the macOS helper cannot be built or run). Synchronous (on macOS one helper run); any thread.
#include <string_view>

#include "kiv/ffi_common/result.hpp"
#include "kiv/json/value.hpp"
#include "kiv/nlp/nlp.hpp"

namespace kiv::ffi_common {

// One entity as the object {"byte_range":[start,end],"kind":...,"text":...}.
json::Value entity_value(const nlp::NamedEntity& entity);

BridgeResult nlp_tokenize_json(std::string_view text);
BridgeResult nlp_identify_language_json(std::string_view text);
BridgeResult nlp_extract_entities_json(std::string_view text);

}  // namespace kiv::ffi_common
