// Workflow validation: each message in check order, the cycle warning alone still valid, nested
// workflows, proposals, loops, the nesting limit; the advisory state-key texts; the debug form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/workflow/run.hpp"
#include "kiv/workflow/validate.hpp"

namespace kiv::workflow {
namespace validate_test {

using testing::kPatternStep;

// A stage with a pattern step, or with the given step text.
std::string stage(const std::string& id, const std::string& step = kPatternStep, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + id + R"(","step":)" + step + extra + "}";
}
std::string edge(const std::string& from, const std::string& to, const std::string& conditions = "[]") {
  return R"({"from":")" + from + R"(","to":")" + to + R"(","conditions":)" + conditions + "}";
}
std::string workflow(const std::string& start, const std::vector<std::string>& stages,
                     const std::vector<std::string>& edges = {}) {
  std::string out = R"({"id":"w","name":"W","start":")" + start + R"(","stages":[)";
  for (std::size_t i = 0; i < stages.size(); ++i) out += (i ? "," : "") + stages[i];
  out += R"(],"edges":[)";
  for (std::size_t i = 0; i < edges.size(); ++i) out += (i ? "," : "") + edges[i];
  return out + "]}";
}

std::string err(const std::string& message, const std::string& stage = "") {
  return issue_debug_text({"error", message, stage.empty() ? std::nullopt : std::optional<std::string>(stage)});
}
std::string warn(const std::string& message, const std::string& stage = "") {
  return issue_debug_text({"warning", message, stage.empty() ? std::nullopt : std::optional<std::string>(stage)});
}

const std::string kNoToolAction = R"({"id":"x","type":"tool_call"})";
std::string proposal(const std::string& id, const std::string& actions) {
  return R"({"id":")" + id + R"(","actions":[)" + actions + "]}";
}
std::string proposal_step(const std::string& actions) {
  return R"({"type":"proposal","proposal":)" + proposal("p", actions) + "}";
}
std::string approval(const std::string& key) {
  return R"({"type":"approval","prompt":"ok?","output_key":")" + key + R"("})";
}
std::string loop(const std::string& body, int max) {
  return R"({"type":"loop_until","body":)" + body + R"(,"max_iterations":)" + std::to_string(max) + "}";
}
std::string for_each(const std::string& body, const std::string& from = "items") {
  return R"({"type":"for_each","items_from":")" + from + R"(","body":)" + body + "}";
}
std::string deliver(const std::string& sinks) { return R"({"type":"deliver","sinks":[)" + sinks + "]}"; }
std::string sub(const std::string& nested) { return R"({"type":"sub_workflow","workflow":)" + nested + "}"; }

struct Case {
  std::string name;
  std::string workflow;
  std::vector<std::string> issues;
  std::vector<std::string> reachable;
  std::vector<std::string> unreachable;
  bool valid;
  bool has_cycles;
};

TEST(WorkflowValidation, IssuesInCheckOrder) {
  const std::string dedup_blank = R"({"type":"dedup","items_from":"a","into":" ","store":"","ttl_secs":0})";
  const std::vector<Case> cases = {
      {"no stages", workflow("s", {}), {err("start stage 's' does not exist")}, {}, {}, false, false},
      {"start missing",
       workflow("s", {stage("c"), stage("a"), stage("b")}),
       {err("start stage 's' does not exist"), warn("stage 'a' is unreachable from start", "a"),
        warn("stage 'b' is unreachable from start", "b"), warn("stage 'c' is unreachable from start", "c")},
       {},
       {"a", "b", "c"},
       false,
       false},
      {"duplicate id",
       workflow("a", {stage("a"), stage("a"), stage("a")}),
       {err("duplicate stage id 'a'", "a"), err("duplicate stage id 'a'", "a")},
       {"a"},
       {},
       false,
       false},
      {"edges to and from unknown stages",
       workflow("a", {stage("a")}, {edge("a", "ghost"), edge("x", "y")}),
       {err("edge to 'ghost' references unknown stage"), err("edge from 'x' references unknown stage"),
        err("edge to 'y' references unknown stage")},
       {"a", "ghost"},
       {},
       false,
       false},
      {"reachable cycle alone stays valid",
       workflow("a", {stage("a"), stage("b")}, {edge("a", "b"), edge("b", "a")}),
       {warn("workflow contains cycles (ensure max_iterations is set)")},
       {"a", "b"},
       {},
       true,
       true},
      {"self loop", workflow("a", {stage("a")}, {edge("a", "a")}),
       {warn("workflow contains cycles (ensure max_iterations is set)")}, {"a"}, {}, true, true},
      {"unreachable cycle is not found",
       workflow("c", {stage("a"), stage("b"), stage("c")}, {edge("a", "b"), edge("b", "a")}),
       {warn("stage 'a' is unreachable from start", "a"), warn("stage 'b' is unreachable from start", "b")},
       {"c"},
       {"a", "b"},
       true,
       false},
      {"compensations",
       workflow("a", {stage("a", kPatternStep, R"(,"compensation":{"type":"stage_ref","stage_id":"nope"})"),
                      stage("b", kPatternStep, R"(,"compensation":{"type":"stage_ref","stage_id":"g"})"),
                      stage("g", approval("k"))},
                {edge("a", "b"), edge("b", "g")}),
       {err("compensation for stage 'a' references unknown stage 'nope'", "a"),
        err("compensation for stage 'b' references approval gate 'g', which cannot be run as a compensation", "b")},
       {"a", "b", "g"},
       {},
       false,
       false},
      {"approval keys",
       workflow("a", {stage("a", approval("goal")), stage("b", approval(" \\t")), stage("c", approval("goal ")),
                      stage("d", approval("Goal"))},
                {edge("a", "b"), edge("b", "c"), edge("c", "d")}),
       {err("approval stage 'a' uses reserved output_key 'goal' (the drift anchor)", "a"),
        err("approval stage 'b' has an empty output_key", "b")},
       {"a", "b", "c", "d"},
       {},
       false,
       false},
      {"dedup fields and ttl",
       workflow("a", {stage("a", dedup_blank)}),
       {err("dedup stage 'a' requires a non-empty into", "a"), err("dedup stage 'a' requires a non-empty store", "a"),
        err("dedup stage 'a' has ttl_secs: 0, which evicts everything each run (no cross-run dedup); omit ttl_secs to "
            "dedup forever, or use a positive window",
            "a")},
       {"a"},
       {},
       false,
       false},
      {"deliver with two outgoing edges and one without sinks",
       workflow("a", {stage("a", deliver(proposal("s1", ""))), stage("b", deliver("")), stage("c")},
                {edge("a", "b"), edge("a", "c"), edge("b", "c")}),
       {warn("deliver stage 'a' has outgoing edges; deliver is intended as a terminal fan-out", "a"),
        err("deliver stage 'b' requires at least one sink", "b"),
        warn("deliver stage 'b' has outgoing edges; deliver is intended as a terminal fan-out", "b")},
       {"a", "b", "c"},
       {},
       false,
       false},
      {"nested workflow with a cycle",
       workflow("outer", {stage("outer", sub(workflow("x", {stage("x"), stage("y")}, {edge("x", "y"), edge("y", "x")})))}),
       {warn("[sub-workflow outer] workflow contains cycles (ensure max_iterations is set)", "outer.")},
       {"outer"},
       {},
       true,
       false},
      {"nested errors keep their severity and stage",
       workflow("o", {stage("o", sub(workflow("x", {stage("x"), stage("x")})))}),
       {err("[sub-workflow o] duplicate stage id 'x'", "o.x")},
       {"o"},
       {},
       false,
       false},
      {"proposal errors carried, sinks labelled",
       workflow("a", {stage("a", proposal_step(kNoToolAction)), stage("d", deliver(proposal("s1", "") + "," + proposal("s2", kNoToolAction)))},
                {edge("a", "d")}),
       {err("[proposal] tool_call action has no tool specified", "a"),
        err("[deliver sink 1 (s2)] tool_call action has no tool specified", "d")},
       {"a", "d"},
       {},
       false,
       false},
      {"loop with max 0 and an approval body",
       workflow("l", {stage("l", loop(approval("k"), 0))}),
       {err("loop_until stage 'l' requires max_iterations >= 1", "l"),
        err("loop_until stage 'l' body cannot be an approval gate (no pause/resume inside a loop or fan-out)", "l")},
       {"l"},
       {},
       false,
       false},
      {"nested loop errors name the outer stage",
       workflow("fe", {stage("fe", for_each(loop(kPatternStep, 0), " "))}),
       {err("for_each stage 'fe' requires a non-empty items_from", "fe"),
        err("loop_until stage 'fe' requires max_iterations >= 1", "fe")},
       {"fe"},
       {},
       false,
       false},
      {"loop bodies: proposal, deliver, sub-workflow",
       workflow("a", {stage("a", loop(proposal_step(kNoToolAction), 1)), stage("b", for_each(deliver(""))),
                      stage("c", for_each(deliver(proposal("s", kNoToolAction)))),
                      stage("d", loop(sub(workflow("z", {})), 2))},
                {edge("a", "b"), edge("b", "c"), edge("c", "d")}),
       {err("[loop_until body proposal] tool_call action has no tool specified", "a"),
        err("for_each stage 'b' has a deliver body with no sinks (requires at least one sink)", "b"),
        err("[for_each body deliver sink 0] tool_call action has no tool specified", "c"),
        err("[loop_until body sub-workflow] start stage 'z' does not exist", "d.")},
       {"a", "b", "c", "d"},
       {},
       false,
       false},
      {"issues of several checks across stages stay grouped by check",
       workflow("a",
                {stage("a", proposal_step(kNoToolAction), R"(,"compensation":{"type":"stage_ref","stage_id":"z"})"),
                 stage("b", deliver("")),
                 stage("c", approval("goal"), R"(,"compensation":{"type":"stage_ref","stage_id":"g"})"),
                 stage("u", loop(kPatternStep, 0)), stage("g", approval("k"))},
                {edge("a", "b"), edge("b", "c"), edge("c", "g"), edge("g", "a")}),
       {err("compensation for stage 'a' references unknown stage 'z'", "a"),
        err("compensation for stage 'c' references approval gate 'g', which cannot be run as a compensation", "c"),
        err("approval stage 'c' uses reserved output_key 'goal' (the drift anchor)", "c"),
        err("deliver stage 'b' requires at least one sink", "b"),
        warn("deliver stage 'b' has outgoing edges; deliver is intended as a terminal fan-out", "b"),
        warn("stage 'u' is unreachable from start", "u"),
        warn("workflow contains cycles (ensure max_iterations is set)"),
        err("[proposal] tool_call action has no tool specified", "a"),
        err("loop_until stage 'u' requires max_iterations >= 1", "u")},
       {"a", "b", "c", "g"},
       {"u"},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkflowValidationReport report = validate_workflow(kiv::json::read<Workflow>(c.workflow));
    std::vector<std::string> issues;
    for (const WorkflowIssue& issue : report.issues) issues.push_back(issue_debug_text(issue));
    EXPECT_EQ(issues, c.issues);
    EXPECT_EQ(report.reachable_stages, c.reachable);
    EXPECT_EQ(report.unreachable_stages, c.unreachable);
    EXPECT_EQ(report.valid, c.valid);
    EXPECT_EQ(report.has_cycles, c.has_cycles);
  }
}

// Ids, keys and field names from the workflow are quoted by their first 200 bytes and their
// length, in the validation issues and in the engine's error texts.
TEST(WorkflowValidation, LongValuesAreQuotedByAnExcerpt) {
  const std::string id(2'000'000, 'q');
  const std::string cut = std::string(200, 'q') + "' (first 200 of 2000000 bytes)";
  const std::string bare = std::string(200, 'q') + " (first 200 of 2000000 bytes)";
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {workflow(id, {stage("a")}),
       {err("start stage '" + cut + " does not exist"), warn("stage 'a' is unreachable from start", "a")}},
      {workflow("a", {stage("a")}, {edge("a", id)}), {err("edge to '" + cut + " references unknown stage")}},
      {workflow("a", {stage("a"), stage(id), stage(id)}),
       {err("duplicate stage id '" + cut, id), warn("stage '" + cut + " is unreachable from start", id)}},
  };
  for (const auto& [text, issues] : cases) {
    const WorkflowValidationReport report = validate_workflow(kiv::json::read<Workflow>(text));
    std::vector<std::string> got;
    for (const WorkflowIssue& issue : report.issues) got.push_back(issue_debug_text(issue));
    EXPECT_EQ(got, issues);
  }
  EXPECT_EQ(check_edge_branch_keys(kiv::json::read<Workflow>(
                workflow("a", {stage("a")}, {edge("a", id, R"([{"key":")" + id + R"("}])")}))),
            std::vector<std::string>{"edge a->" + bare + " branches on state key '" + cut +
                                     ", which no stage produces (the branch may never be taken)"});

  const std::pair<WorkflowError, std::string> errors[] = {
      {error::StageFailed{id, "boom"}, "stage '" + cut + " failed: boom"},
      {error::EdgeConditionUnsatisfied{id, "b"}, "edge condition unsatisfied: " + bare + " -> b"},
      {error::StageNotFound{id}, "stage not found: '" + cut},
      {error::StageTimeout{id, 5}, "stage '" + cut + " timed out after 5ms"},
      {*validate_approval_input({ApprovalField{.name = id, .required = true}}, {}),
       "invalid approval input: required field '" + cut + " is missing"},
      {*validate_approval_input({ApprovalField{.name = "x", .field_type = "options", .options = {"a"}}},
                                {{"x", kiv::json::Value(id)}}),
       "invalid approval input: field 'x' value \"" + std::string(199, 'q') +
           " (first 200 of 2000002 bytes) is not one of [\"a\"]"},
  };
  for (const auto& [error, text] : errors) EXPECT_EQ(error.text(), text);
}

// The stage lists are in byte order whatever the names share: a long common prefix, names that
// are prefixes of others, names equal in their first eight bytes after the common part, digits
// (not numeric order) and bytes of multi-byte characters.
TEST(WorkflowValidation, StageListsInByteOrder) {
  const std::vector<std::string> chain = {"stage-review-9",   "stage-review-10b", "stage-r\u00e9vision",
                                          "stage-review-10", "stage-review",     "stage-review-1"};
  std::vector<std::string> stages, edges;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    stages.push_back(stage(chain[i]));
    if (i > 0) edges.push_back(edge(chain[i - 1], chain[i]));
  }
  for (const char* id : {"u2", "u10", "u1"}) stages.push_back(stage(id));
  const WorkflowValidationReport report = validate_workflow(kiv::json::read<Workflow>(workflow(chain[0], stages, edges)));
  EXPECT_EQ(report.reachable_stages,
            (std::vector<std::string>{"stage-review", "stage-review-1", "stage-review-10", "stage-review-10b",
                                      "stage-review-9", "stage-r\u00e9vision"}));
  EXPECT_EQ(report.unreachable_stages, (std::vector<std::string>{"u1", "u10", "u2"}));
  std::vector<std::string> issues;
  for (const WorkflowIssue& issue : report.issues) issues.push_back(issue_debug_text(issue));
  EXPECT_EQ(issues, (std::vector<std::string>{warn("stage 'u1' is unreachable from start", "u1"),
                                              warn("stage 'u10' is unreachable from start", "u10"),
                                              warn("stage 'u2' is unreachable from start", "u2")}));
}

// Plan verification warnings (here: more than 100 actions) never reach the report.
TEST(WorkflowValidation, ProposalWarningsAreDropped) {
  std::string actions;
  for (int i = 0; i < 101; ++i)
    actions += (i ? "," : "") + std::string(R"({"id":"a)") + std::to_string(i) + R"(","type":"state_write","parameters":{"key":"k)" +
               std::to_string(i) + R"(","value":1}})";
  const auto report = validate_workflow(kiv::json::read<Workflow>(workflow("a", {stage("a", proposal_step(actions))})));
  EXPECT_TRUE(report.issues.empty()) << issue_debug_text(report.issues.front());
  EXPECT_TRUE(report.valid);
}

TEST(WorkflowValidation, NestingLimitJustBelowAndAt) {
  for (const int levels : {31, 32}) {
    SCOPED_TRACE(levels);
    Workflow w;
    w.id = w.name = "w";
    w.start = "deep";
    w.stages.push_back(testing::make_stage("deep", testing::nested_loops(levels)));
    const auto report = validate_workflow(w);
    EXPECT_EQ(report.valid, levels == 31);
    EXPECT_EQ(exceeds_nesting_limit(w.stages[0].step, kNestingLimit), levels == 32);
    if (levels == 32) {
      ASSERT_EQ(report.issues.size(), 1u);
      EXPECT_EQ(issue_debug_text(report.issues[0]),
                err("stage 'deep' nests loop/foreach/sub-workflow bodies deeper than the limit of 32", "deep"));
    }
  }
  // Sub-workflows count as levels too: 32 nested workflows, each one stage deep.
  StageStep step = testing::pattern_step();
  for (int i = 0; i < 32; ++i) {
    Workflow inner;
    inner.id = inner.name = inner.start = "n";
    inner.stages.push_back(testing::make_stage("n", step));
    step = SubWorkflowStep{inner};
  }
  EXPECT_TRUE(exceeds_nesting_limit(step, 32));
  EXPECT_FALSE(exceeds_nesting_limit(step, 33));
  EXPECT_TRUE(exceeds_nesting_limit(testing::pattern_step(), 0));
  EXPECT_FALSE(exceeds_nesting_limit(SubWorkflowStep{}, 1));
}

TEST(WorkflowValidation, BranchKeysNoStageProduces) {
  const std::string loop_stage = stage("l", loop(R"({"type":"proposal","proposal":{"id":"q","actions":[{"id":"e","type":"state_write","expected_effects":{"body_key":1}}]}})", 2));
  const std::string gate = stage("g", R"({"type":"approval","prompt":"p","output_key":"ans","fields":[{"name":"pick"}]})");
  const std::string dep = stage("p", R"({"type":"proposal","proposal":{"id":"q","actions":[{"id":"e","type":"state_read","state_dependencies":["user_query","nobody","ans.pick"],"expected_effects":{"made":1}}]}})");
  const std::string w = workflow(
      "g", {gate, loop_stage, dep, stage("d", R"({"type":"dedup","items_from":"a","into":"fresh","store":"s"})"),
            stage("f", for_each(kPatternStep)), stage("o", deliver(proposal("s", "")))},
      {edge("g", "l", R"([{"key":"stage.g.answer"},{"key":"stage.g.iteration"},{"key":"ans.pick"},{"key":"ans"}])"),
       edge("l", "p", R"([{"key":"stage.l.iteration"},{"key":"body_key"},{"key":"made"},{"key":"user_input"}])"),
       edge("p", "d", R"([{"key":"fresh"},{"key":"stage.d.unseen_count"},{"key":"stage.d.total_count"},{"key":"foreach.f.count"}])"),
       edge("d", "o", R"([{"key":"stage.o.delivered_count"},{"key":"stage.o.failed_count"},{"key":"stage.x.error"}])")});
  EXPECT_EQ(check_edge_branch_keys(kiv::json::read<Workflow>(w)),
            (std::vector<std::string>{
                "edge g->l branches on state key 'stage.g.iteration', which no stage produces (the branch may never be "
                "taken)",
                "edge d->o branches on state key 'stage.x.error', which no stage produces (the branch may never be "
                "taken)",
                "stage 'p' depends on state key 'nobody', which no stage produces",
            }));
}

TEST(WorkflowValidation, DebugForm) {
  EXPECT_EQ(issue_debug_text({"error", "duplicate stage id 'fetch'", "fetch"}),
            R"(WorkflowIssue { severity: "error", stage_id: Some("fetch"), message: "duplicate stage id 'fetch'" })");
  EXPECT_EQ(issue_debug_text({"warning", "a \"q\" \\ b\n\t\x01", std::nullopt}),
            R"(WorkflowIssue { severity: "warning", stage_id: None, message: "a \"q\" \\ b\n\t\u{1}" })");
}

}  // namespace
}  // namespace kiv::workflow
