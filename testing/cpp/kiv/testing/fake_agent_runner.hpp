// FakeAgentRunner: a scripted multi-agent `AgentRunner` for tests.
//
// Each turn is answered by the script, a function of (spec, prompt) giving a `FakeReply`: the
// output to return (or a MultiError to fail with, or an exception to throw), an optional wait
// before answering (a real timer, so turns overlap) and tool calls to make first through the
// turn's engine runtime (its installed ToolExecutor), whose results are kept with the call. Every
// call is recorded in arrival order. Header-only; tests that use it link kiv_multi.
//
// Thread safety: turns may run on several worker threads at once; the record is locked.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/clock.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/json/value.hpp"
#include "kiv/multi/mailbox.hpp"
#include "kiv/multi/shared.hpp"

namespace kiv::testing {

struct FakeToolCall {
  std::string tool;
  kiv::json::Value parameters = kiv::json::Value::object();
};

struct FakeReply {
  multi::AgentResult result;
  std::chrono::milliseconds delay{0};
  std::vector<FakeToolCall> tools;
  // Thrown instead of answering, when set.
  std::optional<std::string> throw_message;
};

// A successful reply with `answer`, named after the spec.
inline FakeReply answer(const multi::AgentSpec& spec, std::string text) {
  multi::AgentOutput output;
  output.name = spec.name;
  output.answer = std::move(text);
  output.turns = 1;
  return FakeReply{std::move(output)};
}

struct FakeCall {
  multi::AgentSpec spec;
  std::string prompt;
  // The results of the reply's tool calls: a value, or the error text.
  std::vector<std::variant<kiv::json::Value, std::string>> tool_results;
};

class FakeAgentRunner final : public multi::AgentRunner {
 public:
  using Script = std::function<FakeReply(const multi::AgentSpec&, const std::string&)>;

  explicit FakeAgentRunner(Script script) : script_(std::move(script)) {}

  boost::asio::awaitable<multi::AgentResult> run_agent(multi::AgentSpec spec, std::string prompt,
                                                       engine::Runtime& runtime, multi::Mailbox&) override {
    FakeReply reply = script_(spec, prompt);
    FakeCall call{spec, prompt, {}};
    const InFlight in_flight(*this);
    if (!reply.tools.empty()) {
      auto executor = co_await engine::current_tool_executor(runtime);
      for (const FakeToolCall& tool : reply.tools) {
        if (!executor) {
          call.tool_results.emplace_back(std::string("no tool executor"));
          continue;
        }
        auto outcome = co_await executor->execute_tool(tool.tool, tool.parameters);
        if (outcome) {
          call.tool_results.emplace_back(std::move(outcome).value());
        } else {
          call.tool_results.emplace_back(outcome.error());
        }
      }
    }
    if (reply.delay.count() > 0) co_await base::sleep_for(base::real_clock(), reply.delay);
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    if (reply.throw_message) throw std::runtime_error(*reply.throw_message);
    if (!reply.result) co_return std::move(reply.result).error();
    co_return std::move(reply.result).value();
  }

  // The most turns that were running at one time.
  int max_in_flight() const { return max_in_flight_.load(); }

  // The calls so far, in the order they were answered.
  std::vector<FakeCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The prompt the agent named `name` was given (its last call), or none.
  std::optional<std::string> prompt_of(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      if (it->spec.name == name) return it->prompt;
    }
    return std::nullopt;
  }

 private:
  struct InFlight {
    explicit InFlight(FakeAgentRunner& runner) : runner(runner) {
      const int now = runner.in_flight_.fetch_add(1) + 1;
      int seen = runner.max_in_flight_.load();
      while (now > seen && !runner.max_in_flight_.compare_exchange_weak(seen, now)) {
      }
    }
    ~InFlight() { runner.in_flight_.fetch_sub(1); }
    FakeAgentRunner& runner;
  };

  Script script_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  mutable std::mutex mutex_;
  std::vector<FakeCall> calls_;
};

}  // namespace kiv::testing
