// The built-in action types: "state_read", "state_write" and "assertion".
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "builtin_tools.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/state/store.hpp"

namespace kiv::engine {
namespace {

using json::Value;

// The string "key" parameter, or nullptr when it is absent or not a string.
const std::string* string_parameter(const ir::Action& action, std::string_view name) {
  auto it = action.parameters.find(std::string(name));
  if (it == action.parameters.end()) return nullptr;
  // The pointer leads into the action's own parameters, so it may be used only while the action
  // lives and stays unchanged.
  return it->second.get_string();
}

// The parameter's value, or null when absent.
Value parameter_or_null(const ir::Action& action, std::string_view name) {
  auto it = action.parameters.find(std::string(name));
  if (it == action.parameters.end()) return Value();
  return it->second;
}

// Without a scope there is no tenant, and the caller then opens its TenantScope with nullopt.
std::optional<std::string> tenant_of(const std::optional<RuntimeScope>& scope) {
  if (!scope) return std::nullopt;
  return scope->tenant_id;
}

// A key that is not in the store is a success with a null value, not a failure, so the outcome
// alone does not tell an absent key from a stored null.
ToolOutcome state_read(state::StateStore& store, const ir::Action& action,
                       const std::optional<RuntimeScope>& scope) {
  const std::string* key = string_parameter(action, "key");
  if (key == nullptr) return ToolOutcome::failure("state_read requires 'key' parameter");
  state::TenantScope tenant(store, tenant_of(scope));
  auto value = state::scoped_store_get(tenant, *key);
  return ToolOutcome::success(value ? std::move(*value) : Value());
}

// The key is required but the value is not: an action without "value" writes null under the key.
// The action's id is handed to the store along with the value.
ToolOutcome state_write(state::StateStore& store, const ir::Action& action,
                        const std::optional<RuntimeScope>& scope) {
  const std::string* key = string_parameter(action, "key");
  if (key == nullptr) return ToolOutcome::failure("state_write requires 'key' parameter");
  state::TenantScope tenant(store, tenant_of(scope));
  state::scoped_store_set(tenant, *key, parameter_or_null(action, "value"), action.id);
  return ToolOutcome::success(Value("written: " + *key));
}

// Compares the stored value with "expected", taking null for whichever is absent. An assertion
// without "expected" therefore passes when the key is missing or holds null, and fails on any
// other value.
ToolOutcome assertion(state::StateStore& store, const ir::Action& action,
                      const std::optional<RuntimeScope>& scope) {
  const std::string* key = string_parameter(action, "key");
  if (key == nullptr) return ToolOutcome::failure("assertion requires 'key' parameter");
  Value expected = parameter_or_null(action, "expected");
  state::TenantScope tenant(store, tenant_of(scope));
  auto stored = state::scoped_store_get(tenant, *key);
  Value actual = stored ? std::move(*stored) : Value();
  // Value equality is JSON equality: same kind, numbers within one representation class.
  if (actual != expected) {
    return ToolOutcome::failure(fmt::format("assertion failed: state[{}] = {}, expected {}",
                                            base::utf8::quoted_excerpt(*key),
                                            base::utf8::excerpt(json::to_string(actual)),
                                            base::utf8::excerpt(json::to_string(expected))));
  }
  // The stored value is moved out only here, after the comparison and the failure text, which both
  // still need it.
  return ToolOutcome::success(Value::object({{"asserted", *key}, {"value", std::move(actual)}}));
}

// Wraps a plain synchronous action function as the coroutine the table expects, with one instance
// per function given as template argument. The call is taken by value, so it lives in the
// coroutine frame until the action is done.
template <ToolOutcome (*Action)(state::StateStore&, const ir::Action&, const std::optional<RuntimeScope>&)>
boost::asio::awaitable<std::optional<ToolOutcome>> handler(BuiltinCall call) {
  try {
    co_return Action(call.state, call.action, call.scope);
  } catch (const state::InvalidTenantId& e) {
    // An invalid tenant id becomes a failed outcome of this action; other exceptions pass on to
    // whoever awaits the handler.
    co_return ToolOutcome::failure(e.what());
  }
}

}  // namespace

void register_state_actions(BuiltinTable& table) {
  table.add({BuiltinStage::action_type, "state_read", &handler<state_read>});
  table.add({BuiltinStage::action_type, "state_write", &handler<state_write>});
  table.add({BuiltinStage::action_type, "assertion", &handler<assertion>});
}

}  // namespace kiv::engine
