// The workflow records: round trips, defaults, omission and null rules, array forms, every step
// and output kind, deep nesting; conditions and the next stage; summaries; the error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/testing/record_cases.hpp"
#include "kiv/workflow/engine.hpp"
#include "kiv/workflow/records.hpp"

namespace kiv::workflow {
namespace records_test {

using kiv::json::Value;
using kiv::testing::Failure;
using kiv::testing::RoundTrip;
using testing::kAgent;
using testing::kPatternStep;
using testing::kProposal;
using testing::kProposalResult;

// Built at start-up from kPatternStep, whose inline definition in the header comes earlier in this
// file and is therefore initialised first. This is already the form a stage is written in:
// compensation and timeout are left out when unset, while empty metadata stays.
const std::string kStage = R"({"id":"s","name":"S","step":)" + kPatternStep + R"(,"metadata":{}})";

TEST(WorkflowRecords, GraphRoundTripsWithDefaultsAndOmissions) {
  // Leaves out max_iterations and metadata. Both come back with their defaults written out, while
  // the unset goal does not appear at all.
  const std::string workflow_min = R"({"id":"w","name":"W","start":"s","stages":[)" + kStage + R"(],"edges":[]})";
  const std::string workflow_out =
      R"({"id":"w","name":"W","start":"s","stages":[)" + kStage + R"(],"edges":[],"max_iterations":100,"metadata":{}})";
  // The members stand in reverse order, and a null goal counts as no goal. The written form has
  // the fixed order again.
  const std::string with_goal_null = R"({"goal":null,"edges":[],"stages":[],"start":"a","name":"n","id":"i"})";
  const std::string cases_goal = R"({"id":"i","name":"n","start":"a","goal":"ship it","stages":[],"edges":[],)"
                                 R"("max_iterations":7,"metadata":{"k":[1,2.5]}})";
  // Each row is the text to read and the text expected back. In the array row the null is the goal
  // at index 3 and the last element is edges at index 5; max_iterations and metadata after it take
  // their defaults.
  kiv::testing::expect_round_trips<Workflow>({
      {workflow_min.c_str(), workflow_out.c_str()},
      {with_goal_null.c_str(), R"({"id":"i","name":"n","start":"a","stages":[],"edges":[],"max_iterations":100,"metadata":{}})"},
      {cases_goal.c_str(), cases_goal.c_str()},
      // The array form: members in order, ending after the last required one.
      {R"(["i","n","a",null,[],[]])", R"({"id":"i","name":"n","start":"a","stages":[],"edges":[],"max_iterations":100,"metadata":{}})"},
  });

  // Nulls for these two optional members read as absent, so the result is the plain kStage text.
  const std::string stage_nulls = R"({"id":"s","name":"S","step":)" + kPatternStep +
                                  R"(,"compensation":null,"timeout_ms":null})";
  const std::string stage_full = R"({"id":"s","name":"S","step":)" + kPatternStep +
                                 R"(,"compensation":{"type":"stage_ref","stage_id":"u"},"timeout_ms":1500,"metadata":{"x":true}})";
  // The tag comes after its payload here. The reader must find `type` wherever it stands; on
  // writing, the tag goes first.
  const std::string stage_proposal_comp = R"({"id":"s","name":"S","step":)" + kPatternStep +
                                          R"(,"compensation":{"proposal":)" + kProposal +
                                          R"(,"type":"proposal"},"metadata":{}})";
  const std::string stage_proposal_comp_out = R"({"id":"s","name":"S","step":)" + kPatternStep +
                                              R"(,"compensation":{"type":"proposal","proposal":)" + kProposal +
                                              R"(},"metadata":{}})";
  kiv::testing::expect_round_trips<Stage>({
      {stage_nulls.c_str(), kStage.c_str()},
      {stage_full.c_str(), stage_full.c_str()},
      {stage_proposal_comp.c_str(), stage_proposal_comp_out.c_str()},
  });

  // A condition with just a key is filled in as `eq` against null with an empty description. The
  // same defaults therefore apply inside an array-form edge.
  kiv::testing::expect_round_trips<Edge>({
      {R"({"from":"a","to":"b"})", R"({"from":"a","to":"b","conditions":[],"label":""})"},
      {R"(["a","b",[{"key":"k"}],"yes"])",
       R"({"from":"a","to":"b","conditions":[{"key":"k","operator":"eq","value":null,"description":""}],"label":"yes"})"},
  });
}

TEST(WorkflowRecords, GraphRefusals) {
  // A default covers an absent member and not a null one: max_iterations, edges and metadata all
  // refuse null. 4294967296 is 2^32, one more than a u32 holds. The five-element array lacks
  // edges, whose index 5 is the length reported.
  kiv::testing::expect_failures<Workflow>({
      {R"({"id":"w","name":"W","start":"s","stages":[]})", "missing field `edges`"},
      {R"({"id":"w","name":"W","start":"s","stages":[],"edges":[],"max_iterations":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"w","name":"W","start":"s","stages":[],"edges":[],"max_iterations":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"w","name":"W","start":"s","stages":[],"edges":[],"max_iterations":null})",
       "invalid type: unit value, expected u32"},
      {R"({"id":"w","name":"W","start":"s","stages":[],"edges":null})", "invalid type: unit value, expected a sequence"},
      {R"({"id":"w","name":"W","start":"s","stages":[],"edges":[],"metadata":null})",
       "invalid type: unit value, expected a map"},
      {R"({"id":"w","id":"v","name":"W","start":"s","stages":[],"edges":[]})", "duplicate field `id`", true},
      {R"(["w","W","s",null,[]])", "invalid length 5, expected struct Workflow with 8 elements"},
  });
  // Both members may be left out of an edge, but neither may be null.
  kiv::testing::expect_failures<Edge>({
      {R"({"from":"a","to":"b","label":null})", "invalid type: unit value, expected a string"},
      {R"({"from":"a","to":"b","conditions":null})", "invalid type: unit value, expected a sequence"},
  });
  // The strings made here are temporaries. They live until the end of the whole call expression,
  // so the c_str() pointers stay valid while the cases run.
  kiv::testing::expect_failures<Stage>({
      {(R"({"id":"s","name":"S","step":)" + kPatternStep + R"(,"timeout_ms":1.5})").c_str(),
       "invalid type: floating point `1.5`, expected u64"},
      {(R"({"id":"s","name":"S","step":)" + kPatternStep + R"(,"compensation":{"type":"undo"}})").c_str(),
       "unknown variant `undo`, expected `proposal` or `stage_ref`"},
  });
}

TEST(WorkflowRecords, EveryStepKindRoundTrips) {
  const std::string loop = R"({"type":"loop_until","body":)" + kPatternStep +
                           R"(,"until":[{"key":"done","operator":"eq","value":true,"description":""}],"max_iterations":3})";
  // Holds an unknown member, `note`, and has its tag last. The written form drops the first, moves
  // the second to the front and adds max_concurrent 0.
  const std::string each_in = R"({"body":)" + loop + R"(,"items_from":"xs","type":"for_each","note":1})";
  const std::string each_out = R"({"type":"for_each","items_from":"xs","body":)" + loop + R"(,"max_concurrent":0})";
  // The nested workflow already spells out its defaults, so the text must come back unchanged.
  const std::string sub = R"({"type":"sub_workflow","workflow":{"id":"n","name":"N","start":"s","stages":[)" + kStage +
                          R"(],"edges":[],"max_iterations":100,"metadata":{}}})";
  const std::string deliver = R"({"type":"deliver","sinks":[)" + kProposal + R"(],"payload_key":"report"})";
  // Empty members are not all treated alike on writing. An approval's `fields` and a loop's
  // `until` are written as [], and a pattern's `config` as {}, while a dedup step's empty
  // hash_fields, a null ttl_secs, a null payload_key and a field's empty `options` are left out.
  kiv::testing::expect_round_trips<StageStep>({
      {(R"({"agents":[)" + kAgent + R"(],"task":"t","pattern":"pipeline","type":"pattern"})").c_str(), kPatternStep.c_str()},
      {(R"({"type":"proposal","proposal":)" + kProposal + "}").c_str(),
       (R"({"type":"proposal","proposal":)" + kProposal + "}").c_str()},
      {sub.c_str(), sub.c_str()},
      {R"({"type":"approval","prompt":"ok?","output_key":"answer"})",
       R"({"type":"approval","prompt":"ok?","fields":[],"output_key":"answer"})"},
      {R"({"type":"approval","prompt":"ok?","output_key":"a","fields":[{"name":"decision"},)"
       R"({"name":"pick","field_type":"options","options":["x","y"],"required":true,"label":"L"}]})",
       R"({"type":"approval","prompt":"ok?","fields":[{"name":"decision","label":"","field_type":"text","required":false},)"
       R"({"name":"pick","label":"L","field_type":"options","options":["x","y"],"required":true}],"output_key":"a"})"},
      {(R"({"type":"loop_until","body":)" + kPatternStep + R"(,"max_iterations":2})").c_str(),
       (R"({"type":"loop_until","body":)" + kPatternStep + R"(,"until":[],"max_iterations":2})").c_str()},
      {each_in.c_str(), each_out.c_str()},
      {R"({"type":"dedup","items_from":"a","into":"b","store":"c","ttl_secs":null,"hash_fields":[]})",
       R"({"type":"dedup","items_from":"a","into":"b","store":"c"})"},
      {R"({"type":"dedup","items_from":"a","into":"b","store":"c","hash_fields":["id"],"ttl_secs":60})",
       R"({"type":"dedup","items_from":"a","into":"b","store":"c","hash_fields":["id"],"ttl_secs":60})"},
      {deliver.c_str(), deliver.c_str()},
      {R"({"type":"deliver","sinks":[],"payload_key":null})", R"({"type":"deliver","sinks":[]})"},
  });
}

// A step or output read at the root of a text is a tagged union, whose errors carry no position;
// inside an enclosing record they do, so the refusals are read there.
std::vector<Failure> inside(const std::string& head, const std::string& tail, std::vector<Failure> cases,
                            std::vector<std::string>& texts) {
  // Needed for the pointers taken below. A short string keeps its characters inside the string
  // object, so if the vector grew and moved its elements, earlier c_str() pointers would dangle.
  // This relies on `texts` being empty on entry.
  texts.reserve(cases.size());
  for (Failure& c : cases) {
    texts.push_back(head + c.in + tail);
    // The case now points into `texts`, which belongs to the caller and must outlive the returned
    // cases. The old pointer was read just above, before it is replaced.
    c.in = texts.back().c_str();
  }
  return cases;
}

TEST(WorkflowRecords, StepRefusals) {
  // Holds the enclosing texts that the cases point to, so it is declared outside the call.
  std::vector<std::string> texts;
  // Tags match by case, so `Pattern` and `forEach` are unknown. In the `forEach` row the empty
  // body, which has no tag of its own, is not what gets reported: the outer tag is settled first.
  // A loop's max_iterations has no default, unlike a workflow's.
  kiv::testing::expect_failures<Stage>(inside(R"({"id":"s","name":"S","step":)", "}", {
      {(R"({"type":"Pattern","pattern":"pipeline","task":"t","agents":[]})"),
       "unknown variant `Pattern`, expected one of `pattern`, `proposal`, `sub_workflow`, `approval`, `loop_until`, "
       "`for_each`, `dedup`, `deliver`"},
      {R"({"type":"forEach","items_from":"x","body":{}})",
       "unknown variant `forEach`, expected one of `pattern`, `proposal`, `sub_workflow`, `approval`, `loop_until`, "
       "`for_each`, `dedup`, `deliver`"},
      {R"({"prompt":"p","output_key":"k"})", "missing field `type`"},
      {(R"({"type":"loop_until","body":)" + kPatternStep + "}").c_str(), "missing field `max_iterations`"},
      {(R"({"type":"loop_until","body":)" + kPatternStep + R"(,"max_iterations":4294967296})").c_str(),
       "invalid value: integer `4294967296`, expected u32"},
      {(R"({"type":"loop_until","body":)" + kPatternStep + R"(,"max_iterations":-1})").c_str(),
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"pattern","pattern":"no_such","task":"t","agents":[]})",
       "unknown variant `no_such`, expected one of `swarm_parallel`, `swarm_sequential`, `swarm_debate`, `pipeline`, "
       "`supervisor`, `delegator`, `map_reduce`, `vote`, `fleet`, `adversarial_review`, `tournament`"},
      {R"({"type":"deliver"})", "missing field `sinks`"},
      {R"({"type":"approval","prompt":"p","output_key":"k","fields":[{"label":"x"}]})", "missing field `name`"},
  }, texts));
}

// A for-each whose body is a loop whose body is a sub-workflow whose stage is another for-each:
// written and read back to any depth, through text and through a value.
TEST(WorkflowRecords, DeepNestingRoundTrips) {
  // Built from the inside out: this innermost workflow has one stage, a for-each over five nested
  // loops around a pattern step.
  Workflow inner;
  inner.id = "inner";
  inner.name = "Inner";
  inner.start = "x";
  ForEachStep leaf_each;
  leaf_each.items_from = "items";
  leaf_each.body = testing::nested_loops(5);
  inner.stages.push_back(testing::make_stage("x", leaf_each));
  // From here on `step` is the whole structure so far, and each round wraps it once more.
  StageStep step = SubWorkflowStep{inner};
  // Each round adds three levels of steps: a sub-workflow, its for-each and the loop inside. Six
  // rounds make 18; the innermost workflow adds 8 (sub-workflow, for-each, five loops, pattern),
  // which gives 26 in all.
  for (int depth = 0; depth < 6; ++depth) {
    Workflow outer;
    outer.id = "w" + std::to_string(depth);
    outer.name = outer.id;
    outer.start = "s";
    ForEachStep each;
    each.items_from = "k";
    LoopUntilStep loop;
    // Copies the structure so far into the loop. It has to happen before `step` is replaced at the
    // end of the round.
    loop.body = step;
    loop.max_iterations = 2;
    each.body = StageStep(loop);
    outer.stages.push_back(testing::make_stage("s", each));
    step = SubWorkflowStep{outer};
  }
  const std::string text = kiv::json::write(step);
  const StageStep back = kiv::json::read<StageStep>(text);
  // Equality has to go through every level, so one member lost deep inside would show here.
  // Writing the result again then checks that the text is stable too.
  EXPECT_EQ(back, step);
  EXPECT_EQ(kiv::json::write(back), text);
  // The same trip without text: record to value and back. The value must also equal the parsed
  // text, so both ways of writing agree on members and defaults.
  EXPECT_EQ(kiv::json::from_value<StageStep>(kiv::json::to_value(step)), step);
  EXPECT_EQ(kiv::json::to_value(step), kiv::json::parse(text));
}

// An agent output keeps its null error when written, whereas a stage result leaves a null error
// out.
const std::string kAgentOutput = R"({"name":"a","answer":"x","turns":1,"tool_calls":0,"duration_ms":1.0,"error":null})";

TEST(WorkflowRecords, EveryOutputKindRoundTrips) {
  const std::string pattern = R"({"type":"pattern","outputs":[)" + kAgentOutput + R"(],"final_answer":"done"})";
  const std::string proposal = R"({"type":"proposal","result":)" + kProposalResult + "}";
  // Final state is present but empty, which is its written form, so this result comes back as it
  // is.
  const std::string nested_result = R"({"workflow_id":"n","workflow_name":"N","status":"completed","stages":[],)"
                                    R"("compensations":[],"duration_ms":2.5,"timestamp":"2024-01-01T00:00:00.250Z",)"
                                    R"("final_state":{}})";
  const std::string sub = R"({"type":"sub_workflow","result":)" + nested_result + "}";
  // Leaves out `inconclusive`, which reads as false.
  const std::string review_in = R"({"type":"review","passed":false,"blocker_count":1,"findings":[{"criterion":"c",)"
                                R"("passed":false,"evidence":"e","severity":"blocker"}],"reviewer":)" +
                                kAgentOutput + "}";
  // Cuts off the closing brace to append the default, which is written after the reviewer.
  const std::string review_out = review_in.substr(0, review_in.size() - 1) + R"(,"inconclusive":false})";
  const std::string loop = R"({"type":"loop","iterations":2,"satisfied":true,"iterations_output":[{"type":"empty"},)" +
                           pattern + "]}";
  // The items are strings, so an object item is held as its JSON text, {"k":1} with the quotes
  // escaped. The outputs in turn hold a loop and an empty for-each, which checks nesting in both
  // directions.
  const std::string each = R"({"type":"for_each","items":["a","{\"k\":1}"],"outputs":[)" + loop +
                           R"(,{"type":"for_each","items":[],"outputs":[]}]})";
  // One sink has a result and no error, the other an error and no result. The absent member of
  // each is left out, not written as null.
  const std::string deliver = R"({"type":"deliver","results":[{"sink_id":"s1","ok":true,"result":)" + kProposalResult +
                              R"(},{"sink_id":"s2","ok":false,"error":"prepare failed"}]})";
  // A null approval response is a value and is written back as null. The dedup total of 4294967296
  // is past u32, so these counts are 64 bits wide. The empty output drops whatever else stands
  // beside its tag.
  kiv::testing::expect_round_trips<StageOutput>({
      {pattern.c_str(), pattern.c_str()},
      {proposal.c_str(), proposal.c_str()},
      {sub.c_str(), sub.c_str()},
      {R"({"response":null,"type":"approval"})", R"({"type":"approval","response":null})"},
      {R"({"type":"approval","response":{"ok":true}})", R"({"type":"approval","response":{"ok":true}})"},
      {review_in.c_str(), review_out.c_str()},
      {loop.c_str(), loop.c_str()},
      {each.c_str(), each.c_str()},
      {R"({"type":"dedup","total":4294967296,"unseen":3})", R"({"type":"dedup","total":4294967296,"unseen":3})"},
      {deliver.c_str(), deliver.c_str()},
      {R"({"extra":1,"type":"empty","more":[]})", R"({"type":"empty"})"},
  });
}

TEST(WorkflowRecords, OutputRefusals) {
  std::vector<std::string> texts;
  // The head supplies the other members a stage result needs, so any error comes from the output
  // itself. An approval must name its response even though null is allowed there. A loop's
  // iterations stop at u32, and a bare string is not taken as a tag.
  kiv::testing::expect_failures<StageResult>(inside(
      R"({"stage_id":"s","stage_name":"S","status":"failed","duration_ms":1,"output":)", "}", {
      {R"({"type":"Pattern"})",
       "unknown variant `Pattern`, expected one of `pattern`, `proposal`, `sub_workflow`, `approval`, `review`, "
       "`loop`, `for_each`, `dedup`, `deliver`, `empty`"},
      {R"({"total":1})", "missing field `type`"},
      {R"({"type":"approval"})", "missing field `response`"},
      {R"({"type":"loop","iterations":1,"satisfied":true})", "missing field `iterations_output`"},
      {R"({"type":"loop","iterations":4294967296,"satisfied":true,"iterations_output":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"dedup","total":1,"unseen":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"empty","type":"empty"})", "duplicate field `type`", true},
      {R"("empty")", "invalid type: string \"empty\", expected internally tagged enum StageOutput"},
  }, texts));
  // 4294967295 is 2^32 - 1, the largest count that fits, one below the value refused above.
  // Reading at the root is fine here because no error position is needed.
  EXPECT_EQ(kiv::json::read<StageOutput>(R"({"type":"loop","iterations":4294967295,"satisfied":false,"iterations_output":[]})"),
            StageOutput(output::Loop{4294967295u, false, {}}));
}

// Loops and for-eaches hold outputs of their own, down to any depth: two are equal when every
// member is, nested outputs included.
TEST(WorkflowRecords, NestedOutputsCompareMemberByMember) {
  // Sits directly in the loop below and again in a for-each inside that loop, so one value is
  // compared at two depths.
  const StageOutput inner = output::Dedup{3, 1};
  const StageOutput loop = output::Loop{2, true, {inner, output::ForEach{{"a"}, {inner}}}};
  const StageOutput for_each = output::ForEach{{"a", "b"}, {loop}};
  // Both sides are built separately, so equality has to come from the contents and not from shared
  // storage.
  EXPECT_EQ(loop, StageOutput(output::Loop{2, true, {inner, output::ForEach{{"a"}, {inner}}}}));
  EXPECT_EQ(for_each, StageOutput(output::ForEach{{"a", "b"}, {loop}}));
  // Each pair differs in one respect: the iteration count, the satisfied flag, a missing nested
  // output, an unseen count of 1 against 2 two levels down, the items, the outputs, and last the
  // kind itself.
  const std::pair<StageOutput, StageOutput> unequal[] = {
      {loop, output::Loop{3, true, {inner, output::ForEach{{"a"}, {inner}}}}},
      {loop, output::Loop{2, false, {inner, output::ForEach{{"a"}, {inner}}}}},
      {loop, output::Loop{2, true, {inner}}},
      {loop, output::Loop{2, true, {inner, output::ForEach{{"a"}, {output::Dedup{3, 2}}}}}},
      {for_each, output::ForEach{{"a"}, {loop}}},
      {for_each, output::ForEach{{"a", "b"}, {}}},
      {for_each, loop},
  };
  // Compared both ways round, since a check that walked just the left side's members could miss
  // what the right side has more of.
  for (const auto& [a, b] : unequal) {
    EXPECT_NE(a, b);
    EXPECT_NE(b, a);
  }
}

TEST(WorkflowRecords, ResultsRoundTrip) {
  // The whole number 12 comes back as 12.0, because durations are floating point, and the null
  // error is dropped.
  const std::string stage_result_in = R"({"stage_id":"s","stage_name":"S","status":"skipped","output":{"type":"empty"},)"
                                      R"("duration_ms":12,"error":null})";
  const std::string stage_result_out = R"({"stage_id":"s","stage_name":"S","status":"skipped","output":{"type":"empty"},)"
                                       R"("duration_ms":12.0})";
  kiv::testing::expect_round_trips<StageResult>({{stage_result_in.c_str(), stage_result_out.c_str()}});
  kiv::testing::expect_round_trips<CompensationResult>({
      {R"({"for_stage_id":"s","status":"failed","duration_ms":0.5,"error":"boom"})",
       R"({"for_stage_id":"s","status":"failed","duration_ms":0.5,"error":"boom"})"},
  });
  // Status words are lower case and match exactly. A number in quotes is refused, not converted.
  kiv::testing::expect_failures<StageResult>({
      {R"({"stage_id":"s","stage_name":"S","status":"Succeeded","output":{"type":"empty"},"duration_ms":1})",
       "unknown variant `Succeeded`, expected one of `succeeded`, `failed`, `skipped`, `compensated`"},
      {R"({"stage_id":"s","stage_name":"S","status":"failed","output":{"type":"empty"},"duration_ms":"1"})",
       "invalid type: string \"1\", expected f64"},
  });
  kiv::testing::expect_failures<CompensationResult>({{R"({"for_stage_id":"s","status":"failed"})", "missing field `duration_ms`"}});
  // The integer 1 does not stand for true.
  kiv::testing::expect_failures<DeliverSinkResult>({{R"({"sink_id":"s","ok":1})", "invalid type: integer `1`, expected a boolean"}});

  const std::string workflow = R"({"id":"w","name":"W","start":"s","stages":[],"edges":[],"max_iterations":100,"metadata":{}})";
  // The completed ids hold `s` twice: the list keeps repeats, as a loop in the graph can complete
  // a stage more than once. The time has one nanosecond, which must survive the change to UTC,
  // from 14:30 at +02:00 to 12:30Z.
  const std::string paused_in = R"({"run_id":"r","workflow":)" + workflow +
                                R"(,"paused_stage_id":"gate","prompt":"ok?","fields":[],"output_key":"a","wf_state":{"goal":"g"},)"
                                R"("stage_results":[],"completed_stage_ids":["s","s"],"iterations":3,)"
                                R"("created_at":"2024-05-01T14:30:00.000000001+02:00"})";
  // Differs from the input in two places: prior_duration_ms appears with its default 0.0, and the
  // time is in UTC.
  const std::string paused_out = R"({"run_id":"r","workflow":)" + workflow +
                                 R"(,"paused_stage_id":"gate","prompt":"ok?","fields":[],"output_key":"a","wf_state":{"goal":"g"},)"
                                 R"("stage_results":[],"completed_stage_ids":["s","s"],"iterations":3,"prior_duration_ms":0.0,)"
                                 R"("created_at":"2024-05-01T12:30:00.000000001Z"})";
  // Left open without a closing brace, so that the paused record can be appended. It also lacks
  // final_state, which is then written as an empty object.
  const std::string result_head = R"({"workflow_id":"w","workflow_name":"W","status":"paused","stages":[],"compensations":[],)"
                                  R"("duration_ms":5,"timestamp":"2024-05-01T12:30:00Z")";
  const std::string paused_result_in = result_head + R"(,"paused":)" + paused_in + "}";
  // final_state is written before `paused`, and the nested record takes its own defaults on the
  // way.
  const std::string paused_result_out = R"({"workflow_id":"w","workflow_name":"W","status":"paused","stages":[],)"
                                        R"("compensations":[],"duration_ms":5.0,"timestamp":"2024-05-01T12:30:00Z",)"
                                        R"("final_state":{},"paused":)" + paused_out + "}";
  // A null `paused` means that the run is not paused, and it is left out on writing.
  const std::string completed_in = R"({"workflow_id":"w","workflow_name":"W","status":"completed","stages":[],)"
                                   R"("compensations":[],"duration_ms":5,"timestamp":"2024-05-01T12:30:00Z","paused":null})";
  const std::string completed_out = R"({"workflow_id":"w","workflow_name":"W","status":"completed","stages":[],)"
                                    R"("compensations":[],"duration_ms":5.0,"timestamp":"2024-05-01T12:30:00Z","final_state":{}})";
  kiv::testing::expect_round_trips<PausedWorkflow>({{paused_in.c_str(), paused_out.c_str()}});
  kiv::testing::expect_round_trips<WorkflowResult>({
      {paused_result_in.c_str(), paused_result_out.c_str()},
      {completed_in.c_str(), completed_out.c_str()},
  });
  // The iteration count has no default, unlike prior_duration_ms in the texts above, so a paused
  // run without it does not read.
  const std::string no_iterations = R"({"run_id":"r","workflow":)" + workflow +
                                    R"(,"paused_stage_id":"g","prompt":"p","fields":[],"output_key":"a","wf_state":{},)"
                                    R"("stage_results":[],"completed_stage_ids":[],"created_at":"2024-01-01T00:00:00Z"})";
  kiv::testing::expect_failures<PausedWorkflow>({{no_iterations.c_str(), "missing field `iterations`"}});
  // The status differs from a known one by its capital letter alone.
  kiv::testing::expect_failures<WorkflowResult>({
      {R"({"workflow_id":"w","workflow_name":"W","status":"Completed","stages":[],"compensations":[],"duration_ms":1,)"
       R"("timestamp":"2024-01-01T00:00:00Z"})",
       "unknown variant `Completed`, expected one of `completed`, `failed`, `compensated`, `partially_compensated`, "
       "`paused`"},
  });
}

// ---- conditions ---------------------------------------------------------------------------------

struct ConditionCase {
  const char* condition;  // a Precondition
  const char* state;      // the run state as a JSON object
  bool holds;
};

TEST(WorkflowConditions, OperatorsOnTheState) {
  // eq and neq compare exactly, so 1 and 1.0 differ, while gte and lte compare by amount, so both
  // hold for the same pair. A missing key fails every operator here but not_exists, neq included.
  // A key holding null does exist. Strings are ordered as text, and a string against a number does
  // not hold. An unknown operator, such as `EQ` or `matches`, is false and not an error.
  const std::vector<ConditionCase> cases = {
      {R"({"key":"k"})", R"({"k":null})", true},
      {R"({"key":"k"})", R"({})", false},
      {R"({"key":"k","operator":"eq","value":1})", R"({"k":1.0})", false},
      {R"({"key":"k","operator":"eq","value":1})", R"({"k":1})", true},
      {R"({"key":"k","operator":"eq","value":{"a":[1,"x"]}})", R"({"k":{"a":[1,"x"]}})", true},
      {R"({"key":"k","operator":"neq","value":1})", R"({"k":1.0})", true},
      {R"({"key":"k","operator":"neq","value":1})", R"({})", false},
      {R"({"key":"k","operator":"gte","value":1})", R"({"k":1.0})", true},
      {R"({"key":"k","operator":"lte","value":1})", R"({"k":1.0})", true},
      {R"({"key":"k","operator":"gt","value":-2})", R"({"k":0.5})", true},
      {R"({"key":"k","operator":"lt","value":"abd"})", R"({"k":"abc"})", true},
      {R"({"key":"k","operator":"lt","value":"abc"})", R"({"k":"ab"})", true},
      {R"({"key":"k","operator":"gt","value":"1"})", R"({"k":2})", false},
      {R"({"key":"k","operator":"contains","value":""})", R"({"k":"anything"})", true},
      {R"({"key":"k","operator":"contains","value":""})", R"({"k":5})", false},
      {R"({"key":"k","operator":"contains","value":"ell"})", R"({"k":"hello"})", true},
      {R"({"key":"k","operator":"exists"})", R"({"k":null})", true},
      {R"({"key":"k","operator":"not_exists"})", R"({"k":null})", false},
      {R"({"key":"k","operator":"not_exists"})", R"({})", true},
      {R"({"key":"k","operator":"EQ","value":1})", R"({"k":1})", false},
      {R"({"key":"k","operator":"matches","value":1})", R"({"k":1})", false},
  };
  for (const auto& c : cases) {
    // Names the row in any failure below, since the checks themselves show just true or false.
    SCOPED_TRACE(std::string(c.condition) + " on " + c.state);
    const auto condition = kiv::json::read<ir::Precondition>(c.condition);
    const auto state = kiv::json::read<WorkflowState>(c.state);
    EXPECT_EQ(conditions_hold({condition}, state), c.holds);
  }
  // An empty list holds on any state, even an empty one. This is what makes an edge without
  // conditions unconditional.
  EXPECT_TRUE(conditions_hold({}, {}));
  const auto pass = kiv::json::read<ir::Precondition>(R"({"key":"a","operator":"exists"})");
  const auto fail = kiv::json::read<ir::Precondition>(R"({"key":"b","operator":"exists"})");
  // All conditions must hold: `a` is there and passes, `b` is missing, so the list fails.
  EXPECT_FALSE(conditions_hold({pass, fail}, {{"a", Value(1)}}));
}

TEST(WorkflowConditions, NextStageTakesTheFirstEdgeThatHolds) {
  // Edges are tried in the order written, and stage ids match by case, so the edge from `A` plays
  // no part for `a`. There are no stages at all: choosing the next id does not look up whether it
  // exists.
  const auto workflow = kiv::json::read<Workflow>(R"({"id":"w","name":"W","start":"a","stages":[],"edges":[
      {"from":"a","to":"never","conditions":[{"key":"x","operator":"eq","value":2}]},
      {"from":"A","to":"case"},
      {"from":"a","to":"first","conditions":[{"key":"x","operator":"eq","value":1}]},
      {"from":"a","to":"second"},
      {"from":"b","to":"c","conditions":[{"key":"missing","operator":"exists"}]}]})");
  const WorkflowState state = {{"x", Value(1)}};
  // With x = 1 the first edge wants 2 and fails; the next one from `a` holds and wins over the
  // unconditional edge after it. With x = 3 both conditional edges fail and that last one is
  // taken.
  EXPECT_EQ(next_stage(workflow, "a", state), "first");
  EXPECT_EQ(next_stage(workflow, "a", {{"x", Value(3)}}), "second");
  // The single edge from `b` does not hold, and `end` has no edges. Both give nullopt, so the
  // result does not tell a blocked stage from a final one.
  EXPECT_EQ(next_stage(workflow, "b", state), std::nullopt);
  EXPECT_EQ(next_stage(workflow, "end", state), std::nullopt);
}

TEST(WorkflowRecords, FindStageTakesTheFirstMatch) {
  Workflow workflow;
  // Two stages share the id `b` but hold different steps. The lookup must give the earlier one, at
  // index 1, and compares ids by case.
  workflow.stages = {testing::make_stage("a", testing::pattern_step()), testing::make_stage("b", ProposalStep{}),
                     testing::make_stage("b", testing::pattern_step())};
  ASSERT_NE(find_stage(workflow, "b"), nullptr);
  EXPECT_EQ(find_stage(workflow, "b"), &workflow.stages[1]);
  EXPECT_EQ(find_stage(workflow, "B"), nullptr);
}

// ---- summaries ----------------------------------------------------------------------------------

TEST(WorkflowRecords, Summaries) {
  const auto review = [](bool passed, bool inconclusive, std::uint64_t blockers) {
    output::Review r;
    r.passed = passed;
    r.inconclusive = inconclusive;
    r.blocker_count = blockers;
    return StageOutput(r);
  };
  // Makes one action result per entry. An entry of nullopt is an action without any output, which
  // is not the same as an output of JSON null.
  const auto proposal_with = [](std::vector<std::optional<Value>> outputs) {
    output::Proposal p;
    for (auto& o : outputs) {
      ir::ActionResult r;
      r.output = o;
      p.result.results.push_back(r);
    }
    return StageOutput(p);
  };
  WorkflowResult nested;
  nested.workflow_name = "Inner";
  // A nested run that was compensated is summed up as failed; the end of this test shows the
  // completed case.
  nested.status = WorkflowStatus::compensated;
  DeliverSinkResult ok;
  ok.ok = true;
  // A proposal is summed up by its last action: if that one has no output the text is empty,
  // although an earlier action returned "a". An object is written with its keys sorted.
  // Inconclusive wins over passed when both are set. Delivery counts the successful sinks: ok, a
  // default result and ok make 2/3.
  const std::vector<std::pair<StageOutput, std::string>> cases = {
      {output::Pattern{{}, "final"}, "final"},
      {proposal_with({Value("a"), Value::object({{"b", 1}, {"a", "x"}})}), R"({"a":"x","b":1})"},
      {proposal_with({Value("a"), std::nullopt}), ""},
      {proposal_with({}), ""},
      {output::SubWorkflow{nested}, "sub-workflow Inner failed"},
      {output::Approval{Value::object({{"ok", true}})}, R"({"ok":true})"},
      {review(true, true, 0), "review inconclusive (not verified)"},
      {review(true, false, 0), "review passed"},
      {review(false, false, 2), "review failed (2 blocker(s))"},
      {output::Loop{5, false, {}}, "loop ran 5 iteration(s), until not satisfied"},
      {output::Loop{1, true, {}}, "loop ran 1 iteration(s), until satisfied"},
      {output::ForEach{{"a", "b"}, {}}, "foreach over 2 item(s)"},
      {output::Dedup{10, 3}, "dedup: 3/10 new"},
      {output::Deliver{}, "delivered to 0/0 sink(s)"},
      {output::Deliver{{ok, DeliverSinkResult{}, ok}}, "delivered to 2/3 sink(s)"},
      {output::Empty{}, ""},
  };
  for (const auto& [output, text] : cases) EXPECT_EQ(summarize_stage_output(output), text) << text;
  // The table holds its own copy of the nested result, so changing the status here does not affect
  // the rows above.
  nested.status = WorkflowStatus::completed;
  EXPECT_EQ(summarize_stage_output(output::SubWorkflow{nested}), "sub-workflow Inner completed");
}

// ---- engine types -------------------------------------------------------------------------------

TEST(WorkflowEngineTypes, ErrorTexts) {
  // Each kind of error puts its own members into the text. For the agent error the expected text
  // is built with the inner error's own text(), so this row pins just the prefix and leaves the
  // inner wording to that type.
  const std::vector<std::pair<WorkflowError, std::string>> cases = {
      {error::StageFailed{"s", "boom"}, "stage 's' failed: boom"},
      {error::EdgeConditionUnsatisfied{"a", "b"}, "edge condition unsatisfied: a -> b"},
      {error::CompensationFailed{"s", "boom"}, "compensation failed at stage 's': boom"},
      {error::VerificationFailed{"bad"}, "workflow verification failed: bad"},
      {error::StageNotFound{"x"}, "stage not found: 'x'"},
      {error::NoStartStage{}, "no start stage defined"},
      {error::Agent{multi::MultiError::agent_failed("a", "oops")},
       "agent error: " + multi::MultiError::agent_failed("a", "oops").text()},
      {error::CycleLimit{100}, "cycle limit reached after 100 iterations"},
      {error::StageTimeout{"s", 1500}, "stage 's' timed out after 1500ms"},
      {error::InvalidResume{"gone"}, "invalid resume: gone"},
      {error::InvalidApprovalInput{"required field 'x' is missing"},
       "invalid approval input: required field 'x' is missing"},
      {error::ApprovalInSubWorkflow{"inner"}, "approval gates inside sub-workflows are not yet supported (stage 'inner')"},
  };
  // text() is compared in full, so any change to the wording of a message has to be made in this
  // table as well.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

}  // namespace
}  // namespace kiv::workflow
