#include "kiv/ffi_python/python_agent_runner.hpp"

#include <utility>
#include <variant>

#include "handler_slots.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/ffi_python/calling_thread_bridge.hpp"
#include "kiv/ffi_python/frame.hpp"
#include "kiv/ffi_python/python_call.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/json.hpp"
#include "tool_lane.hpp"

namespace kiv::ffi_python {
namespace {

using kiv::multi::AgentOutput;
using kiv::multi::AgentResult;
using kiv::multi::MultiError;

// The Python call of one turn, on the calling thread (through the tool lane when other turns of
// the run are being made on the blocking pool too); the reply decoded without the lock.
AgentResult turn(const PyRef& callable, Interruption* interruption, const std::string& agent,
                 std::string_view spec_text, std::string_view prompt, bool others_in_flight = false) {
  // After a stop request no further agent is called; the entry raises the request.
  if (interruption != nullptr && interruption->token().is_cancelled()) {
    return MultiError::agent_failed(agent, "Python agent error: the run was interrupted");
  }
  kiv::base::Expected<std::string, CallFailure> returned;
  {
    const ToolCallMark mark;
    returned = others_in_flight ? call_overlapping_function(callable, spec_text, prompt, true)
                                : call_tool_function(callable, spec_text, prompt);
  }
  if (!returned) {
    CallFailure& failure = returned.error();
    if (failure.stop_request && interruption != nullptr) interruption->interrupt(std::move(*failure.stop_request));
    return MultiError::agent_failed(agent, "Python agent error: " + failure.message);
  }
  try {
    return kiv::json::read<AgentOutput>(returned.value());
  } catch (const kiv::json::Error& e) {
    return MultiError::agent_failed(agent, std::string("invalid AgentOutput JSON: ") + e.what());
  }
}

}  // namespace

AgentResult PythonAgentRunner::call(const kiv::multi::AgentSpec& spec, std::string_view prompt) const {
  std::string spec_text;
  try {
    spec_text = kiv::json::write(spec);
  } catch (const std::exception& e) {
    return MultiError::agent_failed(spec.name, e.what());
  }
  return turn(*callable_, interruption_.get(), spec.name, spec_text, prompt);
}

boost::asio::awaitable<AgentResult> PythonAgentRunner::run_agent(kiv::multi::AgentSpec spec, std::string prompt,
                                                                 kiv::engine::Runtime&, kiv::multi::Mailbox&) {
  std::string spec_text;
  try {
    spec_text = kiv::json::write(spec);
  } catch (const std::exception& e) {
    co_return MultiError::agent_failed(spec.name, e.what());
  }
  // A turn of the entry's own pass, with no other turn of it that may overlap or be given up on,
  // is made right here: nothing else of the pass waits for this thread. Other turns (spawned on
  // the runtime's workers, or overlapping on the pass) run on the blocking pool, so that they
  // overlap while they sleep or wait, and a time limit fires meanwhile.
  auto* runtime = kiv::base::AsyncRuntime::current();
  if (runtime == nullptr ||
      (on_calling_thread_pass() && overlapping_turns_.load(std::memory_order_acquire) == 0)) {
    co_return turn(*callable_, interruption_.get(), spec.name, spec_text, prompt);
  }
  // The job owns copies of everything it reads: a turn given up runs to its end alone.
  auto job = [callable = callable_, interruption = interruption_, in_flight = pool_turns_,
              agent = std::move(spec.name), spec_text = std::move(spec_text), prompt = std::move(prompt)]() {
    // Counted among the run's turns on the pool for as long as it runs.
    struct Counted {
      std::atomic<int>& count;
      int others;
      explicit Counted(std::atomic<int>& c) : count(c), others(c.fetch_add(1, std::memory_order_acq_rel)) {}
      ~Counted() { count.fetch_sub(1, std::memory_order_acq_rel); }
      Counted(const Counted&) = delete;
      Counted& operator=(const Counted&) = delete;
    } counted(*in_flight);
    return turn(*callable, interruption.get(), agent, spec_text, prompt, counted.others > 0);
  };
  co_return co_await runtime->run_blocking(std::move(job));
}

void PythonAgentRunner::overlapping_turns_started() noexcept {
  overlapping_turns_.fetch_add(1, std::memory_order_acq_rel);
}

void PythonAgentRunner::overlapping_turns_finished() noexcept {
  overlapping_turns_.fetch_sub(1, std::memory_order_acq_rel);
}

std::shared_ptr<kiv::multi::AgentRunner> resolve_agent_runner(std::optional<PyRef> agent_fn,
                                                              std::shared_ptr<Interruption> interruption) {
  if (agent_fn) return std::make_shared<PythonAgentRunner>(std::move(*agent_fn), std::move(interruption));
  PyRef registered = agent_runner_slot().get();
  if (!registered) throw runtime_error("no agent runner: pass agent_fn or call register_agent_runner() first");
  return std::make_shared<PythonAgentRunner>(std::move(registered), std::move(interruption));
}

}  // namespace kiv::ffi_python
