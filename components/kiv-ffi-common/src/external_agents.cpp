#include "kiv/ffi_common/external_agents.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/fork.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/external_agents/adapters.hpp"
#include "kiv/external_agents/detection.hpp"
#include "kiv/external_agents/health.hpp"
#include "kiv/external_agents/runner.hpp"
#include "kiv/ffi_common/bridge.hpp"
#include "kiv/json/error.hpp"

namespace kiv::ffi_common {

namespace {

namespace ea = kiv::external_agents;
using ea::AgentCliInfo;
using ea::ExternalAgentHealth;

std::string no_agent(std::string_view id) { return fmt::format("no detected external agent with id `{}`{}", base::utf8::message_excerpt(id), base::utf8::excerpt_note(id)); }

// Sets each entry's health to the record of its id (detection's own verdict is kept).
boost::asio::awaitable<void> attach_health(std::vector<AgentCliInfo>& agents) {
  std::vector<ExternalAgentHealth> health = co_await ea::collect_external_agent_health(agents, false);
  for (AgentCliInfo& agent : agents) {
    for (ExternalAgentHealth& record : health) {
      if (record.id == agent.id) agent.health = record;
    }
  }
}

}  // namespace

ExternalAgentsRegistry& external_agents_registry() {
  // Kept until the process ends; one per process (a detection of the parent's may hold its lock
  // at a fork).
  static constinit base::PerProcess<ExternalAgentsRegistry> registry;
  return registry.get([] { return ExternalAgentsRegistry{}; });
}

BridgeResult agents_list_external_json(Waiter& waiter, bool include_health) {
  auto op = [](bool include_health) -> boost::asio::awaitable<std::vector<AgentCliInfo>> {
    ExternalAgentsRegistry& registry = external_agents_registry();
    std::vector<AgentCliInfo> copy;
    {
      auto guard = co_await registry.mutex.lock();
      if (!registry.agents) registry.agents = co_await ea::detect_agent_clis();
      copy = *registry.agents;
    }
    if (include_health) co_await attach_health(copy);
    co_return copy;
  };
  return write_json(block_on(waiter, op(include_health)));
}

BridgeResult agents_detect_external_json(Waiter& waiter, bool include_health) {
  auto op = [](bool include_health) -> boost::asio::awaitable<std::vector<AgentCliInfo>> {
    std::vector<AgentCliInfo> agents = co_await ea::detect_agent_clis();
    if (include_health) co_await attach_health(agents);
    ExternalAgentsRegistry& registry = external_agents_registry();
    auto guard = co_await registry.mutex.lock();
    registry.agents = agents;
    co_return agents;
  };
  return write_json(block_on(waiter, op(include_health)));
}

BridgeResult agents_health_external_json(Waiter& waiter, std::optional<std::string_view> id, bool force) {
  if (!id) {
    auto op = [](bool force) -> boost::asio::awaitable<std::vector<ExternalAgentHealth>> {
      std::vector<AgentCliInfo> agents = co_await ea::detect_agent_clis();
      co_return co_await ea::collect_external_agent_health(std::move(agents), force);
    };
    return write_json(block_on(waiter, op(force)));
  }
  std::optional<ExternalAgentHealth> health =
      block_on(waiter, ea::external_agent_health_for_id(std::string(*id), force));
  if (!health) return runtime_error(no_agent(*id));
  return write_json(*health);
}

BridgeResult agents_invoke_external_json(Waiter& waiter, std::string_view id, std::string_view task,
                                         std::optional<std::string_view> options_json) {
  ea::InvokeOptions options;
  try {
    options = ea::decode_invoke_options(options_json.value_or(std::string_view()));
  } catch (const kiv::json::Error& e) {
    return runtime_error(fmt::format("invalid options: {}", e.what()));
  }
  ea::RunOutcome outcome =
      block_on(waiter, ea::run_external_agent(std::string(id), std::string(task), std::move(options)));
  if (!outcome) return runtime_error(outcome.error().message());
  return write_json(outcome.value());
}

}  // namespace kiv::ffi_common
