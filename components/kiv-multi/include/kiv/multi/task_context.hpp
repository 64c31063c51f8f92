// TaskContext: an agent turn whose state writes are kept apart until they are committed.
//
// The isolated runtime of `new_isolated_agent_runtime` reads and writes a private store and
// appends to a private event log, both new and empty, and enforces the run's policies. Its events
// stay private and end with the context. `commit_task_context` copies every key of the private
// store into the run's shared store (the agent's name as the action id); it changes nothing in
// the private store and cannot fail.
//
// A context belongs to one agent turn; it may move between threads but is not shared.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "kiv/engine/runtime.hpp"
#include "kiv/multi/shared.hpp"
#include "kiv/state/store.hpp"

namespace kiv::multi {

struct TaskContext {
  std::string agent;
  std::shared_ptr<kiv::state::StateStore> private_state;
  std::shared_ptr<kiv::engine::SharedEventLog> private_events;
  std::shared_ptr<kiv::state::StateStore> shared_state;
};

TaskContext new_task_context(std::string agent, std::shared_ptr<kiv::state::StateStore> shared_state);

std::pair<std::shared_ptr<kiv::engine::Runtime>, TaskContext> new_isolated_agent_runtime(const SharedInfra& infra,
                                                                                          std::string agent);

void commit_task_context(const TaskContext& context);

}  // namespace kiv::multi
