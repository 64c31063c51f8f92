// Codecs of the workflow records, the choice of the next stage and the stage output summary.
#include "kiv/workflow/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "kiv/json/record.hpp"

namespace kiv::workflow {

// Only config carries a default. An empty config is workable because the readers of its settings
// fall back when a key is absent.
KIV_JSON_DEFINE(PatternStep, "PatternStep",
                field("pattern", &PatternStep::pattern),
                field("task", &PatternStep::task),
                field("agents", &PatternStep::agents),
                field("config", &PatternStep::config).or_default());

KIV_JSON_DEFINE(ProposalStep, "ProposalStep", field("proposal", &ProposalStep::proposal));

KIV_JSON_DEFINE(SubWorkflowStep, "SubWorkflowStep", field("workflow", &SubWorkflowStep::workflow));

// Of the defaults here only field_type has a value of its own, "text"; the others use the empty
// value of their type.
KIV_JSON_DEFINE(ApprovalField, "ApprovalField",
                field("name", &ApprovalField::name),
                field("label", &ApprovalField::label).or_default(),
                field("field_type", &ApprovalField::field_type).default_value(std::string("text")),
                field("options", &ApprovalField::options).or_default().skip_if_empty(),
                field("required", &ApprovalField::required).or_default());

KIV_JSON_DEFINE(ApprovalStep, "ApprovalStep",
                field("prompt", &ApprovalStep::prompt),
                field("fields", &ApprovalStep::fields).or_default(),
                field("output_key", &ApprovalStep::output_key));

// max_iterations has no default although until has one, so a document must set the bound of the
// loop itself. This differs from Workflow, whose max_iterations falls back to a constant.
KIV_JSON_DEFINE(LoopUntilStep, "LoopUntilStep",
                field("body", &LoopUntilStep::body),
                field("until", &LoopUntilStep::until).or_default(),
                field("max_iterations", &LoopUntilStep::max_iterations));

KIV_JSON_DEFINE(ForEachStep, "ForEachStep",
                field("items_from", &ForEachStep::items_from),
                field("body", &ForEachStep::body),
                field("max_concurrent", &ForEachStep::max_concurrent).or_default());

// The optional hash_fields and ttl_secs match the two special cases of the dedup store: without
// fields the whole item is hashed, and without a ttl entries do not expire.
KIV_JSON_DEFINE(DedupStep, "DedupStep",
                field("items_from", &DedupStep::items_from),
                field("into", &DedupStep::into),
                field("store", &DedupStep::store),
                field("hash_fields", &DedupStep::hash_fields).or_default().skip_if_empty(),
                field("ttl_secs", &DedupStep::ttl_secs).or_default().skip_if_none());

KIV_JSON_DEFINE(DeliverStep, "DeliverStep",
                field("sinks", &DeliverStep::sinks),
                field("payload_key", &DeliverStep::payload_key).or_default().skip_if_none());

// The "type" member tells which step follows. The tags stand in the same order and spelling as the
// names in step_type_name, so a new step kind has to be added in both places.
KIV_JSON_DEFINE_TAGGED(StageStep, "StageStep", "type",
                       variant<PatternStep>("pattern", "Pattern"),
                       variant<ProposalStep>("proposal", "Proposal"),
                       variant<SubWorkflowStep>("sub_workflow", "SubWorkflow"),
                       variant<ApprovalStep>("approval", "Approval"),
                       variant<LoopUntilStep>("loop_until", "LoopUntil"),
                       variant<ForEachStep>("for_each", "ForEach"),
                       variant<DedupStep>("dedup", "Dedup"),
                       variant<DeliverStep>("deliver", "Deliver"));

KIV_JSON_DEFINE(StageRefCompensation, "StageRefCompensation",
                field("stage_id", &StageRefCompensation::stage_id));

// A compensation is either a proposal of its own or a reference to a stage by id. ProposalStep is
// the same record that serves as a stage step, so a change to its fields affects both uses.
KIV_JSON_DEFINE_TAGGED(CompensationHandler, "CompensationHandler", "type",
                       variant<ProposalStep>("proposal", "Proposal"),
                       variant<StageRefCompensation>("stage_ref", "StageRef"));

KIV_JSON_DEFINE(Stage, "Stage",
                field("id", &Stage::id),
                field("name", &Stage::name),
                field("step", &Stage::step),
                field("compensation", &Stage::compensation).or_default().skip_if_none(),
                field("timeout_ms", &Stage::timeout_ms).or_default().skip_if_none(),
                field("metadata", &Stage::metadata).or_default());

// An edge without conditions can always be taken, because conditions_hold is true for an empty
// list.
KIV_JSON_DEFINE(Edge, "Edge",
                field("from", &Edge::from),
                field("to", &Edge::to),
                field("conditions", &Edge::conditions).or_default(),
                field("label", &Edge::label).or_default());

// The position of an entry in edges has meaning: next_stage takes the first edge that fits, so
// anything that rewrites a workflow must keep their order.
KIV_JSON_DEFINE(Workflow, "Workflow",
                field("id", &Workflow::id),
                field("name", &Workflow::name),
                field("start", &Workflow::start),
                field("goal", &Workflow::goal).or_default().skip_if_none(),
                field("stages", &Workflow::stages),
                field("edges", &Workflow::edges),
                field("max_iterations", &Workflow::max_iterations).default_value(kDefaultMaxIterations),
                field("metadata", &Workflow::metadata).or_default());

KIV_JSON_DEFINE_ENUM(StageStatus, "StageStatus",
                     {StageStatus::succeeded, "succeeded"}, {StageStatus::failed, "failed"},
                     {StageStatus::skipped, "skipped"}, {StageStatus::compensated, "compensated"});

// Success is carried by ok, which is what the delivery summary counts; result and error are both
// optional and do not decide it.
KIV_JSON_DEFINE(DeliverSinkResult, "DeliverSinkResult",
                field("sink_id", &DeliverSinkResult::sink_id),
                field("ok", &DeliverSinkResult::ok),
                field("result", &DeliverSinkResult::result).or_default().skip_if_none(),
                field("error", &DeliverSinkResult::error).or_default().skip_if_none());

namespace output {
// Written out, not defaulted: clang 14 crashes instantiating a defaulted comparison of a record
// whose vector of outputs holds that record again.
namespace {
bool same_outputs(const std::vector<StageOutput>& a, const std::vector<StageOutput>& b) {
  // The form of std::equal with both ends returns false for different lengths instead of reading
  // past the shorter list. Comparing the base variants leads back into the operators below when an
  // output holds a loop or a for-each, so nested outputs are compared at every depth.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const StageOutput& x, const StageOutput& y) { return x.base() == y.base(); });
}
}  // namespace
// The cheap members come first, so the nested outputs are walked only when the counts and the flag
// agree.
bool Loop::operator==(const Loop& other) const {
  return iterations == other.iterations && satisfied == other.satisfied &&
         same_outputs(iterations_output, other.iterations_output);
}
bool ForEach::operator==(const ForEach& other) const {
  return items == other.items && same_outputs(outputs, other.outputs);
}

KIV_JSON_DEFINE(Pattern, "Pattern",
                field("outputs", &Pattern::outputs),
                field("final_answer", &Pattern::final_answer));
KIV_JSON_DEFINE(Proposal, "Proposal", field("result", &Proposal::result));
KIV_JSON_DEFINE(SubWorkflow, "SubWorkflow", field("result", &SubWorkflow::result));
KIV_JSON_DEFINE(Approval, "Approval", field("response", &Approval::response));
// run_review fills this record. The inconclusive flag is kept apart from passed, so a reader must
// look at it first, as the summary does; it is also the only field here with a default.
KIV_JSON_DEFINE(Review, "Review",
                field("passed", &Review::passed),
                field("blocker_count", &Review::blocker_count),
                field("findings", &Review::findings),
                field("reviewer", &Review::reviewer),
                field("inconclusive", &Review::inconclusive).or_default());
KIV_JSON_DEFINE(Loop, "Loop",
                field("iterations", &Loop::iterations),
                field("satisfied", &Loop::satisfied),
                field("iterations_output", &Loop::iterations_output));
KIV_JSON_DEFINE(ForEach, "ForEach",
                field("items", &ForEach::items),
                field("outputs", &ForEach::outputs));
KIV_JSON_DEFINE(Dedup, "Dedup",
                field("total", &Dedup::total),
                field("unseen", &Dedup::unseen));
KIV_JSON_DEFINE(Deliver, "Deliver", field("results", &Deliver::results));
KIV_JSON_DEFINE(Empty, "Empty");
}  // namespace output

// The outputs have tags of their own and do not match the step kinds one to one: an adversarial
// review is a pattern step, yet its output is tagged "review", and "empty" belongs to no step
// kind.
KIV_JSON_DEFINE_TAGGED(StageOutput, "StageOutput", "type",
                       variant<output::Pattern>("pattern", "Pattern"),
                       variant<output::Proposal>("proposal", "Proposal"),
                       variant<output::SubWorkflow>("sub_workflow", "SubWorkflow"),
                       variant<output::Approval>("approval", "Approval"),
                       variant<output::Review>("review", "Review"),
                       variant<output::Loop>("loop", "Loop"),
                       variant<output::ForEach>("for_each", "ForEach"),
                       variant<output::Dedup>("dedup", "Dedup"),
                       variant<output::Deliver>("deliver", "Deliver"),
                       variant<output::Empty>("empty", "Empty"));

KIV_JSON_DEFINE(StageResult, "StageResult",
                field("stage_id", &StageResult::stage_id),
                field("stage_name", &StageResult::stage_name),
                field("status", &StageResult::status),
                field("output", &StageResult::output),
                field("duration_ms", &StageResult::duration_ms),
                field("error", &StageResult::error).or_default().skip_if_none());

KIV_JSON_DEFINE(CompensationResult, "CompensationResult",
                field("for_stage_id", &CompensationResult::for_stage_id),
                field("status", &CompensationResult::status),
                field("duration_ms", &CompensationResult::duration_ms),
                field("error", &CompensationResult::error).or_default().skip_if_none());

// These names are separate from those of StageStatus, although "failed" and "compensated" occur in
// both. Only the workflow can be paused or partially compensated.
KIV_JSON_DEFINE_ENUM(WorkflowStatus, "WorkflowStatus",
                     {WorkflowStatus::completed, "completed"}, {WorkflowStatus::failed, "failed"},
                     {WorkflowStatus::compensated, "compensated"},
                     {WorkflowStatus::partially_compensated, "partially_compensated"},
                     {WorkflowStatus::paused, "paused"});

// This is the content of a checkpoint file, which load_checkpoint decodes with this codec. The
// member names are therefore a storage format: after a rename, files already on disk no longer
// match. prior_duration_ms is the only field with a default, so another new field needs one too if
// older checkpoints are to stay readable.
KIV_JSON_DEFINE(PausedWorkflow, "PausedWorkflow",
                field("run_id", &PausedWorkflow::run_id),
                field("workflow", &PausedWorkflow::workflow),
                field("paused_stage_id", &PausedWorkflow::paused_stage_id),
                field("prompt", &PausedWorkflow::prompt),
                field("fields", &PausedWorkflow::fields),
                field("output_key", &PausedWorkflow::output_key),
                field("wf_state", &PausedWorkflow::wf_state),
                field("stage_results", &PausedWorkflow::stage_results),
                field("completed_stage_ids", &PausedWorkflow::completed_stage_ids),
                field("iterations", &PausedWorkflow::iterations),
                field("prior_duration_ms", &PausedWorkflow::prior_duration_ms).or_default(),
                field("created_at", &PausedWorkflow::created_at));

KIV_JSON_DEFINE(WorkflowResult, "WorkflowResult",
                field("workflow_id", &WorkflowResult::workflow_id),
                field("workflow_name", &WorkflowResult::workflow_name),
                field("status", &WorkflowResult::status),
                field("stages", &WorkflowResult::stages),
                field("compensations", &WorkflowResult::compensations),
                field("duration_ms", &WorkflowResult::duration_ms),
                field("timestamp", &WorkflowResult::timestamp),
                field("final_state", &WorkflowResult::final_state).or_default(),
                field("paused", &WorkflowResult::paused).or_default().skip_if_none());

// Holds four members of PausedWorkflow under the same names. list_summaries fills it by position,
// so the order of the struct's members matters there.
KIV_JSON_DEFINE(PausedRunSummary, "PausedRunSummary",
                field("run_id", &PausedRunSummary::run_id),
                field("paused_stage_id", &PausedRunSummary::paused_stage_id),
                field("prompt", &PausedRunSummary::prompt),
                field("created_at", &PausedRunSummary::created_at));

// Decodes only. Whether start and the edges name existing stages is not tested here, and decoding
// errors leave as exceptions.
Workflow read_workflow_document(std::string_view text) { return kiv::json::read<Workflow>(text); }

// ---- conditions --------------------------------------------------------------------------------

namespace {

// S <op> V for the ordering operators: two numbers as f64, two strings byte by byte.
bool ordered(const kiv::json::Value& s, const kiv::json::Value& v, std::string_view op) {
  int cmp = 0;
  if (s.is_number() && v.is_number()) {
    // Comparing as doubles lets integers and fractions mix, so 2 is less than 2.5. Above 2^53
    // neighbouring integers can fall together: 9007199254740993 is not "gt" 9007199254740992, but
    // it is "gte".
    const double a = s.as_f64();
    const double b = v.as_f64();
    if (op == "gt") return a > b;
    if (op == "gte") return a >= b;
    if (op == "lt") return a < b;
    // The last return stands for "lte", which holds only because condition_holds lets no operator
    // but the four through.
    return a <= b;
  }
  if (s.is_string() && v.is_string()) {
    // Strings are not read as numbers: "10" sorts before "9", because the character 1 comes before
    // 9.
    cmp = s.as_string().compare(v.as_string());
    if (op == "gt") return cmp > 0;
    if (op == "gte") return cmp >= 0;
    if (op == "lt") return cmp < 0;
    return cmp <= 0;
  }
  // A number against a string, or any other type, satisfies none of the four operators. "gt" and
  // "lte" can thus both be false for the same pair.
  return false;
}

bool condition_holds(const ir::Precondition& c, const WorkflowState& state) {
  const auto found = state.find(c.key);
  const bool present = found != state.end();
  // The two operators about presence come before the lookup result is used, since "not_exists" is
  // the only one that may hold for a missing key. A key holding null counts as present.
  if (c.op == "not_exists") return !present;
  if (c.op == "exists") return present;
  // A missing key fails every other operator, "neq" included: status neq "done" is false as long
  // as status has not been set.
  if (!present) return false;
  const kiv::json::Value& s = found->second;
  const kiv::json::Value& v = c.value;
  if (c.op == "eq") return s == v;
  if (c.op == "neq") return s != v;
  if (c.op == "gt" || c.op == "gte" || c.op == "lt" || c.op == "lte") return ordered(s, v, c.op);
  if (c.op == "contains") {
    // Looks for a substring only. An array that holds the value does not match, and neither does a
    // number.
    return s.is_string() && v.is_string() && s.as_string().find(v.as_string()) != std::string::npos;
  }
  // An unknown operator makes the condition false, so a misspelt one closes its edge without an
  // error.
  return false;
}

}  // namespace

// All conditions must hold, and an empty list holds. There is no "or"; alternatives are written as
// several edges between the same stages.
bool conditions_hold(const std::vector<ir::Precondition>& conditions, const WorkflowState& state) {
  for (const ir::Precondition& c : conditions)
    if (!condition_holds(c, state)) return false;
  return true;
}

// The first fitting edge in document order wins. Take A to B if score gt 5, followed by A to C
// without conditions: a score of 7 leads to B and 3 leads to C. With the two swapped, C would
// always be taken. nullopt means that no edge leaves the finished stage in this state. The
// returned id is not looked up here; find_stage does that.
std::optional<std::string> next_stage(const Workflow& workflow, std::string_view finished,
                                      const WorkflowState& state) {
  for (const Edge& edge : workflow.edges)
    if (edge.from == finished && conditions_hold(edge.conditions, state)) return edge.to;
  return std::nullopt;
}

// The pointer refers into workflow.stages, so it lasts only while the workflow lives and its stage
// list is unchanged. An unknown id gives null, and of two stages with the same id the first is
// found.
const Stage* find_stage(const Workflow& workflow, std::string_view id) {
  for (const Stage& stage : workflow.stages)
    if (stage.id == id) return &stage;
  return nullptr;
}

// ---- summaries ---------------------------------------------------------------------------------

namespace {

// Visitor with one overload per output kind, used by summarize_stage_output. A new alternative of
// StageOutput needs an overload here before std::visit compiles.
struct Summary {
  std::string operator()(const output::Pattern& o) const { return o.final_answer; }
  std::string operator()(const output::Proposal& o) const {
    // Only the last result is summarised. The empty test has to come first, because back() on an
    // empty list is undefined; a last result without output gives an empty summary.
    if (o.result.results.empty() || !o.result.results.back().output) return {};
    return kiv::json::to_string(*o.result.results.back().output);
  }
  std::string operator()(const output::SubWorkflow& o) const {
    return fmt::format("sub-workflow {} {}", o.result->workflow_name,
                       o.result->status == WorkflowStatus::completed ? "completed" : "failed");
  }
  std::string operator()(const output::Approval& o) const { return kiv::json::to_string(o.response); }
  std::string operator()(const output::Review& o) const {
    // The order matters: an inconclusive review must not be reported by its passed flag.
    if (o.inconclusive) return "review inconclusive (not verified)";
    if (o.passed) return "review passed";
    return fmt::format("review failed ({} blocker(s))", o.blocker_count);
  }
  std::string operator()(const output::Loop& o) const {
    // Three rounds without success give "loop ran 3 iteration(s), until not satisfied".
    return fmt::format("loop ran {} iteration(s), until {}satisfied", o.iterations, o.satisfied ? "" : "not ");
  }
  std::string operator()(const output::ForEach& o) const {
    // Counts the items, not the outputs.
    return fmt::format("foreach over {} item(s)", o.items.size());
  }
  std::string operator()(const output::Dedup& o) const { return fmt::format("dedup: {}/{} new", o.unseen, o.total); }
  std::string operator()(const output::Deliver& o) const {
    std::size_t ok = 0;
    // Counts the sinks that took the delivery, so two successes out of three give "delivered to
    // 2/3 sink(s)". With no sinks the text is "delivered to 0/0 sink(s)".
    for (const DeliverSinkResult& r : o.results) ok += r.ok ? 1 : 0;
    return fmt::format("delivered to {}/{} sink(s)", ok, o.results.size());
  }
  std::string operator()(const output::Empty&) const { return {}; }
};

}  // namespace

std::string summarize_stage_output(const StageOutput& output) { return std::visit(Summary{}, output.base()); }

std::string_view step_type_name(const StageStep& step) {
  // Indexed by the position of the active alternative, so the eight names must follow the order of
  // StageStep's alternatives. A swapped pair would give wrong names without any error, and a ninth
  // alternative without a name would read past the end. The returned view stays valid, since the
  // names are static.
  static constexpr std::string_view kNames[] = {"pattern",  "proposal", "sub_workflow", "approval",
                                                "loop_until", "for_each", "dedup",        "deliver"};
  return kNames[step.index()];
}

}  // namespace kiv::workflow
