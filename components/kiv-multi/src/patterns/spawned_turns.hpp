// Agent turns spawned on the async runtime that report to one channel as they finish.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/channel.hpp"
#include "kiv/base/sync.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/multi/mailbox.hpp"
#include "kiv/multi/shared.hpp"

namespace kiv::multi {

// The text of the exception `failure` holds ("unknown exception" for one that is no std::exception).
inline std::string exception_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

// Registers each tool of `spec` on the agent's runtime.
inline boost::asio::awaitable<void> register_tools(kiv::engine::Runtime& runtime, const AgentSpec& spec) {
  for (const std::string& tool : spec.tools) co_await kiv::engine::register_tool(runtime, tool);
}

// What one spawned turn reports: its place and the runner's result, or the text of the exception
// that ended the turn.
struct SpawnedTurn {
  std::size_t index = 0;
  std::optional<AgentResult> result;
  std::string join_error;
};

// One spawned turn: waits for a permit of `permits` when given, runs the agent, reports to `out`.
// It ends early, reporting nothing, when `stop` is cancelled (the pattern has gone).
inline boost::asio::awaitable<void> run_spawned_turn(std::size_t index, AgentSpec spec, std::string prompt,
                                                     std::shared_ptr<kiv::engine::Runtime> runtime,
                                                     std::shared_ptr<Mailbox> mailbox,
                                                     std::shared_ptr<kiv::base::AsyncSemaphore> permits,
                                                     std::shared_ptr<AgentRunner> runner,
                                                     kiv::base::Sender<SpawnedTurn> out,
                                                     kiv::base::CancellationToken stop) {
  SpawnedTurn turn{index, std::nullopt, {}};
  try {
    auto body = [&]() -> boost::asio::awaitable<void> {
      std::optional<kiv::base::SemaphorePermit> permit;
      if (permits) permit.emplace(co_await permits->acquire());
      turn.result.emplace(co_await runner->run_agent(std::move(spec), std::move(prompt), *runtime, *mailbox));
    };
    co_await kiv::base::until_cancelled(body(), stop);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) co_return;
    turn.result.reset();
    turn.join_error = e.what();
  } catch (const std::exception& e) {
    turn.result.reset();
    turn.join_error = e.what();
  } catch (...) {
    turn.result.reset();
    turn.join_error = "unknown exception";
  }
  co_await out.send(std::move(turn));
}

// Cancels the spawned turns still running when the pattern leaves (finished, failed or cancelled).
struct StopOnExit {
  kiv::base::CancellationToken token;
  StopOnExit() = default;
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() { token.cancel(); }
};

}  // namespace kiv::multi
