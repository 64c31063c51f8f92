// Fixtures of the action-processing tests: a runtime on a manual clock, a scriptable tool
// executor that records its calls.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/engine/tool_executor.hpp"
#include "kiv/engine/services/tool_handles.hpp"
#include "kiv/eventlog/event.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/async.hpp"

namespace kiv::engine::testing {

// One call seen by the fake executor.
struct SeenCall {
  std::string tool;
  json::Value parameters;
  std::string action_id;
  std::optional<std::string> session_id;
  // The runtime clock's time of the call, relative to the fixture's start.
  std::chrono::milliseconds at{0};
};

// Counts a call abandoned before it finished (its frame destroyed while waiting).
struct DropMark {
  std::atomic<int>* dropped;
  bool done = false;
  ~DropMark() {
    if (!done) ++*dropped;
  }
};

// A tool executor whose answer is a function of the call. `hang` makes every call wait until it
// is cancelled; `dropped` counts calls that were abandoned that way.
class FakeExecutor final : public ToolExecutor {
 public:
  using Handler = std::function<ToolOutcome(const SeenCall&)>;

  FakeExecutor(const base::Clock& clock, Handler handler)
      : clock_(clock), start_(clock.now()), handler_(std::move(handler)) {}

  boost::asio::awaitable<ToolOutcome> execute_tool(std::string_view tool,
                                                   const json::Value& parameters) override {
    co_return co_await execute_in_session(tool, parameters, "", std::nullopt, std::nullopt);
  }

  boost::asio::awaitable<ToolOutcome> execute_in_session(
      std::string_view tool, const json::Value& parameters, std::string_view action_id,
      std::optional<std::uint64_t>, std::optional<std::string_view> session_id) override {
    SeenCall call{std::string(tool), parameters, std::string(action_id),
                  session_id ? std::optional<std::string>(*session_id) : std::nullopt,
                  std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_)};
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    if (hang) {
      DropMark mark{&dropped};
      co_await never_.cancelled();
      mark.done = true;
    }
    co_return handler_(call);
  }

  // With `stream_chunks` set, detached starts succeed with a stream that already holds those
  // chunks (and then closes); otherwise the default refusal applies.
  boost::asio::awaitable<DetachedStart> start_detached(std::string_view tool,
                                                       const json::Value& parameters,
                                                       std::string_view action_id) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(SeenCall{std::string(tool), parameters, std::string(action_id),
                                std::nullopt, std::chrono::milliseconds(0)});
    }
    if (!stream_chunks) co_return co_await ToolExecutor::start_detached(tool, parameters, action_id);
    auto channel = base::make_channel<ToolChunk>(stream_chunks->size() + 1);
    for (const auto& chunk : *stream_chunks) channel.first.try_send(chunk);
    co_return DetachedStart::success(std::move(channel.second));
  }

  std::vector<SeenCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t call_count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

  bool hang = false;
  std::optional<std::vector<ToolChunk>> stream_chunks;
  std::atomic<int> dropped{0};

 private:
  const base::Clock& clock_;
  base::Clock::Instant start_;
  Handler handler_;
  base::CancellationToken never_;
  mutable std::mutex mu_;
  std::vector<SeenCall> calls_;
};

// An action read from its JSON text (members in any order, as a plan would carry them).
inline ir::Action action_from(std::string_view json_text) {
  return json::read<ir::Action>(json_text);
}

// Waits until no detached invocation of the runtime is running, so that no drain task outlives
// the test's clock.
inline bool wait_for_detached(Runtime& runtime) {
  return kiv::testing::eventually([&] {
    auto handles = runtime.surface.tool_handles->handles.try_lock();
    if (!handles) return false;
    for (const auto& entry : **handles) {
      if (entry.second.status == ToolHandleStatus::running) return false;
    }
    return true;
  });
}

}  // namespace kiv::engine::testing
