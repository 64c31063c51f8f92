#include "builtin_tools.hpp"

#include <stdexcept>
#include <string>

#include "kiv/base/fork.hpp"

namespace kiv::engine {

void BuiltinTable::add(BuiltinTool tool) {
  if (find(tool.stage, tool.name) != nullptr) {
    throw std::logic_error("built-in tool registered twice: " + std::string(tool.name));
  }
  tools_.push_back(tool);
}

const BuiltinTool* BuiltinTable::find(BuiltinStage stage, std::string_view name) const noexcept {
  for (const BuiltinTool& tool : tools_) {
    if (tool.stage == stage && tool.name == name) return &tool;
  }
  return nullptr;
}

const BuiltinTable& builtin_tools() {
  // One per process: a child of fork() makes its own rather than wait for one that a thread of
  // its parent was making at the fork.
  static constinit base::PerProcess<BuiltinTable> table;
  return table.get([] {
    BuiltinTable t;
    // The registration list: one line per module.
    register_state_actions(t);
    register_memory_tools(t);
    register_inference_tools(t);
    register_basic_file_tools(t);
    return t;
  });
}

}  // namespace kiv::engine
