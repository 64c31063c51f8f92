// The engine's built-in tools: one table {stage, name} -> handler, filled once by the modules
// that own the tools (`register_*` below, called from the one registration list in
// builtin_tools.cpp) and read by `dispatch_action`.
//
// Stages, in the order dispatch consults them:
// - `action_type`: the built-in action types ("state_read", "state_write", "assertion"), chosen
//   by the action's type, never by a tool name;
// - `before_executor`: tool names served before the installed tool executor is asked
//   ("memory.consolidate", the inference names);
// - `after_executor`: tool names served when the executor is absent or declines the call with
//   `ErrorCode::unknown_tool` (the basic file tools).
// A handler yields nullopt when it does not serve this call after all (an inference name with no
// inference service attached); dispatch then goes on as if the name were not in its stage.
//
// Adding a built-in tool: write its handler in its own module, add it in that module's
// `register_*`, and (for a new module) add one line to the registration list.
//
// Thread safety: the table is built once, on first use, and only read afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/locked.hpp"
#include "kiv/engine/scope.hpp"
#include "kiv/engine/tool_executor.hpp"
#include "kiv/eventlog/event_log.hpp"
#include "kiv/ir/plan.hpp"

namespace kiv::state {
class StateStore;
}

namespace kiv::engine {

struct ToolSurface;  // kiv/engine/tool_surface.hpp
struct Attachments;  // kiv/engine/attachments.hpp

enum class BuiltinStage : std::uint8_t { action_type, before_executor, after_executor };

// One call of a built-in: everything borrowed for the duration of the call. A built-in reaches
// the runtime only through the part it needs: the file tools the tool surface, the memory and
// inference built-ins the attachments, the state actions the state store.
struct BuiltinCall {
  ToolSurface& surface;
  Attachments& attachments;
  state::StateStore& state;
  // The runtime's event log, for the events a built-in emits.
  const std::shared_ptr<base::Locked<eventlog::EventLog>>& event_log;
  const ir::Action& action;
  // The tool name (for `action_type`, the action type's name).
  std::string_view tool;
  // The action's parameters as one JSON object.
  const json::Value& parameters;
  std::optional<std::string_view> session_id;
  const std::optional<RuntimeScope>& scope;
};

using BuiltinHandler = boost::asio::awaitable<std::optional<ToolOutcome>> (*)(BuiltinCall call);

struct BuiltinTool {
  BuiltinStage stage;
  std::string_view name;
  BuiltinHandler handler;
  // Whether a success is stored in the result cache (for tools with a time to live).
  bool cached = true;
};

class BuiltinTable {
 public:
  void add(BuiltinTool tool);
  // The entry of `name` in `stage`, or nullptr.
  const BuiltinTool* find(BuiltinStage stage, std::string_view name) const noexcept;

 private:
  std::vector<BuiltinTool> tools_;
};

// The engine's table.
const BuiltinTable& builtin_tools();

// Each module's registrations.
void register_state_actions(BuiltinTable& table);      // execution/state_actions.cpp
void register_memory_tools(BuiltinTable& table);       // execution/memory_tools.cpp
void register_inference_tools(BuiltinTable& table);    // execution/inference_tools.cpp
void register_basic_file_tools(BuiltinTable& table);   // tools/file_tools.cpp

}  // namespace kiv::engine
