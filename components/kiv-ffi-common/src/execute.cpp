#include "kiv/ffi_common/execute.hpp"

#include <optional>
#include <utility>

#include "kiv/engine/execution/proposal_run.hpp"
#include "kiv/engine/gates/static_verifier.hpp"
#include "kiv/engine/runtime.hpp"

namespace kiv::ffi_common {

boost::asio::awaitable<ir::ProposalResult> run_in_process(std::shared_ptr<engine::ToolExecutor> executor,
                                                          std::vector<std::string> tool_names,
                                                          ir::ActionProposal proposal,
                                                          std::optional<base::CancellationToken> cancellation) {
  // Everything the run creates belongs to this call and is released with it.
  std::shared_ptr<engine::Runtime> runtime = engine::new_runtime();
  co_await engine::with_tool_executor(*runtime, std::move(executor));
  // Revised plans are verified statically before they run.
  runtime->attachments.verifier = engine::static_plan_verifier();
  for (std::string& name : tool_names) co_await engine::register_tool(*runtime, std::move(name));
  co_return co_await engine::proposal_run_entry(*runtime, proposal, std::move(cancellation));
}

BridgeResult execute_json(std::string_view proposal_json, std::vector<std::string> tool_names,
                          std::shared_ptr<engine::ToolExecutor> executor, Waiter& waiter) {
  std::optional<Result<ir::ActionProposal>> proposal;
  waiter.unlocked([&] { proposal.emplace(decode<ir::ActionProposal>(proposal_json)); });
  if (!*proposal) return std::move(*proposal).error();
  ir::ProposalResult result =
      block_on(waiter, run_in_process(std::move(executor), std::move(tool_names), std::move(**proposal),
                                      waiter.cancellation()));
  std::optional<BridgeResult> text;
  waiter.unlocked([&] { text.emplace(write_json(result)); });
  return std::move(*text);
}

}  // namespace kiv::ffi_common
