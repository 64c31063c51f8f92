// The multi-agent run frame: shared parts, the coordination budget, errors and usage events.
#include "kiv/multi/shared.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"
#include "kiv/engine/execution/emitter.hpp"
#include "kiv/multi/lines.hpp"
#include "kiv/json/record.hpp"

namespace kiv::multi {

// The data of a usage event.
struct UsageEvent {
  std::string agent;
  // Tool names joined by commas; none, and so absent from the event, when the agent used no tools.
  std::optional<std::string> tools;
};
KIV_JSON_DECLARE(UsageEvent);
KIV_JSON_DEFINE(UsageEvent, "UsageEvent",
                field("agent", &UsageEvent::agent),
                field("tools", &UsageEvent::tools).or_default().skip_if_none());

namespace {

// Unsigned addition wraps, and a wrapped sum is smaller than either operand. The maximum plus 1
// wraps to 0, which is below the maximum, so the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// A plain fetch_add would wrap at the top, so the sum is built in a compare-exchange loop. A
// failed exchange reloads seen, and the next pass adds to the fresh value, so no concurrent charge
// is lost.
void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) noexcept {
  if (amount == 0) return;
  std::uint64_t seen = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(seen, saturating_add(seen, amount), std::memory_order_acq_rel)) {
  }
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

// Converts dollars to whole millionths: 0.25 becomes 250000. NaN, infinities, zero and negative
// amounts become 0, as does anything below half a millionth.
std::uint64_t to_micros(double usd) noexcept {
  if (!std::isfinite(usd) || usd <= 0.0) return 0;
  const double micros = std::round(usd * 1'000'000.0);  // halves away from zero
  // The bound is 2^64, the first double beyond the 64-bit range. Casting such a value would be
  // undefined behaviour, so it is clamped first; this also catches a product that overflowed to
  // infinity.
  if (micros >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

std::string budget_refusal_text(const BudgetRefusal& refusal) {
  if (const auto* exhausted = std::get_if<BudgetExhaustedRefusal>(&refusal)) {
    return "coordination budget exhausted: " + exhausted->reason;
  }
  // std::get throws if the refusal holds some other alternative, so a new kind of refusal needs a
  // branch before this line.
  const auto& cap = std::get<AgentCapReached>(refusal);
  return fmt::format("coordination budget agent cap reached: {} of {} agents already started", cap.started, cap.max);
}

// Returns the reason for the first limit reached, in the order input, output, total, cost; an
// unset limit is passed over. Reaching a limit is enough, so a limit of 0 refuses before anything
// is spent.
std::optional<std::string> check_budget_limits(const BudgetState& budget) {
  const BudgetLimits& limits = budget.limits();
  const std::uint64_t input = budget.input_tokens_used();
  const std::uint64_t output = budget.output_tokens_used();
  if (limits.max_input_tokens && input >= *limits.max_input_tokens) {
    return fmt::format("input tokens {} >= limit {}", input, *limits.max_input_tokens);
  }
  if (limits.max_output_tokens && output >= *limits.max_output_tokens) {
    return fmt::format("output tokens {} >= limit {}", output, *limits.max_output_tokens);
  }
  // Saturates so that two very large counters cannot wrap to a small total and slip under the
  // limit.
  const std::uint64_t total = saturating_add(input, output);
  if (limits.max_total_tokens && total >= *limits.max_total_tokens) {
    return fmt::format("total tokens {} >= limit {}", total, *limits.max_total_tokens);
  }
  if (limits.max_cost_usd) {
    const std::uint64_t used = budget.cost_micros_used();
    // Compared in whole millionths, the unit of the counter, so a limit of 0.5 dollars is reached
    // at 500000.
    if (used >= to_micros(*limits.max_cost_usd)) {
      return fmt::format("cost ${:.4f} >= limit ${:.4f}", static_cast<double>(used) / 1'000'000.0,
                         *limits.max_cost_usd);
    }
  }
  return std::nullopt;
}

// Checks the usage limits first, then claims an agent slot. A successful call has already counted
// the agent, so call it once for each agent about to start; nothing here gives a slot back.
std::optional<BudgetRefusal> admit_agent(BudgetState& budget) {
  if (auto reason = check_budget_limits(budget)) return BudgetExhaustedRefusal{std::move(*reason)};
  auto& started = budget.agents_started_;
  if (const auto max = budget.limits().max_agents) {
    std::uint32_t seen = started.load(std::memory_order_acquire);
    while (seen < *max) {
      // A failed exchange refreshes seen and the loop tests the cap again, so the count cannot
      // pass it. With a cap of 1 and two callers, one moves 0 to 1 and the other then sees 1 and
      // is refused.
      if (started.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel)) return std::nullopt;
    }
    return AgentCapReached{*max, seen};
  }
  // Agents are counted even without a cap, so that agents_started stays meaningful.
  started.fetch_add(1, std::memory_order_acq_rel);
  return std::nullopt;
}

MultiError MultiError::agent_failed(std::string agent, std::string error) {
  MultiError e;
  e.kind = Kind::agent_failed;
  e.name = std::move(agent);
  e.detail = std::move(error);
  return e;
}

MultiError MultiError::budget_exhausted(std::string reason) {
  MultiError e;
  e.kind = Kind::budget_exhausted;
  e.detail = std::move(reason);
  return e;
}

// Each kind reads only its own members; used, for example, is a consultation count for one kind
// and a round count for another. The budget_exhausted prefix is put before whatever reason was
// stored, even one that already names the budget.
std::string MultiError::text() const {
  switch (kind) {
    case Kind::agent_failed: return fmt::format("agent {} failed: {}", base::utf8::quoted_excerpt(name), detail);
    case Kind::advisor_exhausted: return fmt::format("advisor exhausted: used {} of {} allowed consultations", used, allowed);
    case Kind::mailbox_send: return "mailbox send error: " + detail;
    case Kind::mailbox_recv_timeout: return fmt::format("mailbox recv timeout for agent {}",
                                                        base::utf8::quoted_excerpt(name));
    case Kind::unknown_specialist: return fmt::format("unknown specialist: {}", base::utf8::quoted_excerpt(name));
    case Kind::no_output: return "no agents produced output";
    case Kind::max_rounds_exceeded: return fmt::format("max rounds exceeded: {}", used);
    case Kind::budget_exhausted: return "coordination budget exhausted: " + detail;
    case Kind::gate_aborted: return "concurrency gate aborted the run: " + detail;
  }
  return {};
}

SharedInfra new_shared_infra() {
  SharedInfra infra;
  infra.state = kiv::state::new_state_store();
  infra.event_log = std::make_shared<kiv::engine::SharedEventLog>();
  infra.policies = std::make_shared<kiv::engine::PolicyList>();
  infra.budget = std::make_shared<BudgetState>();
  return infra;
}

// Works on a copy: the caller's own SharedInfra is not switched, though both go on sharing the
// same store, log, policies and budget.
SharedInfra enable_concurrency_context(SharedInfra infra) {
  infra.concurrency = ConcurrencyContext{};
  return infra;
}

// The new budget starts with fresh counters, while store, log and policies stay shared. Copies of
// the infra made earlier keep charging the old budget.
SharedInfra with_budget(SharedInfra infra, BudgetLimits limits) {
  infra.budget = std::make_shared<BudgetState>(limits);
  return infra;
}

std::shared_ptr<kiv::engine::Runtime> new_agent_runtime(const SharedInfra& infra) {
  return kiv::engine::new_runtime_with_shared(infra.state, infra.event_log, infra.policies);
}

// An output without token figures charges nothing. The budget pointer is dereferenced unchecked,
// so the infra must hold one.
void charge_usage(const SharedInfra& infra, const AgentOutput& output) {
  if (!output.tokens) return;
  BudgetState& budget = *infra.budget;
  add(budget.input_tokens_used_, output.tokens->input_tokens);
  add(budget.output_tokens_used_, output.tokens->output_tokens);
  add(budget.cost_micros_used_, to_micros(output.tokens->cost_usd));
}

// Charges the budget itself, so a caller must not also call charge_usage for the same output, or
// its tokens count twice. Both arguments are references and must outlive the awaited coroutine.
boost::asio::awaitable<void> record_agent_usage(const SharedInfra& infra, const AgentOutput& output) {
  if (!output.tokens) co_return;
  charge_usage(infra, output);
  UsageEvent data{output.name, std::nullopt};
  if (!output.tools_used.empty()) data.tools = join(output.tools_used, ",");
  const kiv::eventlog::Metering metering{output.duration_ms, output.tokens->input_tokens,
                                         output.tokens->output_tokens, output.tokens->cost_usd};
  const kiv::engine::EventEmitter events(infra.event_log);
  // Tries to emit without suspending, and awaits only if that attempt does not succeed.
  if (!events.try_emit_metered(kiv::eventlog::EventKind::inference_metered, data, metering)) {
    co_await events.emit_metered(kiv::eventlog::EventKind::inference_metered, data, metering);
  }
}

AgentOutput budget_skipped_output(std::string agent, const BudgetRefusal& refusal) {
  std::string message = budget_refusal_text(refusal);
  AgentOutput output;
  output.name = std::move(agent);
  output.outcome = kiv::ir::with_evidence(
      kiv::ir::give_up_outcome(message),
      kiv::ir::Evidence{kiv::ir::EvidenceKind::stop_reason, message,
                        kiv::json::Value::object({{"budget_skipped", true}})});
  // The message is moved only here, after the outcome and its evidence have used it.
  output.error = std::move(message);
  return output;
}

AgentOutput error_output(std::string agent, std::string error, double duration_ms) {
  AgentOutput output;
  output.name = std::move(agent);
  output.error = std::move(error);
  output.duration_ms = duration_ms;
  return output;
}

// Names at most three agents. Five outputs with the first failing on "boom" and the next two blank
// give "a: boom; b: empty answer; c: empty answer; and 2 more". An output without an error is
// reported as an empty answer, so pass only outputs that did not count.
std::string no_answer_error(std::string_view role, const std::vector<AgentOutput>& outputs) {
  constexpr std::size_t kNamed = 3;
  std::string out = fmt::format("no {} produced an answer: ", role);
  if (outputs.empty()) return out + "none ran";
  for (std::size_t i = 0; i < outputs.size() && i < kNamed; ++i) {
    if (i > 0) out += "; ";
    const AgentOutput& output = outputs[i];
    out += kiv::base::utf8::excerpt(output.name);
    out += ": ";
    if (output.error) {
      out += kiv::base::utf8::cut_at_char_boundary(*output.error, kLineQuote);
    } else {
      out += "empty answer";
    }
  }
  if (outputs.size() > kNamed) out += fmt::format("; and {} more", outputs.size() - kNamed);
  return out;
}

}  // namespace kiv::multi
