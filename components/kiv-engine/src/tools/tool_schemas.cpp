#include "kiv/engine/tools/tool_schemas.hpp"

#include <utility>

namespace kiv::engine {

RegisteredToolSchema RegisteredToolSchema::make(ir::ToolSchema schema) {
  RegisteredToolSchema out;
  if (schema.parameters.is_object() && !schema.parameters.empty()) {
    out.compiled_parameters = CompiledJsonSchema::compile(schema.parameters);
  }
  out.schema = std::move(schema);
  return out;
}

const RegisteredToolSchema& ToolSchemaTable::insert(ir::ToolSchema schema) {
  std::string name = schema.name;
  return tools_.insert_or_assign(std::move(name), RegisteredToolSchema::make(std::move(schema))).first->second;
}

const RegisteredToolSchema* ToolSchemaTable::find_tool(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : &it->second;
}

}  // namespace kiv::engine
