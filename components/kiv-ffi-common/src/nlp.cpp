#include "kiv/ffi_common/nlp.hpp"

#include <optional>
#include <string>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::ffi_common {

namespace {

using json::Value;

// {"backend":"apple", "<member>": payload}: "backend" sorts first, so the object's key order is
// also the order asked for.
BridgeResult with_backend(const char* member, Value payload) {
  return json::to_string(Value::object({{"backend", "apple"}, {member, std::move(payload)}}));
}

}  // namespace

Value entity_value(const nlp::NamedEntity& entity) {
  return Value::object({{"text", entity.text},
                        {"kind", entity.kind},
                        {"byte_range", Value::array({Value(entity.start), Value(entity.end)})}});
}

BridgeResult nlp_tokenize_json(std::string_view text) {
  nlp::NlpResult<std::vector<std::string>> tokens = nlp::tokenize_text(text);
  if (!tokens) return runtime_error(tokens.error().display());
  json::Array items;
  for (const std::string& token : tokens.value()) items.emplace_back(token);
  return with_backend("tokens", Value(std::move(items)));
}

BridgeResult nlp_identify_language_json(std::string_view text) {
  nlp::NlpResult<std::optional<std::string>> language = nlp::identify_language(text);
  if (!language) return runtime_error(language.error().display());
  return with_backend("language", language.value() ? Value(*language.value()) : Value());
}

BridgeResult nlp_extract_entities_json(std::string_view text) {
  nlp::NlpResult<std::vector<nlp::NamedEntity>> entities = nlp::extract_named_entities(text);
  if (!entities) return runtime_error(entities.error().display());
  json::Array items;
  for (const nlp::NamedEntity& entity : entities.value()) items.push_back(entity_value(entity));
  return with_backend("entities", Value(std::move(items)));
}

}  // namespace kiv::ffi_common
