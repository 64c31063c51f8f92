// valijson reports schema problems by throwing only with this switch on.
#define VALIJSON_USE_EXCEPTIONS 1

#include "kiv/engine/tools/json_schema.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "tools/json_schema/value_adapter.hpp"

namespace kiv::engine {

// Keeps a private copy of the schema document beside the parsed schema, so that the parser's
// adapters borrow from this copy and not from the caller's value.
struct CompiledJsonSchema::Impl {
  kiv::json::Value document;
  valijson::Schema schema;
};

namespace {

// Only a string "$schema" containing "draft-04" selects draft 4. An absent or non-string value, or
// any other draft, is read as draft 7.
valijson::SchemaParser::Version draft_of(const kiv::json::Value& schema) {
  if (const kiv::json::Value* uri = schema.find("$schema")) {
    if (const std::string* text = uri->get_string(); text && text->find("draft-04") != std::string::npos) {
      return valijson::SchemaParser::kDraft4;
    }
  }
  return valijson::SchemaParser::kDraft7;
}

// Messages valijson adds after a nested failure, summing up what it has
// already reported at the nested path.
bool restates_nested_error(std::string_view message) {
  // Only the fixed beginnings are compared, since a name or an index follows in several of them.
  // They must match valijson's wording exactly; a summary that is worded differently is reported
  // as an error of its own.
  constexpr std::string_view kWrappers[] = {
      "Failed to validate against schema associated with property name '",
      "Failed to validate against schema associated with pattern '",
      "Failed to validate against additional properties schema",
      "Failed to validate item #",
      "Failed to validate against dependent schema.",
  };
  for (std::string_view prefix : kWrappers) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

// Escapes one step as JSON Pointer requires, character by character, so that an inserted "~" is
// not escaped again: "a/b~c" becomes "/a~1b~0c".
void append_pointer_token(std::string& pointer, std::string_view token) {
  pointer.push_back('/');
  for (char c : token) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer.push_back(c);
    }
  }
}

// valijson names the path as {"<root>", "[name]", "[3]", ...}; whether a step
// is a member name or an index depends on the instance, so walk it.
std::string instance_pointer(const kiv::json::Value& instance, const std::vector<std::string>& context) {
  std::string pointer;
  const kiv::json::Value* at = &instance;
  // Starts at 1 to skip "<root>". The context {"<root>", "[items]", "[3]"} gives "/items/3", and
  // an error at the root gives the empty pointer.
  for (std::size_t i = 1; i < context.size(); ++i) {
    std::string_view step = context[i];
    if (step.size() >= 2 && step.front() == '[' && step.back() == ']') step = step.substr(1, step.size() - 2);
    append_pointer_token(pointer, step);
    if (at == nullptr) continue;
    if (at->is_object()) {
      at = at->find(step);
    } else if (at->is_array()) {
      std::size_t index = 0;
      bool numeric = !step.empty();
      for (char c : step) {
        if (c < '0' || c > '9') numeric = false;
        else index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      at = numeric && index < at->size() ? &(*at)[index] : nullptr;
    } else {
      at = nullptr;
    }
  }
  return pointer;
}

}  // namespace

CompiledJsonSchema::CompiledJsonSchema() = default;
CompiledJsonSchema::~CompiledJsonSchema() = default;

// Reports a bad schema through the returned object, which is never null: either impl_ is set or
// compile_error_ holds the message.
std::shared_ptr<const CompiledJsonSchema> CompiledJsonSchema::compile(const kiv::json::Value& schema) {
  std::shared_ptr<CompiledJsonSchema> out(new CompiledJsonSchema());
  auto impl = std::make_unique<Impl>();
  impl->document = schema;
  try {
    valijson::SchemaParser parser(draft_of(impl->document));
    parser.populateSchema(json_schema::ValueAdapter(impl->document), impl->schema);
    // Handed over only after parsing has succeeded, so a half-filled schema never becomes visible
    // and a null impl_ means failure.
    out->impl_ = std::move(impl);
  } catch (const std::exception& e) {
    out->compile_error_ = e.what();
  }
  return out;
}

std::vector<CompiledJsonSchema::Error> CompiledJsonSchema::validate(const kiv::json::Value& instance) const {
  // Calling this after a failed compile is a caller's mistake, not a validation result, so it
  // throws.
  if (!impl_) throw std::logic_error("JSON Schema did not compile: " + compile_error_.value_or(""));
  valijson::Validator validator;
  valijson::ValidationResults results;
  validator.validate(impl_->schema, json_schema::ValueAdapter(instance), &results);

  // A summary is left out when a nested error below its path was reported.
  auto has_nested_error = [&](const std::vector<std::string>& context) {
    for (const auto& other : results) {
      // The other context must be strictly longer, which also keeps std::equal within its range. A
      // type error at {"<root>", "[a]"} hides the summary about 'a' at {"<root>"}; another summary
      // hides nothing.
      if (other.context.size() > context.size() && !restates_nested_error(other.description) &&
          std::equal(context.begin(), context.end(), other.context.begin())) {
        return true;
      }
    }
    return false;
  };
  std::vector<Error> errors;
  errors.reserve(results.numErrors());
  for (const auto& e : results) {
    // A summary without a more specific error below it is kept. The error with the deepest path
    // therefore always survives, and filtering cannot turn a failure into an empty list.
    if (restates_nested_error(e.description) && has_nested_error(e.context)) continue;
    errors.push_back(Error{e.description, instance_pointer(instance, e.context)});
  }
  return errors;
}

}  // namespace kiv::engine
