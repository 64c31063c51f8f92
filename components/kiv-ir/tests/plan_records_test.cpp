/*
 * Fixes the JSON form of the plan records: actions, preconditions, state assumptions and
 * proposals. For each record, one table pairs input with the text expected back and another pairs
 * bad input with its error message; shared helpers run both kinds. Defaults that no literal can
 * hold, namely new ids and the time of decoding, are checked on the decoded structs instead.
 * Actions contain preconditions and assumptions, and proposals contain actions, so a change to an
 * inner record also shows in the tables of the outer ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "kiv/ir/plan.hpp"
#include "kiv/json/timestamp.hpp"
#include "kiv/testing/record_cases.hpp"

namespace kiv::ir {
namespace plan_records_test {

using kiv::json::Value;
using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

// The members every action carries when only `id` and `type` are given.
#define DEFAULT_ACTION_TAIL                                                                      \
  "\"parameters\":{},\"preconditions\":[],\"expected_effects\":{},\"state_dependencies\":[],"    \
  "\"read_set\":[],\"write_set\":[],\"assumptions\":[],\"invocation_mode\":\"one_shot\","        \
  "\"idempotent\":false,\"max_retries\":3,\"failure_behavior\":\"abort\",\"metadata\":{}}"

// The braces mark the spot that unknown_type fills. They have to stay in the text: without them
// find returns npos and replace throws std::out_of_range.
constexpr const char* kTypeVariants =
    "unknown variant `{}`, expected one of `tool_call`, `state_write`, `state_read`, `assertion`";

// Works on a copy of the template and swaps the two placeholder characters for the name, so the
// list of accepted variants is written once for several rows.
std::string unknown_type(const std::string& name) {
  std::string m = kTypeVariants;
  return m.replace(m.find("{}"), 2, name);
}

// Accepts eight lowercase hex digits, a dash and three more, such as 0a1b2c3d-4e5. Generated ids
// differ from run to run, so the tests can check only their shape.
bool is_short_id(const std::string& id) {
  // Static, so the pattern is compiled on the first call and reused afterwards.
  static const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{3}$");
  return std::regex_match(id, pattern);
}

// In a row the input comes first and the expected output second. Output members follow one fixed
// order whatever the input order was. A null tool is dropped, but an empty tool text is a value
// and is written back. The retry and timeout limits in the third row are the largest u32 and u64;
// a double has 53 bits of precision and would round the larger one, so it has to be kept as an
// integer throughout.
TEST(ActionCodec, RoundTrips) {
  expect_round_trips<Action>({
      // Only the required member and an id: 14 members out, no tool, no timeout.
      {R"({"id":"a1","type":"tool_call"})", R"({"id":"a1","type":"tool_call",)" DEFAULT_ACTION_TAIL},
      // Members in another order, a null tool, a zero timeout and retry budget,
      // an unlisted member that disappears.
      {R"({"timeout_ms":0,"priority":7,"tool":null,"type":"state_write","max_retries":0,"id":"a2"})",
       R"({"id":"a2","type":"state_write","parameters":{},"preconditions":[],"expected_effects":{},)"
       R"("state_dependencies":[],"read_set":[],"write_set":[],"assumptions":[],)"
       R"("invocation_mode":"one_shot","idempotent":false,"max_retries":0,"failure_behavior":"abort",)"
       R"("timeout_ms":0,"metadata":{}})"},
      // Every member set; nested free-form values keep their keys sorted.
      {R"({"id":"a3","type":"tool_call","tool":"search","parameters":{"q":{"z":1,"a":[1.5,-2,null]}},)"
       R"("preconditions":[{"key":"k","operator":"gt","value":3,"description":"d"}],)"
       R"("expected_effects":{"out":true},"state_dependencies":["s"],"read_set":["r"],"write_set":["w"],)"
       R"("assumptions":[{"key":"k","expected_value":"v","read_version":4}],"invocation_mode":"long_running",)"
       R"("idempotent":true,"max_retries":4294967295,"failure_behavior":"skip","timeout_ms":18446744073709551615,)"
       R"("metadata":{"note":"x"}})",
       R"({"id":"a3","type":"tool_call","tool":"search","parameters":{"q":{"a":[1.5,-2,null],"z":1}},)"
       R"("preconditions":[{"key":"k","operator":"gt","value":3,"description":"d"}],)"
       R"("expected_effects":{"out":true},"state_dependencies":["s"],"read_set":["r"],"write_set":["w"],)"
       R"("assumptions":[{"key":"k","expected_value":"v","read_version":4}],"invocation_mode":"long_running",)"
       R"("idempotent":true,"max_retries":4294967295,"failure_behavior":"skip","timeout_ms":18446744073709551615,)"
       R"("metadata":{"note":"x"}})"},
      // Enumerations also read from the one-member object form; empty texts stay.
      {R"({"id":"","type":{"assertion":null},"tool":"","failure_behavior":{"retry":null},"invocation_mode":"streaming"})",
       R"({"id":"","type":"assertion","tool":"","parameters":{},"preconditions":[],"expected_effects":{},)"
       R"("state_dependencies":[],"read_set":[],"write_set":[],"assumptions":[],)"
       R"("invocation_mode":"streaming","idempotent":false,"max_retries":3,"failure_behavior":"retry",)"
       R"("metadata":{}})"},
      // Array form: members in order, trailing defaulted members left off.
      {R"(["a4","state_read"])", R"({"id":"a4","type":"state_read",)" DEFAULT_ACTION_TAIL},
      {R"(["a5","tool_call","t",{"k":1},[],{},[],[],[],[],"one_shot",true,1,"retry",50,{}])",
       R"({"id":"a5","type":"tool_call","tool":"t","parameters":{"k":1},"preconditions":[],"expected_effects":{},)"
       R"("state_dependencies":[],"read_set":[],"write_set":[],"assumptions":[],"invocation_mode":"one_shot",)"
       R"("idempotent":true,"max_retries":1,"failure_behavior":"retry","timeout_ms":50,"metadata":{}})"},
  });
}

// Null is accepted for the optional tool, as the round trips show, but not for members such as
// idempotent or metadata: their default replaces an absent member, not a null one. Variant names
// are case-sensitive, so Tool_call is unknown. 4294967296 is one more than a u32 can hold and is
// rejected instead of wrapping to 0. An error in a nested precondition is reported with that
// record's own message.
TEST(ActionCodec, Failures) {
  // The strings behind the c_str() calls are temporaries that live until this whole call
  // expression ends, so the pointers are valid for the helper but must not be kept beyond it.
  expect_failures<Action>({
      {R"({"id":"a1"})", "missing field `type`"},
      {R"({"type":"launch"})", unknown_type("launch").c_str()},
      {R"({"type":"Tool_call"})", unknown_type("Tool_call").c_str()},
      {R"({"type":"tool_call","type":"tool_call"})", "duplicate field `type`", true},
      {R"({"type":"tool_call","id":"a","id":"a"})", "duplicate field `id`", true},
      {R"({"type":5})", "expected value", true},
      {R"({"type":"tool_call","max_retries":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"tool_call","max_retries":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"tool_call","max_retries":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"tool_call","timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"tool_call","tool":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"tool_call","idempotent":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"type":"tool_call","idempotent":null})", "invalid type: unit value, expected a boolean"},
      {R"({"type":"tool_call","parameters":[]})", "invalid type: sequence, expected a map"},
      {R"({"type":"tool_call","metadata":null})", "invalid type: unit value, expected a map"},
      {R"({"type":"tool_call","read_set":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"type":"tool_call","failure_behavior":"ignore"})",
       "unknown variant `ignore`, expected one of `abort`, `retry`, `skip`"},
      {R"({"type":"tool_call","invocation_mode":"batch"})",
       "unknown variant `batch`, expected one of `one_shot`, `streaming`, `long_running`"},
      {R"({"type":"tool_call","preconditions":[{"operator":"eq"}]})", "missing field `key`"},
      {R"("tool_call")", R"(invalid type: string "tool_call", expected struct Action)"},
      // The length named is the index of the first member that cannot be left off.
      {"[]", "invalid length 1, expected struct Action with 16 elements"},
      {R"(["a1"])", "invalid length 1, expected struct Action with 16 elements"},
  });
}

// Looks at the struct itself, which the written JSON cannot fully show: absent optionals are
// nullopt here, while in the output they are simply missing.
TEST(ActionCodec, DefaultsOfAnActionWithOnlyType) {
  const Action a = kiv::json::read<Action>(R"({"type":"tool_call"})");
  EXPECT_TRUE(is_short_id(a.id)) << a.id;
  EXPECT_EQ(a.type, ActionType::tool_call);
  EXPECT_EQ(a.tool, std::nullopt);
  EXPECT_EQ(a.timeout_ms, std::nullopt);
  EXPECT_EQ(a.max_retries, 3u);
  EXPECT_EQ(a.failure_behavior, FailureBehavior::abort);
  EXPECT_EQ(a.invocation_mode, ToolInvocationMode::one_shot);
  EXPECT_FALSE(a.idempotent);
  EXPECT_TRUE(a.parameters.empty() && a.expected_effects.empty() && a.metadata.empty());
  EXPECT_TRUE(a.preconditions.empty() && a.assumptions.empty() && a.state_dependencies.empty() &&
              a.read_set.empty() && a.write_set.empty());

  const Value written = kiv::json::to_value(a);
  // The record has 16 members; tool and timeout_ms hold no value and are left out, which leaves
  // 14.
  EXPECT_EQ(written.size(), 14u);
  EXPECT_FALSE(written.contains("tool"));
  EXPECT_FALSE(written.contains("timeout_ms"));
  // The generated id is stored in the action, so writing repeats it and does not make another one.
  EXPECT_EQ(written["id"], Value(a.id));
}

// Guards against an id default that is computed once and then shared between records or between
// decodings.
TEST(ActionCodec, EveryMissingIdIsFresh) {
  // Neither the proposal nor its two actions names an id, so one decoding has to fill in three.
  constexpr const char* text = R"({"actions":[{"type":"tool_call"},{"type":"state_read"}]})";
  const ActionProposal first = kiv::json::read<ActionProposal>(text);
  // This decoding starts from a parsed value and not from text, so both routes into the codec are
  // shown to fill in missing ids.
  const ActionProposal second = kiv::json::from_value<ActionProposal>(kiv::json::parse(text));
  const std::string ids[] = {first.id, first.actions[0].id, first.actions[1].id,
                             second.id, second.actions[0].id, second.actions[1].id};
  for (const auto& id : ids) EXPECT_TRUE(is_short_id(id)) << id;
  // Compares each pair once, 15 comparisons for six ids; j starts after i so that no id is
  // compared with itself.
  for (std::size_t i = 0; i < std::size(ids); ++i)
    for (std::size_t j = i + 1; j < std::size(ids); ++j) EXPECT_NE(ids[i], ids[j]);

  EXPECT_TRUE(is_short_id(default_short_id()));
  EXPECT_EQ(default_unknown(), "unknown");
  EXPECT_EQ(default_operator_eq(), "eq");
}

// The operator is free text at this stage: "whatever" decodes without complaint, and only
// evaluation can report it as unknown. An absent value becomes null and is written out as null.
// The number 1.0 must not turn into 1, because equality between an integer and a float fails when
// the precondition is evaluated.
TEST(PreconditionCodec, RoundTrips) {
  expect_round_trips<Precondition>({
      {R"({"key":"k"})", R"({"key":"k","operator":"eq","value":null,"description":""})"},
      {R"({"description":"d","value":{"b":1,"a":[true]},"operator":"whatever","key":""})",
       R"({"key":"","operator":"whatever","value":{"a":[true],"b":1},"description":"d"})"},
      {R"({"key":"k","value":null})", R"({"key":"k","operator":"eq","value":null,"description":""})"},
      {R"({"key":"k","value":1.0})", R"({"key":"k","operator":"eq","value":1.0,"description":""})"},
      {R"(["k"])", R"({"key":"k","operator":"eq","value":null,"description":""})"},
      {R"(["k","lt",5,"x"])", R"({"key":"k","operator":"lt","value":5,"description":"x"})"},
  });
}

// Only key has no default. It is the first member, so the empty array is reported with length 0. A
// null description or operator is an error and does not select the default.
TEST(PreconditionCodec, Failures) {
  expect_failures<Precondition>({
      {"{}", "missing field `key`"},
      {R"({"key":"k","description":null})", "invalid type: unit value, expected a string"},
      {R"({"key":"k","operator":null})", "invalid type: unit value, expected a string"},
      {R"({"key":"k","key":"k"})", "duplicate field `key`", true},
      {"[]", "invalid length 0, expected struct Precondition with 4 elements"},
      {"7", "invalid type: integer `7`, expected struct Precondition"},
  });
}

// Both optional members are left out when they hold nothing, but false and 0 are real values and
// stay. In the array form a null keeps the place of expected_value, so that the 7 lands in
// read_version.
TEST(StateAssumptionCodec, RoundTrips) {
  expect_round_trips<StateAssumption>({
      {R"({"key":"k"})", R"({"key":"k"})"},
      // A null expected value is indistinguishable from an absent one.
      {R"({"key":"k","expected_value":null,"read_version":7})", R"({"key":"k","read_version":7})"},
      {R"({"key":"k","expected_value":{"x":[1]},"read_version":null})", R"({"key":"k","expected_value":{"x":[1]}})"},
      {R"({"key":"k","expected_value":false,"read_version":0})", R"({"key":"k","expected_value":false,"read_version":0})"},
      {R"(["k",null,7])", R"({"key":"k","read_version":7})"},
      {R"(["k"])", R"({"key":"k"})"},
  });
}

// A version given as text is not converted to a number, and a negative one is refused instead of
// wrapping to a huge u64.
TEST(StateAssumptionCodec, Failures) {
  expect_failures<StateAssumption>({
      {R"({"read_version":1})", "missing field `key`"},
      {R"({"key":"k","read_version":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"key":"k","read_version":"1"})", R"(invalid type: string "1", expected u64)"},
      {"[]", "invalid length 0, expected struct StateAssumption with 3 elements"},
      {R"("k")", R"(invalid type: string "k", expected struct StateAssumption)"},
  });
}

// The rows give id and timestamp explicitly, since their defaults change from run to run and could
// not be matched by fixed text. Output order is the same as the array form's: id, source, actions,
// timestamp, context. In the row with a nested action, the inner record gets the same defaults as
// an action decoded alone.
TEST(ActionProposalCodec, RoundTrips) {
  expect_round_trips<ActionProposal>({
      // An offset is converted to UTC.
      {R"({"id":"p1","source":"planner","actions":[],"timestamp":"2024-05-01T03:04:05+02:00","context":{"k":"v"}})",
       R"({"id":"p1","source":"planner","actions":[],"timestamp":"2024-05-01T01:04:05Z","context":{"k":"v"}})"},
      // Fractions: 3, 6 or 9 digits, as few as represent the time exactly.
      {R"({"id":"p","actions":[],"timestamp":"2024-05-01T01:04:05.12Z","source":"s"})",
       R"({"id":"p","source":"s","actions":[],"timestamp":"2024-05-01T01:04:05.120Z","context":{}})"},
      {R"({"id":"p","actions":[],"timestamp":"2024-05-01T01:04:05.000001Z","source":"s"})",
       R"({"id":"p","source":"s","actions":[],"timestamp":"2024-05-01T01:04:05.000001Z","context":{}})"},
      {R"({"id":"p","actions":[],"timestamp":"2024-05-01T01:04:05.123456789Z","source":"s"})",
       R"({"id":"p","source":"s","actions":[],"timestamp":"2024-05-01T01:04:05.123456789Z","context":{}})"},
      {R"({"id":"p","actions":[],"timestamp":"2024-05-01T01:04:05.000Z","source":"s"})",
       R"({"id":"p","source":"s","actions":[],"timestamp":"2024-05-01T01:04:05Z","context":{}})"},
      {R"({"id":"p","actions":[{"id":"a","type":"assertion"}],"timestamp":"2024-05-01T00:00:00Z","source":"s"})",
       R"({"id":"p","source":"s","actions":[{"id":"a","type":"assertion",)" DEFAULT_ACTION_TAIL
       R"(],"timestamp":"2024-05-01T00:00:00Z","context":{}})"},
      {R"(["p","s",[],"2024-05-01T00:00:00Z",{"n":null}])",
       R"({"id":"p","source":"s","actions":[],"timestamp":"2024-05-01T00:00:00Z","context":{"n":null}})"},
  });
}

// The first member without a default is actions, at index 2. Both the empty array and an array
// holding only the id therefore report length 2, as id and source could have been filled in. One
// bad action fails the whole proposal.
TEST(ActionProposalCodec, Failures) {
  expect_failures<ActionProposal>({
      {R"({"id":"p"})", "missing field `actions`"},
      {R"({"actions":null})", "invalid type: unit value, expected a sequence"},
      {R"({"actions":[{"id":"x"}]})", "missing field `type`"},
      {R"({"actions":[],"actions":[]})", "duplicate field `actions`", true},
      {R"({"actions":[],"source":null})", "invalid type: unit value, expected a string"},
      {R"({"actions":[],"context":[]})", "invalid type: sequence, expected a map"},
      {"[]", "invalid length 2, expected struct ActionProposal with 5 elements"},
      {R"(["p"])", "invalid length 2, expected struct ActionProposal with 5 elements"},
      {"null", "invalid type: unit value, expected struct ActionProposal"},
  });
}

TEST(ActionProposalCodec, DefaultsTakeTheTimeOfDecoding) {
  // The default timestamp cannot be predicted, so clock readings before and after the decoding
  // bracket it.
  const auto before = kiv::json::now();
  const ActionProposal p = kiv::json::read<ActionProposal>(R"({"actions":[]})");
  const auto after = kiv::json::now();
  EXPECT_TRUE(is_short_id(p.id)) << p.id;
  EXPECT_EQ(p.source, "unknown");
  EXPECT_TRUE(p.actions.empty());
  EXPECT_TRUE(p.context.empty());
  EXPECT_GE(p.timestamp, before);
  EXPECT_LE(p.timestamp, after);

  // The array form fills the same defaults.
  const ActionProposal q = kiv::json::read<ActionProposal>(R"(["q","s",[]])");
  // The earlier reading is still a valid lower bound here. The later one is not an upper bound,
  // because it was taken before this second decoding.
  EXPECT_GE(q.timestamp, before);
  EXPECT_TRUE(q.context.empty());
}

// Checks the kind of exception and not its text. A number is refused as well, so it is not read as
// a count of seconds or milliseconds.
TEST(ActionProposalCodec, BadTimestampFails) {
  EXPECT_THROW(kiv::json::read<ActionProposal>(R"({"actions":[],"timestamp":"yesterday"})"), kiv::json::Error);
  EXPECT_THROW(kiv::json::read<ActionProposal>(R"({"actions":[],"timestamp":5})"), kiv::json::Error);
}

}  // namespace
}  // namespace kiv::ir
