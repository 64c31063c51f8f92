#include "kiv/ffi_python/python_agent_runner.hpp"

#include <exception>
#include <optional>
#include <utility>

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

// After a stop request no further agent is called; the entry raises the request.
bool stopped(const Interruption* interruption) {
  return interruption != nullptr && interruption->token().is_cancelled();
}

AgentResult interrupted_turn(const std::string& agent) {
  return MultiError::agent_failed(agent, "Python agent error: the run was interrupted");
}

// What the agent function returned, read as the turn's result.
AgentResult turn_result(kiv::base::Expected<std::string, CallFailure> returned, Interruption* interruption,
                        const std::string& agent) {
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

// The Python call of one turn, on the calling thread (through the tool lane with other runs
// active); the reply decoded without the lock.
AgentResult turn(const PyRef& callable, Interruption* interruption, const std::string& agent,
                 std::string_view spec_text, std::string_view prompt) {
  if (stopped(interruption)) return interrupted_turn(agent);
  kiv::base::Expected<std::string, CallFailure> returned;
  {
    const ToolCallMark mark;
    returned = call_tool_function(callable, spec_text, prompt);
  }
  return turn_result(std::move(returned), interruption, agent);
}

// A turn spawned on the runtime's workers, made by the tool lane (or, rescued from a stuck lane,
// on the blocking pool). It owns copies of everything it reads: a turn given up runs to its end
// alone. A stop request the call raises is kept at once, before the lane makes another call; the
// reply is read on the worker that resumes the turn.
class LaneTurn final : public LaneJob {
 public:
  LaneTurn(std::shared_ptr<const PyRef> callable, std::shared_ptr<Interruption> interruption, std::string spec_text,
           std::string prompt)
      : callable_(std::move(callable)),
        interruption_(std::move(interruption)),
        spec_text_(std::move(spec_text)),
        prompt_(std::move(prompt)) {}

  void run(bool lock_held) noexcept override {
    if (stopped(interruption_.get())) return;
    try {
      if (lock_held) {
        returned_.emplace(call_text_function_held(*callable_, spec_text_, prompt_));
      } else {
        const ToolCallMark mark;
        returned_.emplace(call_text_function(*callable_, spec_text_, prompt_));
      }
    } catch (...) {
      error_ = std::current_exception();
      return;
    }
    if (!*returned_) {
      CallFailure& failure = returned_->error();
      if (failure.stop_request && interruption_ != nullptr) {
        interruption_->interrupt(std::move(*failure.stop_request));
        failure.stop_request.reset();
      }
    }
  }

  // The turn's result once the call has been made.
  AgentResult result(const std::string& agent) {
    if (error_) std::rethrow_exception(error_);
    if (!returned_) return interrupted_turn(agent);
    return turn_result(std::move(*returned_), nullptr, agent);
  }

 private:
  std::shared_ptr<const PyRef> callable_;
  std::shared_ptr<Interruption> interruption_;
  std::string spec_text_;
  std::string prompt_;
  std::optional<kiv::base::Expected<std::string, CallFailure>> returned_;
  std::exception_ptr error_;
};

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
  // the runtime's workers, or overlapping on the pass) are handed to the tool lane and awaited,
  // so that no thread waits for them and a time limit fires meanwhile; those that sleep or wait
  // leave the lane for the blocking pool, where they overlap.
  auto* runtime = kiv::base::AsyncRuntime::current();
  if (runtime == nullptr ||
      (on_calling_thread_pass() && overlapping_turns_.load(std::memory_order_acquire) == 0)) {
    co_return turn(*callable_, interruption_.get(), spec.name, spec_text, prompt);
  }
  auto job = std::make_shared<LaneTurn>(callable_, interruption_, std::move(spec_text), std::move(prompt));
  co_await run_on_lane(job);
  co_return job->result(spec.name);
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
