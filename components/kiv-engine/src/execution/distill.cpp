/*
 * Turns the results of a finished plan into trace events and lets the memory engine learn skills
 * from them. `distill_after_execution` builds the trace, locks the engine and runs `distil`, which
 * prompts once for successes and once for failures, ingests what was parsed and then evolves the
 * domains that need it. The engine's lock is held throughout, and errors end in a warning instead
 * of reaching the caller, except cancellation.
 */
#include "kiv/engine/execution/distill.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "kiv/engine/execution/emitter.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/engine/attachments.hpp"
#include "kiv/engine/services.hpp"

namespace kiv::engine {
namespace {

using eventlog::EventData;
using eventlog::EventKind;
using json::Value;

constexpr std::string_view kDistillTarget = "kiv_engine::executor";

// These strings are matched literally by `split_events_by_outcome` and `select_failure_events`, so
// a changed name must change there too. Skipped and unknown events match neither side.
const char* trace_kind(ir::ActionStatus status) {
  switch (status) {
    case ir::ActionStatus::rejected:
      return "action_rejected";
    case ir::ActionStatus::succeeded:
      return "action_succeeded";
    case ir::ActionStatus::failed:
      return "action_failed";
    case ir::ActionStatus::skipped:
      return "action_skipped";
    default:
      return "unknown";
  }
}

// One generate; the skills parsed from its reply are added to `distilled`.
boost::asio::awaitable<void> distil_half(SkillLearning& learner, std::string prompt,
                                         std::vector<DistilledSkill>& distilled) {
  DistillationRequest request;
  request.prompt = std::move(prompt);
  request.model = learner.distillation_model();
  Outcome<std::string> reply = co_await learner.generate(request);
  // A failed reply adds nothing and raises nothing, so the skills of the other half still go
  // through.
  if (!reply.ok()) co_return;
  for (auto& skill : learner.parse_distilled_skills(reply.value())) {
    distilled.push_back(std::move(skill));
  }
}

boost::asio::awaitable<void> distil(const EventEmitter& emitter, SkillLearning& learner,
                                    const std::vector<SkillTraceEvent>& events,
                                    const std::optional<RuntimeScope>& scope) {
  // Without an inference engine the evolution step is left out as well, not only the prompts.
  if (!learner.has_inference_engine()) co_return;

  const SplitTraceEvents split = split_events_by_outcome(events);
  std::vector<DistilledSkill> distilled;
  if (!split.successes.empty()) {
    std::string prompt = learner.format_succeeded_events(split.successes);
    co_await distil_half(learner, std::move(prompt), distilled);
  }
  if (!split.failures.empty()) {
    std::string prompt = learner.format_failed_events(split.failures);
    co_await distil_half(learner, std::move(prompt), distilled);
  }
  // With no skill parsed, no event is emitted and no domain is examined for evolution.
  if (distilled.empty()) co_return;

  events::SkillDistilled distilled_payload;
  // Names and count are taken before `distilled` is moved into the ingestion. The count is of
  // parsed skills: if three were parsed and two ingested, the event carries `skills_count` 3 and
  // `provisional_ingested` 2.
  for (const auto& skill : distilled) distilled_payload.skill_names.push_back(skill.name);
  distilled_payload.skills_count = distilled.size();
  std::optional<std::string> tenant = scope ? scope->tenant_id : std::nullopt;
  const std::size_t ingested =
      co_await learner.ingest_distilled_skill_batch(std::move(distilled), std::move(tenant));
  distilled_payload.provisional_ingested = ingested;
  co_await emitter.emit(EventKind::skill_distilled, distilled_payload);

  // Asked after the ingestion, so the answer reflects the engine's state with the new batch in it.
  const std::vector<std::string> domains =
      co_await learner.find_domains_needing_evolution(learner.evolution_threshold());
  for (const std::string& domain : domains) {
    // Each domain gets the same failures of this run, not a selection by domain; a run without
    // failures evolves nothing.
    const std::vector<SkillTraceEvent> failures = select_failure_events(events);
    if (failures.empty()) continue;
    const std::vector<DistilledSkill> evolved =
        co_await learner.evolve_domain_skills(failures, domain);
    if (evolved.empty()) continue;
    const events::EvolutionTriggered evolved_payload{domain, evolved.size()};
    co_await emitter.emit(EventKind::evolution_triggered, evolved_payload);
  }
}

}  // namespace

// Yields one event per result, in the order of the results. The first action with a matching id
// supplies the tool; without a match the event keeps no tool.
std::vector<SkillTraceEvent> build_trace_events(const std::vector<ir::ActionResult>& results,
                                                const ir::ActionProposal& plan) {
  std::vector<SkillTraceEvent> events;
  events.reserve(results.size());
  for (const ir::ActionResult& result : results) {
    SkillTraceEvent event;
    event.kind = trace_kind(result.status);
    event.action_id = result.action_id;
    for (const ir::Action& action : plan.actions) {
      if (action.id == result.action_id) {
        event.tool = action.tool;
        break;
      }
    }
    // {"error", "output"}, each when present, so the failure prompt can show the error beside
    // whatever the action produced.
    json::Object data;
    // Example: a failed action with error "timeout" and no output gives {"error": "timeout"}; a
    // result with neither gives an empty object.
    if (result.error) data.emplace("error", Value(*result.error));
    if (result.output) data.emplace("output", *result.output);
    event.data = Value(std::move(data));
    events.push_back(std::move(event));
  }
  return events;
}

// Example: one succeeded, one rejected and one skipped event give one success and one failure; the
// skipped one is dropped.
SplitTraceEvents split_events_by_outcome(const std::vector<SkillTraceEvent>& events) {
  SplitTraceEvents split;
  for (const auto& event : events) {
    if (event.kind == "action_succeeded") {
      split.successes.push_back(event);
    } else if (event.kind == "action_failed" || event.kind == "action_rejected" ||
               event.kind == "policy_violation") {
      split.failures.push_back(event);
    }
  }
  return split;
}

// Narrower than the failure half of the split: "policy_violation" events are not taken, so
// evolution sees only actions that were rejected or failed.
std::vector<SkillTraceEvent> select_failure_events(const std::vector<SkillTraceEvent>& events) {
  std::vector<SkillTraceEvent> failures;
  for (const auto& event : events) {
    if (event.kind == "action_rejected" || event.kind == "action_failed") failures.push_back(event);
  }
  return failures;
}

boost::asio::awaitable<void> distill_after_execution(Attachments& attachments, const EventEmitter& emitter,
                                                     const ir::ActionProposal& plan,
                                                     const std::vector<ir::ActionResult>& results,
                                                     const std::optional<RuntimeScope>& scope) {
  if (!attachments.memory_engine) co_return;
  // Built before the lock is taken, so the engine is not held up by this copying.
  const std::vector<SkillTraceEvent> events = build_trace_events(results, plan);

  // The guard must live until the end, because `learner` points into the locked engine. Other
  // users of this lock therefore wait through the model calls too.
  auto engine = co_await attachments.memory_engine->lock();
  // An engine that does not implement `SkillLearning` is a normal case and ends the work silently.
  auto* learner = dynamic_cast<SkillLearning*>(engine->get());
  if (learner == nullptr) co_return;

  std::string failure;
  try {
    co_await distil(emitter, *learner, events, scope);
    co_return;
  } catch (const boost::system::system_error& e) {
    // Cancellation has to reach the caller instead of being logged as a failure. This handler
    // stands first because `system_error` derives from `std::exception`.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Events emitted and skills ingested before the error stay; only the remaining steps are lost.
  base::diag::warn(kDistillTarget, "skill distillation failed",
                   {{"proposal_id", plan.id}, {"error", failure}});
}

}  // namespace kiv::engine
