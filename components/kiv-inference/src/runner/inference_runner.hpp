// Delegated inference runners: the interface a host program implements to serve models whose
// source is `delegated`, and the process-wide slot that may hold one.
//
// A runner's `generate` takes the whole request and a sender of stream events; it may send any
// number of events while it works, then completes with its own final answer or a RunnerError.
// The sender is released when the call completes, which closes the stream. The caller keeps the
// runner alive (shared ownership) for the whole call.
//
// The slot starts empty and nothing in this component fills it; `set_inference_runner` is the
// host's hook. `lock_runner_slot` copies the reference under the slot's shared lock, so a runner
// is always used without the lock. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/channel.hpp"
#include "kiv/inference/records/request.hpp"
#include "kiv/inference/records/stream_event.hpp"
#include "runner/runner.hpp"

namespace kiv::inference {

struct RunnerOutput {
  std::string text;
  std::vector<ToolCall> tool_calls;
};

using RunnerResult = std::variant<RunnerOutput, RunnerError>;

class InferenceRunner {
 public:
  virtual ~InferenceRunner() = default;
  virtual boost::asio::awaitable<RunnerResult> generate(GenerateRequest request,
                                                        base::Sender<ProviderStreamEvent> events) = 0;
};

// The registered runner, or nullptr.
std::shared_ptr<InferenceRunner> lock_runner_slot();
// Installs (nullptr: removes) the runner; answers the previous one.
std::shared_ptr<InferenceRunner> set_inference_runner(std::shared_ptr<InferenceRunner> runner);

}  // namespace kiv::inference
