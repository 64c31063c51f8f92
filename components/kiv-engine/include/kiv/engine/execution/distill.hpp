// Skill distillation after an execution pass: when a runtime has learning switched on and a
// memory engine attached, the pass's results become trace events, a model distils reusable skills
// from the successful and from the failed ones, the skills are ingested as provisional skills,
// and skill domains whose failures call for it are evolved.
//
// The memory engine takes part by also implementing `SkillLearning` (besides `MemoryEngine`,
// kiv/engine/services.hpp); a memory engine that does not is left alone. Its operations are used
// only under the memory engine's async mutex (`SharedMemoryEngine`), one at a time.
//
// `distill_after_execution`, in order, holding the memory engine's lock throughout:
//   1. no inference engine: nothing;
//   2. successes (action_succeeded events): one generate with `format_succeeded_events`, the
//      distillation model when one is set, temperature 0.3, top_p 0.9, max_tokens 1024; a reply
//      adds `parse_distilled_skills` of it to the distilled list, an inference error adds nothing;
//   3. failures (action_failed, action_rejected, policy_violation): the same with
//      `format_failed_events`;
//   4. no skill distilled: nothing more (no ingestion, no event, no evolution);
//   5. ingestion under the scope's tenant, then "skill_distilled" {"skills_count",
//      "provisional_ingested", "skill_names"};
//   6. each domain of `find_domains_needing_evolution` (evolution threshold), in order: when the
//      run has rejected or failed events, `evolve_domain_skills` with them, and "evolution_
//      triggered" {"domain", "new_skills"} when that produced at least one skill.
// Events have no action id and carry the plan's id. The event-log lock is taken only around each
// append, never across a model call or an evolution, so other users of a shared log are not held
// up (lock order: memory engine, then event log).
//
// It never fails: an exception escaping the learner (a fault of the learner) is logged as a
// warning (target "kiv_engine::executor") and ends the step. Cancellation propagates.
// Lifetime: arguments are borrowed until the awaitable completes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/engine/scope.hpp"
#include "kiv/engine/tool_executor.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/ir/result.hpp"
#include "kiv/json/value.hpp"

namespace kiv::engine {

struct Attachments;  // kiv/engine/attachments.hpp
class EventEmitter;  // kiv/engine/execution/emitter.hpp

// One action of a run as the learner sees it.
struct SkillTraceEvent {
  // "action_rejected", "action_succeeded", "action_failed", "action_skipped" or "unknown".
  std::string kind;
  std::optional<std::string> action_id;
  // The tool of the plan's first action with that id.
  std::optional<std::string> tool;
  // {"error": the result's error text, "output": its output}, each member when present ({}
  // when the result has neither).
  json::Value data;

  bool operator==(const SkillTraceEvent&) const = default;
};

// A skill the learner distilled; `data` is the learner's own record of it.
struct DistilledSkill {
  std::string name;
  json::Value data;

  bool operator==(const DistilledSkill&) const = default;
};

// The generation request of one distillation.
struct DistillationRequest {
  std::string prompt;
  std::optional<std::string> model;
  double temperature = 0.3;
  double top_p = 0.9;
  std::uint32_t max_tokens = 1024;

  bool operator==(const DistillationRequest&) const = default;
};

class SkillLearning {
 public:
  virtual ~SkillLearning() = default;

  virtual bool has_inference_engine() const = 0;
  virtual std::optional<std::string> distillation_model() const = 0;
  virtual double evolution_threshold() const = 0;

  // The model's reply text, or the inference error's text.
  virtual boost::asio::awaitable<Outcome<std::string>> generate(
      const DistillationRequest& request) = 0;

  virtual std::string format_succeeded_events(const std::vector<SkillTraceEvent>& events) const = 0;
  virtual std::string format_failed_events(const std::vector<SkillTraceEvent>& events) const = 0;
  // The skills a reply describes; empty when nothing parses.
  virtual std::vector<DistilledSkill> parse_distilled_skills(std::string_view reply) const = 0;

  // Ingests the skills as provisional skills; yields how many were ingested.
  virtual boost::asio::awaitable<std::size_t> ingest_distilled_skill_batch(
      std::vector<DistilledSkill> skills, std::optional<std::string> tenant_id) = 0;
  virtual boost::asio::awaitable<std::vector<std::string>> find_domains_needing_evolution(
      double threshold) = 0;
  // The new skills evolved for `domain` from `failures`, possibly none.
  virtual boost::asio::awaitable<std::vector<DistilledSkill>> evolve_domain_skills(
      const std::vector<SkillTraceEvent>& failures, std::string_view domain) = 0;
};

// One trace event per result, in result order.
std::vector<SkillTraceEvent> build_trace_events(const std::vector<ir::ActionResult>& results,
                                                const ir::ActionProposal& plan);

struct SplitTraceEvents {
  std::vector<SkillTraceEvent> successes;
  std::vector<SkillTraceEvent> failures;
};

// Successes: action_succeeded; failures: action_failed, action_rejected, policy_violation; each
// in input order.
SplitTraceEvents split_events_by_outcome(const std::vector<SkillTraceEvent>& events);

// The action_rejected and action_failed events, in order.
std::vector<SkillTraceEvent> select_failure_events(const std::vector<SkillTraceEvent>& events);

// The memory engine is the one in `attachments`; the events go to `emitter` (the proposal's).
boost::asio::awaitable<void> distill_after_execution(Attachments& attachments, const EventEmitter& emitter,
                                                     const ir::ActionProposal& plan,
                                                     const std::vector<ir::ActionResult>& results,
                                                     const std::optional<RuntimeScope>& scope);

}  // namespace kiv::engine
