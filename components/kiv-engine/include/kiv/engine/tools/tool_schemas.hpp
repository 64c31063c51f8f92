// The tool schemas that action validation reads: each registered ToolSchema
// with its parameters' JSON Schema compiled once, at registration.
//
// `ToolSchemaLookup` is what validation needs: find a tool by exact name.
// `ToolSchemaTable` is a plain map implementation of it; the engine's tool
// registry keeps one and guards it with its own lock (the table itself is not
// synchronised: lookups may run concurrently only while nobody registers).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kiv/engine/tools/json_schema.hpp"
#include "kiv/ir/tool_schema.hpp"

namespace kiv::engine {

struct RegisteredToolSchema {
  ir::ToolSchema schema;
  // The compiled `schema.parameters`; null when `parameters` is not an object
  // with at least one member (such a tool accepts any parameters).
  std::shared_ptr<const CompiledJsonSchema> compiled_parameters;

  // Compiles the parameters' schema when it has something to check. A schema
  // that does not compile is kept with its compile error, which validation
  // reports for every action that calls the tool.
  static RegisteredToolSchema make(ir::ToolSchema schema);
};

class ToolSchemaLookup {
 public:
  virtual ~ToolSchemaLookup() = default;
  // The tool registered under exactly `name`, or nullptr.
  virtual const RegisteredToolSchema* find_tool(std::string_view name) const = 0;
};

class ToolSchemaTable final : public ToolSchemaLookup {
 public:
  // Registers `schema` under its name, replacing any earlier schema of that name.
  const RegisteredToolSchema& insert(ir::ToolSchema schema);

  const RegisteredToolSchema* find_tool(std::string_view name) const override;
  std::size_t size() const noexcept { return tools_.size(); }
  bool empty() const noexcept { return tools_.empty(); }

  auto begin() const { return tools_.begin(); }
  auto end() const { return tools_.end(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, RegisteredToolSchema, Hash, std::equal_to<>> tools_;
};

}  // namespace kiv::engine
