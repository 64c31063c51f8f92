#pragma once
// PythonAgentRunner: the multi-agent AgentRunner over a Python agent function.
//
// Each turn calls agent_fn(spec_json, prompt) with the agent's definition as compact JSON text
// and the turn's prompt, and reads the str it returns as an AgentOutput. A turn of an entry's
// pass on the calling thread (calling_thread_bridge.hpp) is made there, one after another, while
// no overlapping turns are said to run (AgentRunner::overlapping_turns_started); with other runs
// active, through the tool lane (tool_lane.hpp). Every other turn is handed to the tool lane and
// awaited (run_on_lane: the calls of many turns made back to back under one hold of the
// interpreter lock; a call that sleeps or waits, and those queued behind it, go on RUNTIME's
// blocking pool, where agents that sleep or wait overlap), so a time-out or a cancellation of the
// turn fires while the call blocks; the call then runs to its end and its result is dropped. The
// runtime and mailbox handed to the turn are not used.
//
// Failures are the turn's MultiError (agent_failed, the spec's name): "Python agent error: {}"
// for a raised exception or a reply that is not a str, "invalid AgentOutput JSON: {}" for a
// reply that does not decode. A KeyboardInterrupt or SystemExit raised by the function is a
// request to stop: given an Interruption, it is kept there (which cancels the entry's run, and
// the entry raises it) rather than becoming the agent's error. While the function runs, the
// thread counts as inside a tool call: a blocking entry called from it is refused (panic)
// instead of waiting on the runtime that runs it.
//
// Shared by the tasks of one run; the callable's reference is released under the interpreter
// lock (deferred when the releasing thread does not hold it).
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "kiv/ffi_python/bridge.hpp"
#include "kiv/ffi_python/gil.hpp"
#include "kiv/multi/shared.hpp"

namespace kiv::ffi_python {

class PythonAgentRunner final : public kiv::multi::AgentRunner {
 public:
  explicit PythonAgentRunner(PyRef callable, std::shared_ptr<Interruption> interruption = nullptr)
      : callable_(std::make_shared<const PyRef>(std::move(callable))), interruption_(std::move(interruption)) {}

  boost::asio::awaitable<kiv::multi::AgentResult> run_agent(kiv::multi::AgentSpec spec, std::string prompt,
                                                            kiv::engine::Runtime& runtime,
                                                            kiv::multi::Mailbox& mailbox) override;

  // The synchronous turn, on the calling thread.
  kiv::multi::AgentResult call(const kiv::multi::AgentSpec& spec, std::string_view prompt) const;

  void overlapping_turns_started() noexcept override;
  void overlapping_turns_finished() noexcept override;

 private:
  std::shared_ptr<const PyRef> callable_;
  std::shared_ptr<Interruption> interruption_;
  std::atomic<int> overlapping_turns_{0};
};

// The agent runner of an entry: `agent_fn` when given (a registered one is then ignored), else
// the function registered with register_agent_runner (a new reference, read once), else
// RuntimeError "no agent runner: pass agent_fn or call register_agent_runner() first". Whether
// the object can be called shows only at the first turn. Requires the interpreter lock.
std::shared_ptr<kiv::multi::AgentRunner> resolve_agent_runner(std::optional<PyRef> agent_fn,
                                                              std::shared_ptr<Interruption> interruption);

}  // namespace kiv::ffi_python
