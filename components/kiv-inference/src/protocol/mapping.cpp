/*
 * Translates between the chat records and the JSON shapes of the providers, as free functions
 * without shared state. On the way out they rewrite tool definitions, call ids, arguments and tool
 * results. On the way in they read reply members leniently, so a missing or oddly typed value
 * becomes an empty or zero result instead of an exception. The model name rules at the end decide
 * which optional members a request body carries.
 */
#include "protocol/mapping.hpp"

#include <fmt/format.h>

#include "protocol/external_content.hpp"

namespace kiv::inference {

using json::Value;

std::string data_url(const ImageBase64Block& block) {
  return fmt::format("data:{};base64,{}", block.media_type, block.data);
}

std::string tool_call_id_or(const ToolCall& call, std::string_view prefix, std::size_t position) {
  // An id that is present is used as it stands, even when empty. Without one, prefix "call_" and
  // position 2 give "call_2".
  if (call.id) return *call.id;
  return fmt::format("{}{}", prefix, position);
}

std::string arguments_text(const ToolCall& call) {
  json::Object object(call.arguments.begin(), call.arguments.end());
  return json::to_string(Value(std::move(object)));
}

std::map<std::string, Value> arguments_from_text(std::string_view text) {
  try {
    Value v = json::parse(text);
    // The parsed value is local to this function, so its members can be moved out instead of
    // copied.
    if (auto* o = v.get_object()) return {std::make_move_iterator(o->begin()), std::make_move_iterator(o->end())};
  } catch (const json::Error&) {
  }
  return {};
}

std::map<std::string, Value> arguments_from_member(const Value* value) {
  if (value != nullptr) {
    if (const auto* s = value->get_string()) return arguments_from_text(*s);
  }
  return {};
}

std::map<std::string, Value> arguments_from_object(const Value* value) {
  if (value != nullptr) {
    if (const auto* o = value->get_object()) return {o->begin(), o->end()};
  }
  return {};
}

std::string tool_result_text(const ToolResultMessage& message) {
  if (message.provenance == ToolResultProvenance::external) return wrap_external_content(message.content);
  return message.content;
}

// ---- Tool forms ------------------------------------------------------------

namespace {

// The "function" object of a wrapped definition, else the definition itself; `strict` asks for
// "type" to be the text "function" as well.
const Value& inner_definition(const Value& definition, bool strict) {
  const Value* function = definition.find("function");
  // The result is a reference into `definition`, so it may be used only while that definition
  // lives.
  if (function == nullptr) return definition;
  if (strict) {
    const Value* type = definition.find("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "function") return definition;
  }
  return *function;
}

// A missing member becomes a JSON null, so the tool forms built from it have the same set of keys
// for every definition.
Value member_or_null(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  return v ? *v : Value();
}

// Shared by the two forms that differ only in the key of the schema. Unwrapping is not strict
// here: a "function" member is followed whatever "type" says.
std::vector<Value> named_schema_tools(std::span<const Value> definitions, std::string_view schema_key) {
  std::vector<Value> out;
  for (const Value& definition : definitions) {
    const Value& inner = inner_definition(definition, false);
    const Value* name = inner.find("name");
    // Only the presence of a name is tested, not its kind. Skipped definitions make the result
    // shorter than the input, so positions in the two lists need not match.
    if (name == nullptr) continue;
    const Value* description = inner.find("description");
    const Value* parameters = inner.find("parameters");
    Value tool = Value::object();
    tool.set("name", *name);
    // A description that is missing or not a string is replaced by a fixed text, so this member is
    // a string in every tool.
    tool.set("description", description && description->is_string() ? *description : Value(""));
    // Without parameters the tool gets the schema {"type": "object"}, where the forms using
    // member_or_null would send null.
    tool.set(std::string(schema_key), parameters ? *parameters : Value::object({{"type", "object"}}));
    out.push_back(std::move(tool));
  }
  return out;
}

}  // namespace

std::vector<Value> openai_chat_tools(std::span<const Value> definitions) {
  std::vector<Value> out;
  out.reserve(definitions.size());
  for (const Value& definition : definitions) {
    if (definition.contains("type")) {
      out.push_back(definition);
    } else {
      out.push_back(Value::object({{"type", "function"}, {"function", definition}}));
    }
  }
  return out;
}

std::vector<Value> responses_tools(std::span<const Value> definitions) {
  std::vector<Value> out;
  out.reserve(definitions.size());
  for (const Value& definition : definitions) {
    // Strict unwrapping leaves a definition of another type whole, and its own members are read. A
    // bare {"name": "f"} becomes type "function", name "f", and null for description and
    // parameters.
    const Value& inner = inner_definition(definition, true);
    out.push_back(Value::object({{"type", "function"},
                                 {"name", member_or_null(inner, "name")},
                                 {"description", member_or_null(inner, "description")},
                                 {"parameters", member_or_null(inner, "parameters")}}));
  }
  return out;
}

std::vector<Value> input_schema_tools(std::span<const Value> definitions) {
  return named_schema_tools(definitions, "input_schema");
}

std::vector<Value> parameters_tools(std::span<const Value> definitions) {
  return named_schema_tools(definitions, "parameters");
}

std::vector<Value> tool_spec_tools(std::span<const Value> definitions) {
  std::vector<Value> out;
  out.reserve(definitions.size());
  for (const Value& definition : definitions) {
    const Value& inner = inner_definition(definition, true);
    Value tool_spec = Value::object({{"name", member_or_null(inner, "name")},
                                {"description", member_or_null(inner, "description")},
                                {"inputSchema", Value::object({{"json", member_or_null(inner, "parameters")}})}});
    out.push_back(Value::object({{"toolSpec", std::move(tool_spec)}}));
  }
  return out;
}

// ---- Reading replies -------------------------------------------------------

const Value* pointer(const Value& root, std::string_view path) noexcept {
  // The empty pointer names the root itself; any other must start with a slash.
  if (path.empty()) return &root;
  if (path.front() != '/') return nullptr;
  const Value* at = &root;
  // Each round takes the token up to the next slash and goes one level down. For "/a/0/b" on {"a":
  // [{"b": 5}]} the tokens "a", "0" and "b" lead through the object and the array to 5.
  std::size_t pos = 1;
  while (true) {
    // For the last token find returns npos, which min turns into the end of the path.
    const std::size_t end = std::min(path.find('/', pos), path.size());
    std::string token;
    for (std::size_t i = pos; i < end; ++i) {
      // Escapes are decoded in one pass from the left, so "~01" gives "~1" and not a slash. A
      // tilde before any other character is kept.
      if (path[i] == '~' && i + 1 < end && (path[i + 1] == '0' || path[i + 1] == '1')) {
        token += path[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += path[i];
      }
    }
    if (const auto* object = at->get_object()) {
      auto it = object->find(token);
      if (it == object->end()) return nullptr;
      at = &it->second;
    } else if (const auto* array = at->get_array()) {
      // An index is plain decimal without leading zeros, so "0" is valid and "01" is not. The
      // limit of 18 digits keeps the value below 10^18, which a 64-bit size cannot overflow.
      if (token.empty() || token.size() > 18 || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= array->size()) return nullptr;
      at = &(*array)[index];
    } else {
      return nullptr;
    }
    // A path with a trailing slash, such as "/a/", does not end at "a": one more round runs with
    // an empty token, which looks up an empty key in an object and fails on an array.
    if (end == path.size()) return at;
    pos = end + 1;
  }
}

std::uint64_t read_count(const Value* value) noexcept {
  // Usage numbers are not worth failing a reply for, so a negative, fractional or text value
  // counts as 0 like a missing one.
  if (value != nullptr && value->is_unsigned()) return value->raw_u64();
  return 0;
}

const std::string* text_of(const Value* value) noexcept { return value ? value->get_string() : nullptr; }

// ---- Model traits ----------------------------------------------------------

std::string fold_for_match(std::string_view model) {
  std::string out;
  out.reserve(model.size());
  for (std::size_t i = 0; i < model.size(); ++i) {
    const char c = model[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (model.substr(i).starts_with("\xE2\x84\xAA")) {  // U+212A KELVIN SIGN
      out += 'k';
      // The sign takes three bytes in UTF-8: two are skipped here and one by the loop. The folded
      // text is then two bytes shorter, so offsets into it do not fit the original.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The family tests are prefix tests, so a name with a vendor part in front does not match them,
// while "codex" is found anywhere. "o3-mini" sets all three traits, "gpt-4.1" only the first, and
// "gpt-5-codex" the first by its prefix and the other two by "codex".
OpenAiModelTraits openai_model_traits(std::string_view model) {
  const std::string m = fold_for_match(model);
  const bool o_series = m.starts_with("o1") || m.starts_with("o3") || m.starts_with("o4");
  OpenAiModelTraits t;
  t.uses_max_completion_tokens = o_series || m.starts_with("gpt-5") || m.starts_with("gpt-4.1");
  t.omits_temperature = o_series || m.find("codex") != std::string::npos || m.starts_with("gpt-5.5");
  t.takes_reasoning_effort = t.omits_temperature;
  return t;
}

// A budget of 0 would also give "low", so the body builders test for a budget above 0 before they
// call this. 4095 gives "low", 4096 "medium" and 16384 "high".
std::string_view reasoning_effort_for_budget(std::uint64_t budget) noexcept {
  if (budget < 4096) return "low";
  if (budget < 16384) return "medium";
  return "high";
}

}  // namespace kiv::inference
