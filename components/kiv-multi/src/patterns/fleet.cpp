// The fleet pattern: independent members, each on its own task, in parallel.
#include "kiv/multi/patterns/fleet.hpp"

#include <chrono>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/channel.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/multi/mailbox.hpp"
#include "spawned_turns.hpp"

namespace kiv::multi {
namespace {

constexpr std::string_view kFleetTarget = "kiv_multi::patterns::fleet";

// What one member task yields: the member's result, or the text of the exception that ended it.
struct Joined {
  // Looked at first by run_fleet_pattern, so join_error is read only when this is empty.
  std::optional<AgentResult> result;
  std::string join_error;
};

// A member's prompt is the "task" entry of its metadata. If the entry is missing or is not a
// string, the member runs with an empty prompt.
std::string task_text(const AgentSpec& spec) {
  const auto it = spec.metadata.find("task");
  if (it == spec.metadata.end()) return {};
  const std::string* text = it->second.get_string();
  return text != nullptr ? *text : std::string();
}

// A limit whose deadline the steady clock can hold; none when now + limit would overflow it.
std::optional<kiv::base::Clock::Duration> time_limit(std::uint64_t secs) {
  using kiv::base::Clock;
  // Works in whole seconds: room is what is left between now and the largest duration the clock
  // can hold. With 100 seconds of room a limit of 99 is accepted and 100 gives none. The
  // comparison also keeps the cast to a signed count below from overflowing.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch());
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::Duration::max()) - now;
  if (room.count() <= 0 || secs >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// Removes the member's mailbox entry when the member's turn ends, however it ends.
boost::asio::awaitable<AgentResult> bounded_turn(AgentSpec spec, const std::shared_ptr<AgentRunner>& runner,
                                                 kiv::engine::Runtime& runtime, Mailbox& mailbox,
                                                 std::optional<std::uint64_t> timeout_secs) {
  // The name and prompt must be taken before the spec is moved into the runner; the name is needed
  // again if the turn times out.
  std::string name = spec.name;
  std::string prompt = task_text(spec);
  auto turn = runner->run_agent(std::move(spec), std::move(prompt), runtime, mailbox);
  const auto limit = timeout_secs ? time_limit(*timeout_secs) : std::nullopt;
  // With no timeout asked for, or one too large for the clock, the turn runs without a limit.
  if (!limit) co_return co_await std::move(turn);
  try {
    // A timeout is swallowed and becomes an ordinary output whose error is "timeout", so the
    // member still yields a result. Other exceptions pass through to run_fleet_member.
    co_return co_await kiv::base::with_timeout(std::move(turn), *limit);
  } catch (const kiv::base::TimeoutError&) {
  }
  co_return fleet_timeout_output(std::move(name), *timeout_secs);
}

// Body of one spawned task. It owns its arguments by value or shared pointer because it runs apart
// from the loop that started it, and it reports through the oneshot exactly once unless the
// fleet's stop token ended it.
boost::asio::awaitable<void> member_task(AgentSpec spec, std::shared_ptr<AgentRunner> runner,
                                         std::shared_ptr<kiv::engine::Runtime> runtime,
                                         std::shared_ptr<Mailbox> mailbox, std::optional<std::uint64_t> timeout_secs,
                                         kiv::base::OneshotSender<Joined> out, kiv::base::CancellationToken stop) {
  Joined joined;
  try {
    auto body = [&]() -> boost::asio::awaitable<void> {
      joined.result.emplace(co_await run_fleet_member(std::move(spec), std::move(runner), std::move(runtime),
                                                      std::move(mailbox), timeout_secs));
    };
    co_await kiv::base::until_cancelled(body(), stop);
  } catch (const boost::system::system_error& e) {
    // An aborted operation counts as the fleet's own stop only if the token is cancelled too.
    // Otherwise it is reported like any other failure.
    if (e.code() == boost::asio::error::operation_aborted && stop.is_cancelled()) co_return;  // the fleet has gone
    // Clears a result that may already have been stored, so that the collector sees the error text
    // instead.
    joined.result.reset();
    joined.join_error = exception_text(std::current_exception());
  } catch (...) {
    joined.result.reset();
    joined.join_error = exception_text(std::current_exception());
  }
  out.send(std::move(joined));
}

// Pairs the receiver with the agent's name, which is needed to label an error output when the task
// delivers no result.
struct Started {
  std::string agent;
  kiv::base::OneshotReceiver<Joined> joined;
};

}  // namespace

// Builds the output of a member that ran out of time. The duration is the limit itself, not a
// measured time: 30 seconds gives "Timed out after 30s" and 30000 ms.
AgentOutput fleet_timeout_output(std::string agent, std::uint64_t timeout_secs) {
  AgentOutput output;
  output.name = std::move(agent);
  output.answer = fmt::format("Timed out after {}s", timeout_secs);
  output.error = "timeout";
  output.duration_ms = static_cast<double>(timeout_secs) * 1000.0;
  return output;
}

// Runs the turn and then removes the mailbox entry. The exception is kept in a pointer because
// co_await is not allowed inside a catch handler; it is rethrown once the entry is gone.
boost::asio::awaitable<AgentResult> run_fleet_member(AgentSpec spec, std::shared_ptr<AgentRunner> runner,
                                                     std::shared_ptr<kiv::engine::Runtime> runtime,
                                                     std::shared_ptr<Mailbox> mailbox,
                                                     std::optional<std::uint64_t> timeout_secs) {
  std::string name = spec.name;
  std::exception_ptr failure;
  std::optional<AgentResult> result;
  try {
    result.emplace(co_await bounded_turn(std::move(spec), runner, *runtime, *mailbox, timeout_secs));
  } catch (...) {
    failure = std::current_exception();
  }
  // The entry goes on every outcome; a cancelled member (the fleet has gone) needs it no more,
  // and its mailbox goes with the fleet.
  bool cancelled = false;
  if (failure) {
    try {
      // Rethrown only to find out its type; the outer pointer keeps the exception for the real
      // rethrow below.
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      cancelled = e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
    }
  }
  if (!cancelled) co_await mailbox->unregister_agent_channel(std::move(name));
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

boost::asio::awaitable<FleetResult> run_fleet_pattern(const FleetPattern& pattern, SharedInfra infra,
                                                      std::shared_ptr<AgentRunner> runner) {
  const kiv::base::diag::Span span(kiv::base::diag::Span::Detached{}, kFleetTarget, "multi.fleet");
  auto* async_runtime = kiv::base::AsyncRuntime::current();
  // Members are started with spawn, which needs the current runtime, so a missing one is rejected
  // before anything is registered.
  if (async_runtime == nullptr) throw std::logic_error("a fleet must run on an async runtime");
  const auto started_at = std::chrono::steady_clock::now();
  auto mailbox = new_mailbox();
  // Every member task gets this object's token, and member_task ends without reporting once that
  // token is cancelled.
  const StopOnExit stop;
  std::vector<Started> started;
  std::vector<AgentOutput> refused;
  for (const AgentSpec& agent : pattern.agents) {
    if (auto refusal = infra.admit_agent()) {
      // A refused member is neither registered nor spawned. Its placeholder output is held back
      // and appended after the outputs of the members that ran.
      refused.push_back(budget_skipped_output(agent.name, *refusal));
      continue;
    }
    auto runtime = new_agent_runtime(infra);
    {
      // The receiving end is nobody's: no operation of the system reads a member's messages.
      auto receiver = co_await mailbox->register_agent_channel(agent.name);
      auto [sender, joined] = kiv::base::make_oneshot<Joined>();
      started.push_back(Started{agent.name, std::move(joined)});
      async_runtime->spawn(
          member_task(agent, runner, std::move(runtime), mailbox, pattern.timeout_secs, std::move(sender), stop.token));
    }
  }

  FleetResult result;
  result.outputs.reserve(pattern.agents.size());
  for (Started& member : started) {
    // Waits in start order, not completion order. The other members keep running meanwhile, so a
    // slow first member delays the collecting but not their work.
    std::optional<Joined> joined = co_await member.joined.recv();
    if (joined && joined->result) {
      if (*joined->result) {
        // Charged for every output that came back, including those counted as failed, and before
        // the output is moved away.
        charge_usage(infra, joined->result->value());
        (counts(joined->result->value()) ? result.succeeded : result.failed) += 1;
        result.outputs.push_back(std::move(joined->result->value()));
        continue;
      }
      result.failed += 1;
      result.outputs.push_back(error_output(member.agent, joined->result->error().text()));
      continue;
    }
    result.failed += 1;
    // An empty oneshot means the task ended without sending, which is told apart here from a task
    // that sent an exception's text.
    const std::string why = joined ? joined->join_error : std::string("the task ended without a result");
    result.outputs.push_back(error_output(member.agent, fmt::format("Task join error: {}", why)));
  }
  // Refused members count as failed, so succeeded plus failed equals the number of agents. With
  // agents A, B and C and B refused, the outputs are in the order A, C, B.
  result.failed += refused.size();
  for (AgentOutput& output : refused) result.outputs.push_back(std::move(output));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
  result.elapsed_ms = static_cast<double>(elapsed.count());
  co_return result;
}

}  // namespace kiv::multi
