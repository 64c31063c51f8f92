/*
 * Runs JSON plans through the static verifier and checks the issues, check records, execution
 * levels, simulated state and confidence that come back. Most tests are tables: each row is parsed
 * into a proposal, verified with or without an initial state, registry or schemas, and its issues
 * are flattened to text for comparison. Errors make a plan invalid, warnings do not. The later
 * tests cover simulate, optimize and equivalent, which share the verifier's notion of what an
 * action writes. Initial states, registries and schemas are passed by pointer, so null means not
 * supplied, which differs from supplied but empty.
 */
#include "kiv/verify/static_verify.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_plans.hpp"

namespace kiv::verify {
namespace static_verify_test {

using kiv::json::Value;
using test::plan;
using test::state;

// Flattens each issue to id, severity and message joined by bars, as in "a0|warning|excessive
// actions: 4 (limit 3)". Comparing the whole list then checks the order of the issues as well as
// their content.
std::vector<std::string> messages(const VerificationResult& result) {
  std::vector<std::string> out;
  for (const auto& issue : result.issues) out.push_back(issue.action_id + "|" + issue.severity + "|" + issue.message);
  return out;
}

// The returned reference points into the given result, so the result must be a named object that
// outlives its use. A missing check throws instead of returning a default record, which would let
// a comparison with 0 findings pass by accident.
const CheckRecord& check_named(const VerificationResult& result, const std::string& name) {
  for (const auto& c : result.evidence.checks) {
    if (c.name == name) return c;
  }
  throw std::logic_error("no check " + name);
}

// Pins the report byte for byte: member order, the order of the seven checks, and every default.
// With no registry and no schemas, tool_existence and param_schema are still listed but with ran
// set to false, so a reader can tell a skipped check from one that found nothing. The raw strings
// need the delimiter j because the text itself holds a closing bracket followed by a quote, as in
// "(30)", which would end a plain raw string.
TEST(VerifyPlan, EmptyProposalReportIsWrittenInFull) {
  const VerificationResult result = verify_with_registry(plan("[]"), nullptr, nullptr, 30);
  EXPECT_EQ(kiv::json::write(result),
            R"j({"conflicts":[],"evidence":{"assumptions":["supplied initial-state values are accurate",)j"
            R"j("tool implementations honor their declared effects and side effects"],"checks":[)j"
            R"j({"cannot_verify":"per-action cost, wall-clock time, or memory at runtime","findings":0,)j"
            R"j("name":"resource_bounds","ran":true,"verifies":"action count is within the limit (30)"},)j"
            R"j({"cannot_verify":"semantically redundant calls with differing arguments","findings":0,)j"
            R"j("name":"loop_detection","ran":true,"verifies":"no identical tool call is repeated enough to look like a loop"},)j"
            R"j({"cannot_verify":"preconditions over keys whose values are only known at runtime","findings":0,)j"
            R"j("name":"preconditions","ran":true,"verifies":"declared preconditions hold against the statically-known state"},)j"
            R"j({"cannot_verify":"undeclared reads — state a tool consumes without listing it","findings":0,)j"
            R"j("name":"state_dependencies","ran":true,"verifies":"each declared state dependency is produced before it is read"},)j"
            R"j({"cannot_verify":"whether the registered tool behaves as its name/description implies","findings":0,)j"
            R"j("name":"tool_existence","ran":false,"verifies":"(skipped — no tool registry supplied)"},)j"
            R"j({"cannot_verify":"value-level constraints beyond type/required (ranges, formats, cross-field)","findings":0,)j"
            R"j("name":"param_schema","ran":false,"verifies":"(skipped — no tool schemas supplied; existence only)"},)j"
            R"j({"cannot_verify":"semantic conflicts — two actions whose effects are logically incompatible","findings":0,)j"
            R"j("name":"write_conflicts","ran":true,"verifies":"concurrent writers to the same key declare an ordering dependency"}],)j"
            R"j("confidence":1.0,"residual_risks":[],"untested_regions":[]},"execution_levels":[],"issues":[],)j"
            R"j("simulated_state":{},"valid":true})j");
}

// Action t declares a dependency on b, which w writes, so the plan splits into the levels {w} and
// {t}. The final state joins the initial a, the written b and the expected effect hits. Since hits
// comes from a tool call, its value counts as set at runtime and is listed as untested alongside
// the tool's output.
TEST(VerifyPlan, ReportOfASmallPlanReadsBack) {
  const ir::ActionProposal p = plan(R"([
    {"id":"w","type":"state_write","parameters":{"key":"b","value":2}},
    {"id":"t","type":"tool_call","tool":"search","parameters":{"q":"x"},"expected_effects":{"hits":3},
     "state_dependencies":["b"]}])");
  const StateMap initial = state(R"({"a":1})");
  const ToolNames registry{"search"};
  const VerificationResult result = verify_with_registry(p, &initial, &registry, 30);
  EXPECT_TRUE(result.valid);
  EXPECT_EQ(kiv::json::to_value(result.simulated_state), kiv::json::parse(R"({"a":1,"b":2,"hits":3})"));
  EXPECT_EQ(result.execution_levels, (std::vector<std::vector<std::string>>{{"w"}, {"t"}}));
  EXPECT_EQ(result.evidence.untested_regions,
            (std::vector<std::string>{"runtime output of tool 'search' (action t)",
                                      "state key 'hits' (value set at runtime by action t)"}));
  EXPECT_EQ(result.evidence.residual_risks,
            std::vector<std::string>{"outcomes depending on runtime tool output or runtime-set state are unverified"});
  // A registry without schemas starts at 0.8, and each of the two untested regions takes off 0.02,
  // which leaves 0.76.
  EXPECT_DOUBLE_EQ(result.evidence.confidence, 0.8 - 0.04);
  const std::string text = kiv::json::write(result);
  // Reading the text back must give an equal result, so a field that is written but not read, or
  // the reverse, shows up here.
  EXPECT_EQ(kiv::json::read<VerificationResult>(text), result);
  // Every object of the report is written with sorted members.
  EXPECT_EQ(kiv::json::to_string(kiv::json::parse(text)), text);
}

struct LimitCase {
  const char* name;
  int actions;
  std::uint64_t limit;
  bool warned;
};

// The warning needs strictly more actions than the limit: 3 of 3 passes, 4 of 3 warns. A limit of
// 0 is a real limit and does not mean unlimited, so one action already exceeds it while an empty
// plan does not.
TEST(VerifyPlan, ResourceBound) {
  const std::vector<LimitCase> cases = {
      {"limit 0, one action", 1, 0, true},
      {"exactly at the limit", 3, 3, false},
      {"one over the limit", 4, 3, true},
      {"limit 0, no actions", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string actions = "[";
    // Builds the ids a0, a1 and so on, with a comma before each action but the first, so a count
    // of 0 still gives the valid text "[]".
    for (int i = 0; i < c.actions; ++i) {
      if (i) actions += ",";
      actions += R"({"id":"a)" + std::to_string(i) + R"(","type":"assertion"})";
    }
    actions += "]";
    const VerificationResult result = verify_with_registry(plan(actions), nullptr, nullptr, c.limit);
    EXPECT_TRUE(result.valid);
    EXPECT_EQ(check_named(result, "resource_bounds").findings, c.warned ? 1u : 0u);
    EXPECT_EQ(check_named(result, "resource_bounds").verifies,
              "action count is within the limit (" + std::to_string(c.limit) + ")");
    // The warning hangs on the first action, a0, and not on the one that crosses the limit. It
    // also appears among the residual risks, but the plan stays valid.
    if (c.warned) {
      EXPECT_EQ(messages(result), std::vector<std::string>{"a0|warning|excessive actions: " +
                                                           std::to_string(c.actions) + " (limit " +
                                                           std::to_string(c.limit) + ")"});
      EXPECT_EQ(result.evidence.residual_risks, std::vector<std::string>{"1 warning(s) not blocking the verdict"});
    } else {
      EXPECT_TRUE(result.issues.empty());
    }
  }
}

struct LoopCase {
  const char* name;
  const char* actions;
  std::vector<std::string> issues;
  bool valid;
};

// Identical calls are grouped, and each group yields one issue filed under "proposal" instead of
// an action id. Two equal calls give a warning and the plan stays valid; three give an error and
// it does not. Parameters are compared as JSON values, so member order is irrelevant, but 1 and
// 1.0 count as different.
TEST(VerifyPlan, LoopDetection) {
  const std::vector<LoopCase> cases = {
      {"two identical calls",
       R"([{"id":"a","type":"tool_call","tool":"fetch","parameters":{"u":1}},
           {"id":"b","type":"tool_call","tool":"fetch","parameters":{"u":1}}])",
       {"proposal|warning|duplicate tool call: fetch (2x)"},
       true},
      {"three identical calls",
       R"([{"id":"a","type":"tool_call","tool":"fetch"},{"id":"b","type":"tool_call","tool":"fetch"},
           {"id":"c","type":"tool_call","tool":"fetch"}])",
       {"proposal|error|repeated identical tool call: fetch (3x) — likely loop"},
       false},
      {"parameters in another member order are the same call",
       R"([{"id":"a","type":"tool_call","tool":"fetch","parameters":{"u":1,"v":2}},
           {"id":"b","type":"tool_call","tool":"fetch","parameters":{"v":2,"u":1}}])",
       {"proposal|warning|duplicate tool call: fetch (2x)"},
       true},
      {"different parameters are not a loop",
       R"([{"id":"a","type":"tool_call","tool":"fetch","parameters":{"u":1}},
           {"id":"b","type":"tool_call","tool":"fetch","parameters":{"u":1.0}}])",
       {},
       true},
      {"a namespaced tool is shown by its name before the first colon",
       R"([{"id":"a","type":"tool_call","tool":"ns:fetch"},{"id":"b","type":"tool_call","tool":"ns:fetch"}])",
       {"proposal|warning|duplicate tool call: ns (2x)"},
       true},
      {"other action types are not counted",
       R"([{"id":"a","type":"assertion"},{"id":"b","type":"assertion"},{"id":"c","type":"assertion"}])",
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No registry is passed, so made-up tool names such as fetch raise no further issues and the
    // list holds loop findings alone.
    const VerificationResult result = verify_with_registry(plan(c.actions), nullptr, nullptr, 30);
    EXPECT_EQ(messages(result), c.issues);
    EXPECT_EQ(result.valid, c.valid);
    EXPECT_EQ(check_named(result, "loop_detection").findings, c.issues.size());
  }
}

struct WalkCase {
  const char* name;
  const char* actions;
  const char* initial;  // nullptr: none
  std::vector<std::string> issues;
  std::vector<std::vector<std::string>> levels;
};

// A dependency orders two actions when its writer stands earlier in the plan. If the reader comes
// first, both land in one level, {r, w}, and r is walked before the value exists, hence the error.
// Within a level, effects are applied in plan order, so the last case's assertion already sees x.
// A key counts as available by being present: an initial value of null is enough.
TEST(VerifyPlan, PreconditionsAndStateDependencies) {
  const std::vector<WalkCase> cases = {
      {"dependency written at an earlier level",
       R"([{"id":"w","type":"state_write","parameters":{"key":"k","value":1}},
           {"id":"r","type":"state_read","parameters":{"key":"k"},"state_dependencies":["k"]}])",
       nullptr,
       {},
       {{"w"}, {"r"}}},
      {"dependency with no writer and no initial value",
       R"([{"id":"r","type":"state_read","state_dependencies":["k"]}])",
       nullptr,
       {"r|error|state dependency 'k' not available at this point"},
       {{"r"}}},
      {"dependency supplied by the initial state",
       R"([{"id":"r","type":"state_read","state_dependencies":["k"]}])",
       R"({"k":null})",
       {},
       {{"r"}}},
      {"writer after the reader gives no ordering",
       R"([{"id":"r","type":"state_read","state_dependencies":["k"]},
           {"id":"w","type":"state_write","parameters":{"key":"k","value":1}}])",
       nullptr,
       {"r|error|state dependency 'k' not available at this point"},
       {{"r", "w"}}},
      {"failing preconditions, each reported",
       R"([{"id":"a","type":"assertion","preconditions":[{"key":"x","operator":"exists"},
           {"key":"n","operator":"gt","value":5}]}])",
       R"({"n":3})",
       {"a|error|precondition will fail: key 'x' does not exist",
        "a|error|precondition will fail: 'n' is Number(3), need gt Number(5)"},
       {{"a"}}},
      {"a precondition sees the effects of earlier actions in the same level",
       R"([{"id":"w","type":"tool_call","tool":"t","expected_effects":{"x":1}},
           {"id":"a","type":"assertion","preconditions":[{"key":"x","value":1}]}])",
       nullptr,
       {},
       {{"w", "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The named local keeps the initial state alive while the verifier uses a pointer to it; a row
    // without one passes null instead of an empty map.
    const StateMap initial = c.initial ? state(c.initial) : StateMap{};
    const VerificationResult result = verify_with_registry(plan(c.actions), c.initial ? &initial : nullptr, nullptr, 30);
    EXPECT_EQ(messages(result), c.issues);
    EXPECT_EQ(result.execution_levels, c.levels);
    // Valid only when the list is empty, which holds here because the expected issues in this
    // table are errors. In the loop table, warnings leave a plan valid.
    EXPECT_EQ(result.valid, c.issues.empty());
  }
}

// Action a fails its precondition and b lacks its dependency. With the option on, neither y nor z
// reaches the simulated state; with it off, both do. The issues are the same either way, so the
// option affects the simulation and not the verdict.
TEST(VerifyPlan, SkipFailedEffects) {
  const ir::ActionProposal p = plan(R"([
    {"id":"a","type":"assertion","preconditions":[{"key":"x","operator":"exists"}],"expected_effects":{"y":1}},
    {"id":"b","type":"state_read","state_dependencies":["missing"],"expected_effects":{"z":1}}])");
  const VerificationResult skipped = verify_plan(p, VerifyOptions{.skip_failed_effects = true});
  EXPECT_TRUE(skipped.simulated_state.empty());
  const VerificationResult applied = verify_plan(p, VerifyOptions{.skip_failed_effects = false});
  EXPECT_EQ(kiv::json::to_value(applied.simulated_state), kiv::json::parse(R"({"y":1,"z":1})"));
  EXPECT_EQ(messages(skipped), messages(applied));
}

// Registry and schemas are optional so that a row can tell "not supplied" from "supplied but
// empty": the first leaves a named tool unchecked, the second knows no tool and reports it.
struct ToolCase {
  const char* name;
  const char* actions;
  std::optional<ToolNames> registry;
  std::optional<std::vector<ir::ToolSchema>> schemas;
  std::vector<std::string> issues;
  bool tool_existence_ran;
  const char* tool_existence_verifies;
  // Findings are counted in two places: a missing or unregistered tool belongs to tool_existence,
  // a missing or mistyped parameter to param_schema.
  std::uint64_t tool_findings;
  std::uint64_t schema_findings;
};

// Takes arbitrary JSON for the parameters, since one case needs an array there to show that a
// non-object is passed over.
ir::ToolSchema schema(const char* name, const char* parameters) {
  ir::ToolSchema s = ir::tool_schema_named(name);
  s.parameters = kiv::json::parse(parameters);
  return s;
}

// In the parameter case, n passes because 3.0 has no fractional part, while m fails at 3.5. For o,
// a boolean matches neither string nor null. The required entry 7 is skipped because it is not a
// string, s because its type is an object, and free because it has no type. With q missing, that
// leaves three findings. A type array without usable names differs: it matches nothing, so even
// null is refused.
TEST(VerifyPlan, ToolChecks) {
  const char* registered = "every tool_call names a registered tool";
  const std::vector<ToolCase> cases = {
      {"no tool named, no registry",
       R"([{"id":"a","type":"tool_call"}])",
       std::nullopt,
       std::nullopt,
       {"a|error|tool_call action has no tool specified"},
       true,
       "tool_call structural well-formedness (a tool is named); registry not supplied so existence unchecked",
       1,
       0},
      {"no registry checks nothing",
       R"([{"id":"a","type":"tool_call","tool":"x"}])",
       std::nullopt,
       std::nullopt,
       {},
       false,
       "(skipped — no tool registry supplied)",
       0,
       0},
      {"an empty registry knows no tool",
       R"([{"id":"a","type":"tool_call","tool":"x"}])",
       ToolNames{},
       std::nullopt,
       {"a|error|tool 'x' is not registered"},
       true,
       registered,
       1,
       0},
      {"registered tool",
       R"([{"id":"a","type":"tool_call","tool":"x"}])",
       ToolNames{"x"},
       std::nullopt,
       {},
       true,
       registered,
       0,
       0},
      {"empty schemas know no tool, and the registry is ignored",
       R"([{"id":"a","type":"tool_call","tool":"x"}])",
       ToolNames{"x"},
       std::vector<ir::ToolSchema>{},
       {"a|error|tool 'x' is not registered"},
       true,
       registered,
       1,
       0},
      {"parameter checks",
       R"([{"id":"a","type":"tool_call","tool":"x","parameters":{"n":3.0,"m":3.5,"o":true,"free":[],"s":1}}])",
       std::nullopt,
       std::vector<ir::ToolSchema>{schema("x", R"({"required":["q","n",7],"properties":{
           "n":{"type":"integer"},"m":{"type":"integer"},"o":{"type":["string","null"]},
           "s":{"type":{"weird":1}},"free":{"description":"no type"}}})")},
       {"a|error|tool 'x': missing required parameter 'q'",
        "a|error|tool 'x': parameter 'm' has wrong type: expected integer, got number",
        "a|error|tool 'x': parameter 'o' has wrong type: expected string|null, got boolean"},
       true,
       registered,
       0,
       3},
      {"a type array without names matches nothing",
       R"([{"id":"a","type":"tool_call","tool":"x","parameters":{"v":null}}])",
       std::nullopt,
       std::vector<ir::ToolSchema>{schema("x", R"({"properties":{"v":{"type":[1]}}})")},
       {"a|error|tool 'x': parameter 'v' has wrong type: expected , got null"},
       true,
       registered,
       0,
       1},
      {"a later schema of the same name replaces an earlier one",
       R"([{"id":"a","type":"tool_call","tool":"x","parameters":{"v":"s"}}])",
       std::nullopt,
       std::vector<ir::ToolSchema>{schema("x", R"({"required":["w"]})"), schema("x", R"({})")},
       {},
       true,
       registered,
       0,
       0},
      {"a schema whose parameters is not an object is not checked",
       R"([{"id":"a","type":"tool_call","tool":"x","parameters":{"v":"s"}}])",
       std::nullopt,
       std::vector<ir::ToolSchema>{schema("x", R"(["required"])")},
       {},
       true,
       registered,
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The map is a local because the options hold a pointer to it during the call. For an empty
    // schema list it is empty too, but its address is still passed, so the check runs and finds no
    // tool.
    const ToolSchemas schemas = c.schemas ? schemas_by_name(*c.schemas) : ToolSchemas{};
    const VerificationResult result =
        verify_plan(plan(c.actions), VerifyOptions{.registry = c.registry ? &*c.registry : nullptr,
                                                   .schemas = c.schemas ? &schemas : nullptr});
    EXPECT_EQ(messages(result), c.issues);
    // The expected issues in this table are errors, so one is enough to make the plan invalid.
    EXPECT_EQ(result.valid, c.issues.empty());
    // Without a registry this check runs only if it has something to say: a call that names no
    // tool sets ran to true with its own wording, while a named tool leaves the check skipped.
    const CheckRecord& existence = check_named(result, "tool_existence");
    EXPECT_EQ(existence.ran, c.tool_existence_ran);
    EXPECT_EQ(existence.verifies, c.tool_existence_verifies);
    EXPECT_EQ(existence.findings, c.tool_findings);
    const CheckRecord& params = check_named(result, "param_schema");
    // Whether parameters were checked depends on schemas being supplied, even an empty list, and
    // not on a tool being found in them.
    EXPECT_EQ(params.ran, c.schemas.has_value());
    EXPECT_EQ(params.findings, c.schema_findings);
  }
}

// A long tool name or state key from the plan is quoted by its start and its length.
TEST(VerifyPlan, LongNamesAreQuotedByAnExcerpt) {
  // A name of two million bytes would otherwise be copied whole into two messages. The quote
  // closes after the first 200 bytes, and the note with the full length follows outside it.
  const std::string name(2'000'000, 't');
  const std::string quoted = "'" + std::string(200, 't') + "' (first 200 of 2000000 bytes)";
  // An empty registry passed by address makes the existence check run and reject the name; null
  // would skip it and leave a single issue.
  const ToolNames none;
  const VerificationResult result = verify_plan(
      plan(R"([{"id":"a","type":"tool_call","tool":")" + name + R"(","state_dependencies":[")" + name + R"("]}])"),
      VerifyOptions{.registry = &none});
  EXPECT_EQ(messages(result),
            (std::vector<std::string>{"a|error|state dependency " + quoted + " not available at this point",
                                      "a|error|tool " + quoted + " is not registered"}));
}

// Integer is judged by value and not by spelling, so 3.0 matches while 3.5 and the string "3" do
// not. A type name the matcher does not know, such as uuid, matches whatever value it is given, so
// an unfamiliar schema raises no error.
TEST(VerifyPlan, JsonTypeMatching) {
  struct Case {
    const char* type;
    const char* value;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"integer", "3", true},       {"integer", "3.0", true},    {"integer", "-3", true},
      {"integer", "3.5", false},    {"integer", "\"3\"", false}, {"number", "-1.5", true},
      {"number", "null", false},    {"null", "null", true},      {"boolean", "false", true},
      {"string", "\"\"", true},     {"array", "{}", false},      {"object", "{}", true},
      {"uuid", "[1]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    EXPECT_EQ(json_type_matches(c.type, kiv::json::parse(c.value)), c.matches);
  }
}

// Writers of a key are the actions that name it in a state_write or in expected_effects; write_set
// is not consulted. Each pair is reported in plan order unless either side declares the key as a
// state dependency. In the repeated-id case, the second a has no dependencies and replaces the
// first one's entry, so the declaration of k is lost and the pair a, b is reported.
TEST(VerifyPlan, WriteConflicts) {
  struct Case {
    const char* name;
    const char* actions;
    std::vector<WriteConflict> conflicts;
  };
  const std::vector<Case> cases = {
      {"two writers, neither declares the key",
       R"([{"id":"a","type":"state_write","parameters":{"key":"k","value":1}},
           {"id":"b","type":"state_write","parameters":{"key":"k","value":2}}])",
       {{"a", "b", "k"}}},
      {"the later writer declares the key",
       R"([{"id":"a","type":"state_write","parameters":{"key":"k","value":1}},
           {"id":"b","type":"state_write","parameters":{"key":"k","value":2},"state_dependencies":["k"]}])",
       {}},
      {"the earlier writer declares the key",
       R"([{"id":"a","type":"tool_call","tool":"t","expected_effects":{"k":1},"state_dependencies":["k"]},
           {"id":"b","type":"tool_call","tool":"u","expected_effects":{"k":2}}])",
       {}},
      {"three writers give every pair; one action writing a key twice counts once",
       R"([{"id":"a","type":"state_write","parameters":{"key":"k"},"expected_effects":{"k":0}},
           {"id":"b","type":"tool_call","tool":"t","expected_effects":{"k":1}},
           {"id":"c","type":"tool_call","tool":"u","expected_effects":{"k":2}}])",
       {{"a", "b", "k"}, {"a", "c", "k"}, {"b", "c", "k"}}},
      {"declared dependencies are filed by id, the later action replacing the earlier",
       R"([{"id":"a","type":"tool_call","tool":"t","expected_effects":{"k":1},"state_dependencies":["k"]},
           {"id":"b","type":"tool_call","tool":"u","expected_effects":{"k":2}},
           {"id":"a","type":"assertion"}])",
       {{"a", "b", "k"}}},
      {"write_set does not count",
       R"([{"id":"a","type":"tool_call","tool":"t","write_set":["k"]},
           {"id":"b","type":"tool_call","tool":"u","write_set":["k"]}])",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VerificationResult result = verify_with_registry(plan(c.actions), nullptr, nullptr, 30);
    EXPECT_EQ(result.conflicts, c.conflicts);
    EXPECT_EQ(check_named(result, "write_conflicts").findings, c.conflicts.size());
    std::vector<std::string> warnings;
    for (const auto& issue : result.issues) {
      // Picks out the conflict warnings because a row can raise other issues too: where the
      // earlier writer declares k, nothing has produced k yet and a dependency error appears next
      // to the empty conflict list.
      if (issue.message.starts_with("write conflict")) warnings.push_back(issue.action_id + "|" + issue.message);
    }
    std::vector<std::string> expected;
    // Each conflict must also show up as one warning, filed under the first writer and naming the
    // second, in the same order as the conflict list.
    for (const auto& w : c.conflicts) {
      expected.push_back(w.first + "|write conflict on '" + w.key + "' with action " + w.second +
                         " (no dependency declared)");
    }
    EXPECT_EQ(warnings, expected);
  }
  // Runs the first row again for its written form: a conflict becomes an array of first writer,
  // second writer and key. The same conflict counts twice in the residual risks, once as a
  // conflict and once as a warning.
  const VerificationResult one = verify_with_registry(plan(cases[0].actions), nullptr, nullptr, 30);
  EXPECT_EQ(kiv::json::write(one.conflicts), R"([["a","b","k"]])");
  EXPECT_EQ(one.evidence.residual_risks,
            (std::vector<std::string>{"1 undeclared write conflict(s) — last-writer-wins at runtime",
                                      "1 warning(s) not blocking the verdict"}));
}

// Each finding carries its kind from where it was found; the kind decides, not the message: a
// tool whose name spells an exempt phrase is still an unregistered tool.
TEST(VerifyPlan, EachIssueCarriesTheKindItWasFoundAs) {
  // Registering t alone makes the tool named "precondition will fail" the unregistered one, and x
  // fails for having no tool at all. Both must carry the plain error code.
  const ToolNames registry{"t"};
  const StateMap initial = state(R"({"n":3})");
  // The limit of 2 against nine actions adds the first warning. The three bare calls of t form one
  // group and the two with q set to 1 another, which gives one error and one warning. Issues come
  // out check by check, not action by action: action count, loops, preconditions and dependencies,
  // then tools.
  const VerificationResult result = verify_with_registry(plan(R"([
    {"id":"a","type":"assertion","preconditions":[{"key":"n","operator":"gt","value":5}]},
    {"id":"r","type":"state_read","state_dependencies":["missing"]},
    {"id":"u","type":"tool_call","tool":"precondition will fail"},
    {"id":"l1","type":"tool_call","tool":"t"},{"id":"l2","type":"tool_call","tool":"t"},
    {"id":"l3","type":"tool_call","tool":"t"},
    {"id":"d1","type":"tool_call","tool":"t","parameters":{"q":1}},
    {"id":"d2","type":"tool_call","tool":"t","parameters":{"q":1}},
    {"id":"x","type":"tool_call"}])"), &initial, &registry, 2);
  std::vector<std::string> kinds;
  for (const auto& issue : result.issues) {
    // The code is turned into its number so that it can be compared inside the same string as the
    // id and severity.
    kinds.push_back(issue.action_id + "|" + issue.severity + "|" + std::to_string(static_cast<int>(issue.code)));
  }
  const auto kind = [](const char* id, const char* severity, IssueCode code) {
    return std::string(id) + "|" + severity + "|" + std::to_string(static_cast<int>(code));
  };
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       kind("a", "warning", IssueCode::warning),  // more than 2 actions
                       kind("proposal", "error", IssueCode::repeated_tool_call),
                       kind("proposal", "warning", IssueCode::warning),
                       kind("a", "error", IssueCode::precondition_will_fail),
                       kind("r", "error", IssueCode::not_yet_available),
                       kind("u", "error", IssueCode::error),
                       kind("x", "error", IssueCode::error),
                   }));
}

// The starting value depends on how well tool calls can be checked: 1.0 with schemas or with no
// tool calls, 0.8 with a registry alone, 0.65 with neither. One untested region then takes off
// 0.02, as the single-call rows show. In the large plan, regions and warnings together take off
// 0.45.
TEST(VerifyPlan, Confidence) {
  // 20 tool calls with distinct tools give 20 untested regions; 5 pairs of
  // writers give 5 warnings.
  std::string many = "[";
  // Each entry ends in a comma because the writers follow. The tool names differ from one another
  // so that no loop warning joins the five expected ones.
  for (int i = 0; i < 20; ++i) {
    many += R"({"id":"t)" + std::to_string(i) + R"(","type":"tool_call","tool":"x)" + std::to_string(i) + R"("},)";
  }
  // Each round adds two writers of one key, such as w0a and w0b on k0, and neither declares it,
  // which makes one conflict warning. The last round leaves out the trailing comma to keep the
  // JSON valid.
  for (int i = 0; i < 5; ++i) {
    many += R"({"id":"w)" + std::to_string(i) + R"(a","type":"state_write","parameters":{"key":"k)" + std::to_string(i) +
            R"("}},{"id":"w)" + std::to_string(i) + R"(b","type":"state_write","parameters":{"key":"k)" +
            std::to_string(i) + R"("}})" + (i < 4 ? "," : "");
  }
  many += "]";
  std::vector<ir::ToolSchema> all;
  // Covers x0 to x19, so that no call in the large plan is reported as unregistered.
  for (int i = 0; i < 20; ++i) all.push_back(ir::tool_schema_named("x" + std::to_string(i)));
  const ToolSchemas schemas = schemas_by_name(all);
  const ToolNames registry{"t"};

  struct Case {
    const char* name;
    const char* actions;
    bool with_registry;
    bool with_schemas;
    double confidence;
  };
  const std::vector<Case> cases = {
      {"no tool calls", R"([{"id":"a","type":"assertion"}])", false, false, 1.0},
      {"tool call with schemas", R"([{"id":"a","type":"tool_call","tool":"x0"}])", false, true, 1.0 - 0.02},
      {"tool call with a registry", R"([{"id":"a","type":"tool_call","tool":"t"}])", true, false, 0.8 - 0.02},
      {"tool call with neither", R"([{"id":"a","type":"tool_call","tool":"t"}])", false, false, 0.65 - 0.02},
      {"20 untested regions and 5 warnings with schemas", many.c_str(), false, true, 0.55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The large plan has 30 actions. The limit of 100 keeps an action-count warning from changing
    // the number of warnings, and with it the confidence.
    const VerificationResult result =
        verify_plan(plan(c.actions), VerifyOptions{.registry = c.with_registry ? &registry : nullptr,
                                                   .schemas = c.with_schemas ? &schemas : nullptr,
                                                   .max_actions = 100});
    // Compared with a small tolerance because decimal steps such as 0.02 are not exact in binary.
    EXPECT_NEAR(result.evidence.confidence, c.confidence, 1e-12);
  }
}

// The extra assumption is appended after the two standing ones, which is why the last entry is
// read. Once schemas are supplied it disappears and the size is back to 2.
TEST(VerifyPlan, AssumptionAboutParametersWithoutSchemas) {
  const ir::ActionProposal p = plan(R"([{"id":"a","type":"tool_call","tool":"t"}])");
  EXPECT_EQ(verify_with_registry(p, nullptr, nullptr, 30).evidence.assumptions.back(),
            "tool_call parameters are well-formed (no schemas supplied to check them)");
  const ToolSchemas schemas = schemas_by_name({ir::tool_schema_named("t")});
  EXPECT_EQ(verify_with_schemas(p, nullptr, schemas, 30).evidence.assumptions.size(), 2u);
}

// Forty writes exceed the limit of 30 used elsewhere in these tests, yet all take effect. The
// gated write is dropped while x is missing and goes through once the initial state has x, even
// with the value 0. The tool call names no tool, which the verifier reports as an error, but its
// expected effect is still applied.
TEST(Simulate, SkipsEffectsOfFailingActionsAndIgnoresLimits) {
  std::string actions = "[";
  for (int i = 0; i < 40; ++i) {
    actions += R"({"id":"w)" + std::to_string(i) + R"(","type":"state_write","parameters":{"key":"k)" +
               std::to_string(i) + R"(","value":)" + std::to_string(i) + "}},";
  }
  actions += R"({"id":"gated","type":"state_write","parameters":{"key":"g","value":1},
                 "preconditions":[{"key":"x","operator":"exists"}]},
                {"id":"t","type":"tool_call","expected_effects":{"made":true}}])";
  const StateMap out = simulate(plan(actions), nullptr);
  EXPECT_EQ(out.size(), 41u);  // k0..k39 and "made"; no "g"
  EXPECT_FALSE(out.contains("g"));
  EXPECT_EQ(out.at("made"), Value(true));
  const StateMap initial = state(R"({"x":0})");
  EXPECT_TRUE(simulate(plan(actions), &initial).contains("g"));
}

// A dependency stays if some action in the plan writes its key, wherever that action stands: later
// is written after r reads it and is kept. Nothing writes a or gone, so both go, including the
// second a. Surviving entries keep their order and duplicates, so the first list ends as later, w,
// later.
TEST(Optimize, DropsDependenciesNoActionWrites) {
  const ir::ActionProposal p = plan(R"([
    {"id":"r","type":"state_read","parameters":{"key":"a"},"state_dependencies":["a","later","a","w","later"]},
    {"id":"w","type":"state_write","parameters":{"key":"w","value":1},"max_retries":7,"metadata":{"m":1}},
    {"id":"t","type":"tool_call","tool":"x","expected_effects":{"later":1},"state_dependencies":["gone"]}])");
  // Starts from a copy and changes two dependency lists, so the comparison also proves that
  // retries, metadata and the other fields pass through untouched.
  ir::ActionProposal expected = p;
  expected.actions[0].state_dependencies = {"later", "w", "later"};
  expected.actions[2].state_dependencies = {};
  const ir::ActionProposal out = optimize(p);
  EXPECT_EQ(out, expected);

  // A plan without actions must keep its source and context too.
  ir::ActionProposal empty = plan("[]");
  empty.source = "agent";
  empty.context["c"] = Value(1);
  EXPECT_EQ(optimize(empty), empty);
}

struct EquivalenceCase {
  const char* name;
  const char* first;
  const char* second;
  bool equivalent;
};

// Both plans are simulated from each test state and must end in equal states each time, so action
// ids, order and tool calls without effects do not matter. Values are compared strictly: 1 differs
// from 1.0. The precondition case needs the empty state to fail, because with x present both plans
// write z.
TEST(Equivalent, ComparesFinalStatesOverTheTestStates) {
  const std::vector<EquivalenceCase> cases = {
      {"same writes in another order",
       R"([{"id":"a","type":"state_write","parameters":{"key":"p","value":1}},
           {"id":"b","type":"state_write","parameters":{"key":"q","value":2}}])",
       R"([{"id":"c","type":"state_write","parameters":{"key":"q","value":2}},
           {"id":"d","type":"state_write","parameters":{"key":"p","value":1}}])",
       true},
      {"a tool call without effects changes nothing",
       R"([{"id":"a","type":"state_write","parameters":{"key":"p","value":1}}])",
       R"([{"id":"a","type":"state_write","parameters":{"key":"p","value":1}},{"id":"t","type":"tool_call","tool":"x"}])",
       true},
      {"1 is not 1.0",
       R"([{"id":"a","type":"state_write","parameters":{"key":"x","value":1}}])",
       R"([{"id":"a","type":"state_write","parameters":{"key":"x","value":1.0}}])",
       false},
      {"writing the value a test state already holds differs from the empty test state",
       R"([{"id":"a","type":"state_write","parameters":{"key":"x","value":1}}])",
       "[]",
       false},
      {"a precondition that fails in the empty test state",
       R"([{"id":"a","type":"state_write","parameters":{"key":"z","value":1},"preconditions":[{"key":"x","operator":"exists"}]}])",
       R"([{"id":"a","type":"state_write","parameters":{"key":"z","value":1}}])",
       false},
      {"two empty proposals", "[]", "[]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equivalent(plan(c.first), plan(c.second)), c.equivalent);
    // Swapping the two plans must not change the answer.
    EXPECT_EQ(equivalent(plan(c.second), plan(c.first)), c.equivalent);
  }
  // The two built-in states complement each other: writing x as 1 is invisible from the second but
  // shows from the empty one.
  EXPECT_EQ(kiv::json::write(builtin_test_states()), R"([{},{"x":1,"y":2}])");
  // Only the given test states are tried.
  const std::vector<StateMap> only_x{state(R"({"x":1})")};
  // Starting from x already at 1, the write changes nothing, so the pair that differs over the
  // built-in states is equivalent here.
  EXPECT_TRUE(equivalent(plan(cases[3].first), plan(cases[3].second), only_x));
  // With no test states there is nothing to disagree on, so plans that differ are reported as
  // equivalent. A caller that builds its own list has to make sure it is not empty for the answer
  // to mean something.
  EXPECT_TRUE(equivalent(plan(cases[3].first), plan("[]"), std::span<const StateMap>{}));
}

}  // namespace
}  // namespace kiv::verify
