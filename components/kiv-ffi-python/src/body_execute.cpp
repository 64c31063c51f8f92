// execute(proposal_json, tool_names, tool_fn): a proposal run in-process on a fresh
// engine whose tool executor is the Python function.
#include <memory>
#include <string>
#include <vector>

#include "bodies.hpp"
#include "kiv/engine/execution/proposal_run.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/ffi_python/bridge.hpp"
#include "kiv/ffi_python/python_tool_executor.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/ir/result.hpp"
#include "kiv/json/error.hpp"

namespace kiv::ffi_python {

boost::asio::awaitable<ir::ProposalResult> run_in_process_execute(std::shared_ptr<engine::ToolExecutor> executor,
                                                                  std::vector<std::string> tool_names,
                                                                  ir::ActionProposal proposal) {
  // Everything the run creates belongs to this call and is released with it.
  std::shared_ptr<engine::Runtime> runtime = engine::new_runtime();
  co_await engine::with_tool_executor(*runtime, std::move(executor));
  for (std::string& name : tool_names) co_await engine::register_tool(*runtime, std::move(name));
  co_return co_await engine::proposal_run_entry(*runtime, proposal);
}

namespace body {

Output execute(Call& call) {
  std::string proposal_json = call.text(0);
  std::vector<std::string> tool_names = call.texts(1);
  PyRef tool_fn = call.object(2);

  ir::ActionProposal proposal;
  try {
    proposal = kiv::json::read<ir::ActionProposal>(proposal_json);
  } catch (const kiv::json::Error& e) {
    throw value_error(e.what());
  }
  auto executor = std::make_shared<PythonToolExecutor>(std::move(tool_fn));
  ir::ProposalResult result =
      allow_threads_block_on(run_in_process_execute(std::move(executor), std::move(tool_names), std::move(proposal)));
  try {
    return kiv::json::write(result);
  } catch (const std::exception& e) {
    throw runtime_error(e.what());
  }
}

}  // namespace body
}  // namespace kiv::ffi_python
