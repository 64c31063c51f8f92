// Delegated inference runners: the interface a host program implements to serve models whose
// source is `delegated`.
//
// A runner's `generate` takes the whole request and a sender of stream events; it may send any
// number of events while it works, then completes with its own final answer or a RunnerError.
// The sender is released when the call completes, which closes the stream. The caller keeps the
// runner alive (shared ownership) for the whole call.
//
// A service holds at most one runner in its runner slot; the slot starts empty and nothing in this
// component fills it: `InferenceService::set_inference_runner` is the host's hook. A runner is
// called from several requests at once and must be thread-safe.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/expected.hpp"
#include "kiv/base/channel.hpp"
#include "kiv/inference/records/request.hpp"
#include "kiv/inference/records/stream_event.hpp"
#include "kiv/inference/runner/runner.hpp"

namespace kiv::inference {

struct RunnerOutput {
  std::string text;
  std::vector<ToolCall> tool_calls;
};

using RunnerResult = base::Expected<RunnerOutput, RunnerError>;

class InferenceRunner {
 public:
  virtual ~InferenceRunner() = default;
  virtual boost::asio::awaitable<RunnerResult> generate(GenerateRequest request,
                                                        base::Sender<ProviderStreamEvent> events) = 0;
};

}  // namespace kiv::inference
