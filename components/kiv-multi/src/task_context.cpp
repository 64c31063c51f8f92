/*
 * Gives an agent a state store and event log of its own, and copies its stored keys to the shared
 * store when commit_task_context is called.
 */
#include "kiv/multi/task_context.hpp"

namespace kiv::multi {

TaskContext new_task_context(std::string agent, std::shared_ptr<kiv::state::StateStore> shared_state) {
  return TaskContext{std::move(agent), kiv::state::new_state_store(),
                     std::make_shared<kiv::engine::SharedEventLog>(), std::move(shared_state)};
}

std::pair<std::shared_ptr<kiv::engine::Runtime>, TaskContext> new_isolated_agent_runtime(const SharedInfra& infra,
                                                                                          std::string agent) {
  TaskContext context = new_task_context(std::move(agent), infra.state);
  // Runtime and context hold the same private store, so the context can later commit what the
  // runtime wrote; only the policies are shared.
  auto runtime = kiv::engine::new_runtime_with_shared(context.private_state, context.private_events, infra.policies);
  return {std::move(runtime), std::move(context)};
}

void commit_task_context(const TaskContext& context) {
  for (const std::string& key : context.private_state->store_keys()) {
    // A key that yields no value is skipped.
    if (auto value = context.private_state->store_get(key)) {
      (void)context.shared_state->store_set(key, std::move(*value), context.agent);
    }
  }
}

}  // namespace kiv::multi
