#include "tools/validation.hpp"

#include <exception>

#include "kiv/base/utf8.hpp"
#include "kiv/ir/precondition.hpp"
#include "kiv/json/value.hpp"

namespace kiv::engine {
namespace {

// A name from the plan or the registry, as a bounded excerpt.
std::string quoted_name(std::string_view text) { return base::utf8::quoted_excerpt(text); }

void check_tool(const ir::Action& action, const std::string& tool, const ToolSchemaLookup& tools,
                std::vector<ValidationFailure>& errors) {
  auto fail = [&](std::string message) { errors.push_back({action.id, std::move(message)}); };

  const RegisteredToolSchema* registered = tools.find_tool(tool);
  if (registered == nullptr) {
    fail("tool " + quoted_name(tool) + " is not registered");
    return;
  }

  const kiv::json::Value& parameters_schema = registered->schema.parameters;
  if (const kiv::json::Value* required = parameters_schema.find("required"); required && required->is_array()) {
    for (const kiv::json::Value& name : required->as_array()) {
      const std::string* text = name.get_string();
      if (text != nullptr && action.parameters.find(*text) == action.parameters.end()) {
        fail("missing required parameter " + quoted_name(*text) + " for tool " + quoted_name(tool));
      }
    }
  }

  const CompiledJsonSchema* compiled = registered->compiled_parameters.get();
  if (compiled == nullptr) return;  // nothing to check against
  if (compiled->compile_error()) {
    fail("tool " + quoted_name(tool) + " has an invalid registered JSON Schema: " + *compiled->compile_error());
    return;
  }
  kiv::json::Object instance(action.parameters.begin(), action.parameters.end());
  try {
    for (const auto& error : compiled->validate(kiv::json::Value(std::move(instance)))) {
      fail("tool " + quoted_name(tool) + " parameter validation: " + error.message + " (at " +
           base::utf8::excerpt(error.instance_path) + ")");
    }
  } catch (const std::exception& e) {
    // A schema fault that only shows while validating, e.g. a bad "pattern".
    fail("tool " + quoted_name(tool) + " has an invalid registered JSON Schema: " + e.what());
  }
}

}  // namespace

ActionValidation validate_action(const ir::Action& action, const ir::StateView& state,
                                 const ToolSchemaLookup& tools) {
  ActionValidation result;
  result.action_id = action.id;

  if (action.tool) check_tool(action, *action.tool, tools, result.errors);

  for (const ir::Precondition& precondition : action.preconditions) {
    if (auto message = ir::evaluate_precondition(precondition, state)) {
      result.errors.push_back({action.id, std::move(*message)});
    }
  }

  for (const std::string& key : action.state_dependencies) {
    if (!state.contains(key)) {
      result.errors.push_back({action.id, "state dependency " + quoted_name(key) + " not found"});
    }
  }
  return result;
}

}  // namespace kiv::engine
