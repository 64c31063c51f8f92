#pragma once
// The execute family: a proposal run in-process on a fresh engine.
//
// execute_json(proposal_json, tool_names, executor, waiter):
// 1. decodes the proposal (on the calling thread, before any work); a failure is a value
//    error whose message is the reader's alone, without prefix;
// 2. through `waiter`, builds a new engine runtime (its own state store, event log and tool
//    registry), installs `executor` as its tool executor, registers each of `tool_names` in
//    order as a tool known by name alone, and runs the proposal through the engine's full
//    execution path;
// 3. answers with the ProposalResult as compact JSON; a writing failure is a runtime error
//    with the writer's message.
// Steps 1 and 3 run on the calling thread through the waiter's `unlocked`. The run honours
// the waiter's cancellation token, when it has one.
// Everything that goes wrong during the run is part of the result, not an error. Nothing
// outlives the call but what `executor` itself keeps: the runtime, its state and its handle
// on the executor are released before the waiter returns.
//
// Thread safety: calls are independent; the executor is called from the runtime's threads.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/engine/tool_executor.hpp"
#include "kiv/ffi_common/bridge.hpp"
#include "kiv/ffi_common/wait.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/ir/result.hpp"

namespace kiv::ffi_common {

BridgeResult execute_json(std::string_view proposal_json, std::vector<std::string> tool_names,
                          std::shared_ptr<engine::ToolExecutor> executor, Waiter& waiter);

// Step 2 alone: the run of a decoded proposal on a fresh runtime, under `cancellation` when given.
boost::asio::awaitable<ir::ProposalResult> run_in_process(
    std::shared_ptr<engine::ToolExecutor> executor, std::vector<std::string> tool_names,
    ir::ActionProposal proposal, std::optional<base::CancellationToken> cancellation = std::nullopt);

}  // namespace kiv::ffi_common
