#include "builtin_tools.hpp"

#include <stdexcept>
#include <string>

#include "kiv/base/no_destroy.hpp"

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
  static const base::NoDestroy<BuiltinTable> table([] {
    BuiltinTable t;
    // The registration list: one line per module.
    register_state_actions(t);
    register_memory_tools(t);
    register_inference_tools(t);
    register_basic_file_tools(t);
    return t;
  }());
  return *table;
}

}  // namespace kiv::engine
