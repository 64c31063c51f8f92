// The frame every multi-agent run works in.
//
// - `SharedInfra`: what all agents of one run share: the state store, the event log (behind the
//   engine's async mutex), the global policy list, the coordination budget and, optionally, a
//   concurrency context. Copies reach the same parts (reference-counted handles); the parts live
//   while any holder does.
// - `AgentRunner`: the interface through which a pattern runs one agent turn.
// - The coordination budget (`BudgetState` over `BudgetLimits`): admission of one more agent
//   (`admit_agent`), charging of the tokens and cost an output reports (`charge_usage`,
//   `record_agent_usage`), and the output that stands in for a refused agent
//   (`budget_skipped_output`).
// - `MultiError`, the error of the patterns, whose texts are fixed.
// - `new_agent_runtime`: the engine runtime of one agent turn, over the run's shared parts.
//
// Concurrency: agent turns of one run run on several worker threads at once. The budget's
// counters are atomic and the agent cap is kept with a compare-and-swap loop, so concurrent
// admissions never pass it; a limit check and the later charging are separate steps, so turns
// admitted together may together go past a token or cost limit (checked again at the next
// admission). The event log is appended to only under its mutex (the engine's EventEmitter).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/expected.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/multi/budget.hpp"
#include "kiv/multi/records.hpp"
#include "kiv/state/store.hpp"
#include "kiv/verify/concurrency.hpp"

namespace kiv::multi {

class Mailbox;
struct SharedInfra;

// ---- budget ------------------------------------------------------------------------------------

// A US dollar amount in millionths: finite amounts above 0 rounded to the nearest integer
// (halves away from zero, saturating); anything else 0.
std::uint64_t to_micros(double usd) noexcept;

// Why an agent was not admitted.
struct BudgetExhaustedRefusal {
  std::string reason;  // the text of check_budget_limits
  bool operator==(const BudgetExhaustedRefusal&) const = default;
};
struct AgentCapReached {
  std::uint32_t max = 0;
  std::uint32_t started = 0;
  bool operator==(const AgentCapReached&) const = default;
};
using BudgetRefusal = std::variant<BudgetExhaustedRefusal, AgentCapReached>;

// The limits of one run and what its agents have used so far. Counters only grow.
class BudgetState {
 public:
  BudgetState() = default;
  explicit BudgetState(BudgetLimits limits) : limits_(limits) {}
  BudgetState(const BudgetState&) = delete;
  BudgetState& operator=(const BudgetState&) = delete;

  const BudgetLimits& limits() const noexcept { return limits_; }
  std::uint64_t input_tokens_used() const noexcept { return input_tokens_used_.load(); }
  std::uint64_t output_tokens_used() const noexcept { return output_tokens_used_.load(); }
  std::uint64_t cost_micros_used() const noexcept { return cost_micros_used_.load(); }
  std::uint32_t agents_started() const noexcept { return agents_started_.load(); }

 private:
  friend std::optional<BudgetRefusal> admit_agent(BudgetState&);
  friend void charge_usage(const SharedInfra&, const AgentOutput&);
  BudgetLimits limits_;
  std::atomic<std::uint64_t> input_tokens_used_{0};
  std::atomic<std::uint64_t> output_tokens_used_{0};
  std::atomic<std::uint64_t> cost_micros_used_{0};
  std::atomic<std::uint32_t> agents_started_{0};
};

// "coordination budget exhausted: {}" / "coordination budget agent cap reached: {} of {} agents
// already started" (started, then max).
std::string budget_refusal_text(const BudgetRefusal& refusal);

// The first limit reached, in the order input, output, total, cost; none when no limit is.
std::optional<std::string> check_budget_limits(const BudgetState& budget);

// Admits one more agent (counting it) or refuses. An admission is never given back.
std::optional<BudgetRefusal> admit_agent(BudgetState& budget);

// ---- errors ------------------------------------------------------------------------------------

struct MultiError {
  enum class Kind {
    agent_failed,
    advisor_exhausted,
    mailbox_send,
    mailbox_recv_timeout,
    unknown_specialist,
    no_output,
    max_rounds_exceeded,
    budget_exhausted,
    gate_aborted,
  };
  Kind kind = Kind::agent_failed;
  // The agent (agent_failed, mailbox_recv_timeout) or the specialist (unknown_specialist).
  std::string name;
  // The error (agent_failed), reason (mailbox_send, budget_exhausted) or summary (gate_aborted).
  std::string detail;
  // advisor_exhausted: used and allowed; max_rounds_exceeded: the rounds in `used`.
  std::uint32_t used = 0;
  std::uint32_t allowed = 0;

  static MultiError agent_failed(std::string agent, std::string error);
  static MultiError budget_exhausted(std::string reason);

  // The error's fixed text, e.g. "agent 'a' failed: ...".
  std::string text() const;
  bool operator==(const MultiError&) const = default;
};

// An agent turn's result.
using AgentResult = base::Expected<AgentOutput, MultiError>;

// ---- the shared parts --------------------------------------------------------------------------

struct ConcurrencyContext {
  std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(0);
  kiv::verify::ConcurrencyGatePolicy policy;
};

struct SharedInfra {
  std::shared_ptr<kiv::state::StateStore> state;
  std::shared_ptr<kiv::engine::SharedEventLog> event_log;
  std::shared_ptr<kiv::engine::PolicyList> policies;
  std::shared_ptr<BudgetState> budget;
  std::optional<ConcurrencyContext> concurrency;

  // admit_agent on this run's budget.
  std::optional<BudgetRefusal> admit_agent() const { return multi::admit_agent(*budget); }
};

// A new empty store, event log (no journal file) and policy list, a budget without limits and no
// concurrency context.
SharedInfra new_shared_infra();
// The infra with a new concurrency context (clock 0, abort at l0, approval at l1).
SharedInfra enable_concurrency_context(SharedInfra infra);
// The infra with a new budget of `limits`, counters at 0; earlier copies keep the old budget.
SharedInfra with_budget(SharedInfra infra, BudgetLimits limits);

// The engine runtime of one agent turn: over the run's store, event log and policies; every
// other part its own.
std::shared_ptr<kiv::engine::Runtime> new_agent_runtime(const SharedInfra& infra);

// Adds the output's tokens and cost to the budget; an output without tokens changes nothing.
void charge_usage(const SharedInfra& infra, const AgentOutput& output);
// charge_usage plus one "inference_metered" event on the run's log ({"agent", "tools"} and the
// metering figures); nothing at all for an output without tokens.
boost::asio::awaitable<void> record_agent_usage(const SharedInfra& infra, const AgentOutput& output);

// The give_up output that stands in for an agent the budget refused.
AgentOutput budget_skipped_output(std::string agent, const BudgetRefusal& refusal);
// The output in an agent's place when its turn failed: name and error, everything else empty.
AgentOutput error_output(std::string agent, std::string error, double duration_ms = 0.0);
// Why a run whose outputs hold no answer has none: "no {role} produced an answer: " and, for the
// first three outputs, "{name}: {error cut to 300 bytes}" (or "{name}: empty answer") joined with
// "; ", then "; and {n} more"; "... produced an answer: none ran" when there are no outputs.
std::string no_answer_error(std::string_view role, const std::vector<AgentOutput>& outputs);

// ---- agent runner ------------------------------------------------------------------------------

// Runs one agent turn. Implementations may be called from several tasks at once. The runtime
// and mailbox are the pattern's and live until the turn's result is delivered.
class AgentRunner {
 public:
  virtual ~AgentRunner() = default;
  virtual boost::asio::awaitable<AgentResult> run_agent(AgentSpec spec, std::string prompt,
                                                        kiv::engine::Runtime& runtime, Mailbox& mailbox) = 0;

  // Said around a part of a run whose turns, started on the run's own executor, may overlap one
  // another or be given up on (a time limit): a runner that makes a lone turn in place, holding
  // its thread, makes these where they can wait apart. Nested parts count; any thread.
  virtual void overlapping_turns_started() noexcept {}
  virtual void overlapping_turns_finished() noexcept {}
};

// Tells `runner` (when given) of overlapping turns for as long as it lives.
class OverlappingTurns {
 public:
  explicit OverlappingTurns(AgentRunner* runner) noexcept : runner_(runner) {
    if (runner_ != nullptr) runner_->overlapping_turns_started();
  }
  ~OverlappingTurns() {
    if (runner_ != nullptr) runner_->overlapping_turns_finished();
  }
  OverlappingTurns(const OverlappingTurns&) = delete;
  OverlappingTurns& operator=(const OverlappingTurns&) = delete;

 private:
  AgentRunner* runner_;
};

}  // namespace kiv::multi
