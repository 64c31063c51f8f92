#include "execution/dispatch.hpp"

#include <array>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tools/file_tools.hpp"
#include "kiv/engine/services/rate_limit.hpp"
#include "kiv/engine/tools/read_ledger.hpp"
#include "kiv/engine/services/result_cache.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/engine/services.hpp"
#include "kiv/engine/tools/substrate.hpp"
#include "kiv/engine/services/tool_handles.hpp"
#include "kiv/state/store.hpp"

namespace kiv::engine {
namespace {

using json::Value;

constexpr std::array<std::string_view, 6> kInferenceTools = {
    "classify", "infer", "embed", "transcribe", "synthesize", "infer.grounded"};

// The string "key" parameter, or nullptr when it is absent or not a string.
const std::string* string_parameter(const ir::Action& action, std::string_view name) {
  auto it = action.parameters.find(std::string(name));
  if (it == action.parameters.end()) return nullptr;
  return it->second.get_string();
}

// The parameter's value, or null when absent.
Value parameter_or_null(const ir::Action& action, std::string_view name) {
  auto it = action.parameters.find(std::string(name));
  if (it == action.parameters.end()) return Value();
  return it->second;
}

std::optional<std::string> tenant_of(const std::optional<RuntimeScope>& scope) {
  if (!scope) return std::nullopt;
  return scope->tenant_id;
}

ToolOutcome state_read(Runtime& runtime, const ir::Action& action,
                       const std::optional<RuntimeScope>& scope) {
  const std::string* key = string_parameter(action, "key");
  if (key == nullptr) return ToolOutcome::failure("state_read requires 'key' parameter");
  state::TenantScope tenant(*runtime.state, tenant_of(scope));
  auto value = state::scoped_store_get(tenant, *key);
  return ToolOutcome::success(value ? std::move(*value) : Value());
}

ToolOutcome state_write(Runtime& runtime, const ir::Action& action,
                        const std::optional<RuntimeScope>& scope) {
  const std::string* key = string_parameter(action, "key");
  if (key == nullptr) return ToolOutcome::failure("state_write requires 'key' parameter");
  state::TenantScope tenant(*runtime.state, tenant_of(scope));
  state::scoped_store_set(tenant, *key, parameter_or_null(action, "value"), action.id);
  return ToolOutcome::success(Value("written: " + *key));
}

ToolOutcome assertion(Runtime& runtime, const ir::Action& action,
                      const std::optional<RuntimeScope>& scope) {
  const std::string* key = string_parameter(action, "key");
  if (key == nullptr) return ToolOutcome::failure("assertion requires 'key' parameter");
  Value expected = parameter_or_null(action, "expected");
  state::TenantScope tenant(*runtime.state, tenant_of(scope));
  auto stored = state::scoped_store_get(tenant, *key);
  Value actual = stored ? std::move(*stored) : Value();
  // Value equality is JSON equality: same kind, numbers within one representation class.
  if (actual != expected) {
    return ToolOutcome::failure(fmt::format("assertion failed: state['{}'] = {}, expected {}", *key,
                                            json::to_string(actual), json::to_string(expected)));
  }
  return ToolOutcome::success(Value::object({{"asserted", *key}, {"value", std::move(actual)}}));
}

// The integer count under `name` of a maintenance report, 0 when it is not one.
Value report_count(const Value& report, std::string_view name) {
  const Value* v = report.find(name);
  if (v != nullptr && v->is_integer()) return *v;
  return Value(0);
}

// The names listed under `name` of a maintenance report (its string elements).
std::vector<std::string> report_names(const Value& report, std::string_view name) {
  std::vector<std::string> names;
  const Value* v = report.find(name);
  if (v == nullptr || !v->is_array()) return names;
  for (const Value& item : v->as_array()) {
    if (const std::string* s = item.get_string()) names.push_back(*s);
  }
  return names;
}

boost::asio::awaitable<ToolOutcome> consolidate(Runtime& runtime) {
  std::shared_ptr<SharedMemoryEngine> shared = runtime.memory_engine;
  std::optional<Value> report_value;
  if (shared) {
    auto guard = co_await shared->lock();
    if (*guard) report_value = co_await (*guard)->run_consolidation();
  }
  if (!report_value) {
    co_return ToolOutcome::failure(
        "memory.consolidate requires memgine (attach with with_learning)");
  }
  Value report = std::move(*report_value);

  Value domains = Value::array();
  for (auto& name : report_names(report, "domains_evolved")) domains.push_back(Value(name));
  eventlog::EventData data{
      {"expired_pruned", report_count(report, "expired_pruned")},
      {"superseded_gc", report_count(report, "superseded_gc")},
      {"stale_embeddings_removed", report_count(report, "stale_embeddings_removed")},
      {"nodes_embedded", report_count(report, "nodes_embedded")},
      {"domains_evolved", std::move(domains)},
      {"total_nodes", report_count(report, "total_nodes")},
      {"total_edges", report_count(report, "total_edges")},
  };
  const auto promoted = report_names(report, "candidates_promoted");
  const auto rejected = report_names(report, "candidates_rejected");
  {
    // One hold of the log: the events stand together.
    auto log = co_await runtime.event_log->lock();
    log->append_event(eventlog::EventKind::consolidated, std::nullopt, std::nullopt,
                      std::move(data));
    for (const auto& name : promoted) {
      log->append_event(eventlog::EventKind::candidate_promoted, std::nullopt, std::nullopt,
                        eventlog::EventData{{"candidate", Value(name)}});
    }
    for (const auto& name : rejected) {
      log->append_event(eventlog::EventKind::candidate_rejected, std::nullopt, std::nullopt,
                        eventlog::EventData{{"candidate", Value(name)}});
    }
  }
  co_return ToolOutcome::success(std::move(report));
}

boost::asio::awaitable<ToolOutcome> infer(Runtime& runtime, const std::string& tool,
                                          const Value& params) {
  Value request = params;
  if (tool == "infer" || tool == "infer.grounded") {
    std::shared_ptr<SharedMemoryEngine> shared = runtime.memory_engine;
    const Value* prompt = params.find("prompt");
    if (shared && prompt != nullptr && prompt->is_string()) {
      std::string context;
      {
        auto guard = co_await shared->lock();
        if (*guard) context = co_await (*guard)->build_full_context(prompt->as_string());
      }
      if (!context.empty() && request.is_object()) request.set("context", Value(std::move(context)));
    }
  }
  const std::string_view kind = tool == "infer.grounded" ? std::string_view("infer") : tool;
  std::shared_ptr<InferenceService> service = runtime.inference_service;
  co_return co_await service->dispatch_service_request(kind, request);
}

boost::asio::awaitable<std::optional<ToolOutcome>> basic_tool(
    Runtime& runtime, const std::string& tool, const Value& params,
    std::optional<std::string_view> session_id) {
  std::shared_ptr<Substrate> substrate = co_await runtime.substrate.get();
  // A runtime without an installed substrate works on the local machine.
  if (!substrate) substrate = make_local_substrate();
  std::shared_ptr<ReadLedgers> ledgers = runtime.read_ledgers;
  if (!ledgers) ledgers = new_read_ledgers();
  std::shared_ptr<SessionLedger> ledger = ledger_for_session(*ledgers, session_id);
  co_return co_await run_agent_basic_tool(std::move(substrate), tool, params, std::move(ledger));
}

boost::asio::awaitable<ToolOutcome> detached_call(Runtime& runtime, const ir::Action& action,
                                                  const std::string& tool, const Value& params) {
  co_await acquire_rate_limit(*runtime.rate_limits, tool);
  std::shared_ptr<ToolExecutor> executor = co_await current_tool_executor(runtime);
  if (!executor) {
    co_return ToolOutcome::failure(
        fmt::format("tool '{}': detached invocation requires a tool executor", tool));
  }
  DetachedStart start = co_await executor->start_detached(tool, params, action.id);
  if (!start.ok()) co_return ToolOutcome::failure(std::move(start).error());
  std::shared_ptr<ToolHandleRegistry> registry = runtime.tool_handles;
  std::string tool_name = tool;
  std::string action_id = action.id;
  std::string handle = co_await start_detached_invocation(
      std::move(registry), std::move(tool_name), std::move(action_id), std::move(start).value());
  co_return ToolOutcome::success(
      Value::object({{"tool_handle", std::move(handle)}, {"status", "running"}}));
}

boost::asio::awaitable<ToolOutcome> one_shot_call(Runtime& runtime, const ir::Action& action,
                                                  const std::string& tool, const Value& params,
                                                  std::optional<std::string_view> session_id) {
  if (auto cached = co_await cache_get(*runtime.result_cache, tool, params)) {
    co_return ToolOutcome::success(std::move(*cached));
  }
  co_await acquire_rate_limit(*runtime.rate_limits, tool);

  if (tool == "memory.consolidate") co_return co_await consolidate(runtime);

  std::optional<ToolOutcome> outcome;
  if (runtime.inference_service && is_inference_tool_name(tool)) {
    outcome = co_await infer(runtime, tool, params);
  } else if (std::shared_ptr<ToolExecutor> executor = co_await current_tool_executor(runtime)) {
    ToolOutcome answer = co_await executor->execute_in_session(tool, params, action.id,
                                                               action.timeout_ms, session_id);
    if (answer.code() != ErrorCode::unknown_tool) outcome = std::move(answer);
  }
  if (!outcome) {
    outcome = co_await basic_tool(runtime, tool, params, session_id);
    if (!outcome) co_return ToolOutcome::failure(fmt::format("no handler for tool '{}'", tool));
  }
  if (outcome->ok()) {
    // The cache keeps it only for tools with a time to live.
    Value stored = outcome->value();
    co_await cache_put(*runtime.result_cache, tool, params, std::move(stored));
  }
  co_return std::move(*outcome);
}

boost::asio::awaitable<ToolOutcome> tool_call(Runtime& runtime, const ir::Action& action,
                                              std::optional<std::string_view> session_id) {
  if (!action.tool) co_return ToolOutcome::failure("tool_call has no tool");
  const std::string& tool = *action.tool;
  const Value params(json::Object(action.parameters.begin(), action.parameters.end()));
  if (action.invocation_mode != ir::ToolInvocationMode::one_shot) {
    co_return co_await detached_call(runtime, action, tool, params);
  }
  co_return co_await one_shot_call(runtime, action, tool, params, session_id);
}

}  // namespace

bool is_inference_tool_name(std::string_view tool) noexcept {
  for (std::string_view name : kInferenceTools) {
    if (name == tool) return true;
  }
  return false;
}

boost::asio::awaitable<ToolOutcome> dispatch_action(Runtime& runtime, const ir::Action& action,
                                                    std::optional<std::string_view> session_id,
                                                    const std::optional<RuntimeScope>& scope) {
  try {
    switch (action.type) {
      case ir::ActionType::state_read:
        co_return state_read(runtime, action, scope);
      case ir::ActionType::state_write:
        co_return state_write(runtime, action, scope);
      case ir::ActionType::assertion:
        co_return assertion(runtime, action, scope);
      case ir::ActionType::tool_call:
        break;
    }
  } catch (const state::InvalidTenantId& e) {
    co_return ToolOutcome::failure(e.what());
  }
  co_return co_await tool_call(runtime, action, session_id);
}

}  // namespace kiv::engine
