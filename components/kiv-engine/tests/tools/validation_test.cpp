/*
 * Checks that `validate_action` turns an action, the state store and the tool table into a list of
 * failure messages. Helpers build schemas and actions from JSON text, the fixture's `run`
 * validates them, and `messages` reduces the result to its texts. Failures come in a fixed order,
 * tool and parameters first, then preconditions, then state dependencies, and a failure in one
 * group does not keep the next from being checked. Many expectations include the schema
 * validator's own wording, so a change of validator shows up here even when the verdicts stay the
 * same.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tools/validation.hpp"
#include "kiv/json/value.hpp"
#include "kiv/state/store.hpp"

namespace kiv::engine {
namespace validation_test {

using kiv::json::parse;
using kiv::json::Value;

// Starts from a schema that has just a name, which accepts any parameters, and replaces its
// parameter schema with the parsed text.
ir::ToolSchema tool(std::string name, std::string parameters_json) {
  ir::ToolSchema s = ir::tool_schema_named(std::move(name));
  s.parameters = parse(parameters_json);
  return s;
}

// The text must hold a JSON object, whose members become the action's parameters one by one; the
// default gives none. The id is the same for all calls, which is enough because each validation
// looks at one action.
ir::Action call(std::string tool_name, std::string parameters_json = "{}") {
  ir::Action a{.id = "act-1", .type = ir::ActionType::tool_call, .tool = std::move(tool_name)};
  const Value parameters = parse(parameters_json);
  for (const auto& [k, v] : parameters.as_object()) a.parameters[k] = v;
  return a;
}

// Also checks that each error carries the id of the validated action, so the tests that compare
// messages cover this without saying so.
std::vector<std::string> messages(const ActionValidation& v) {
  std::vector<std::string> out;
  for (const auto& e : v.errors) {
    EXPECT_EQ(e.action_id, v.action_id);
    out.push_back(e.message);
  }
  return out;
}

class ValidateAction : public ::testing::Test {
 protected:
  ValidateAction() {
    // "path" is the required member and "limit" is optional, but must be at least 1 when given.
    // The second tool has no parameter schema of its own and stands for tools that accept
    // anything.
    tools.insert(tool("read_file", R"({"type":"object","properties":{"path":{"type":"string"},
        "limit":{"type":"integer","minimum":1}},"required":["path"]})"));
    tools.insert(ir::tool_schema_named("free"));
  }
  ActionValidation run(const ir::Action& a) { return validate_action(a, store, tools); }

  state::StateStore store;
  ToolSchemaTable tools;
};

TEST_F(ValidateAction, ValidActionHasNoErrors) {
  const ActionValidation v = run(call("read_file", R"({"path":"/tmp/x","limit":3})"));
  EXPECT_TRUE(v.valid());
  EXPECT_EQ(v.action_id, "act-1");
  EXPECT_TRUE(run(call("free", R"({"anything":[1,2]})")).valid());
}

TEST_F(ValidateAction, UnregisteredToolStillChecksPreconditionsAndDependencies) {
  ir::Action a = call("nope");
  a.preconditions.push_back({.key = "k", .op = "exists"});
  a.state_dependencies = {"dep"};
  // An unknown tool has no schema to check against, so it yields one message, and the other two
  // groups are still examined.
  EXPECT_EQ(messages(run(a)), (std::vector<std::string>{"tool 'nope' is not registered", "key 'k' does not exist",
                                                         "state dependency 'dep' not found"}));
}

TEST_F(ValidateAction, LongNamesAreQuotedByAnExcerpt) {
  // Names come from the action and can be huge. Quoting 200 bytes and stating the full size keeps
  // the message short, in the tool failure and the dependency failure alike.
  const std::string name(2'000'000, 'n');
  const std::string quoted = "'" + std::string(200, 'n') + "' (first 200 of 2000000 bytes)";
  ir::Action a = call(name);
  a.state_dependencies = {name};
  EXPECT_EQ(messages(run(a)), (std::vector<std::string>{"tool " + quoted + " is not registered",
                                                         "state dependency " + quoted + " not found"}));
}

TEST_F(ValidateAction, MissingRequiredParameterIsReportedTwice) {
  // Two separate checks see the same gap: one reads the schema's "required" list directly, the
  // other is the schema validator. The validator's location is empty because the fault lies with
  // the parameter object as a whole.
  EXPECT_EQ(messages(run(call("read_file"))),
            (std::vector<std::string>{
                "missing required parameter 'path' for tool 'read_file'",
                "tool 'read_file' parameter validation: Missing required property 'path'. (at )"}));
}

TEST_F(ValidateAction, WrongTypeNamesTheParameter) {
  EXPECT_EQ(messages(run(call("read_file", R"({"path":5})"))),
            (std::vector<std::string>{
                "tool 'read_file' parameter validation: Value type not permitted by 'type' constraint. (at /path)"}));
}

TEST_F(ValidateAction, EverySchemaErrorIsReported) {
  const auto got = messages(run(call("read_file", R"({"path":true,"limit":0})")));
  ASSERT_EQ(got.size(), 2u);
  // The failure for "limit" comes before the one for "path" although the call gives them the other
  // way round: the order follows the member names, not the input.
  EXPECT_EQ(got[0], "tool 'read_file' parameter validation: Expected number greater than or equal to 1.000000 (at /limit)");
  EXPECT_EQ(got[1], "tool 'read_file' parameter validation: Value type not permitted by 'type' constraint. (at /path)");
}

TEST_F(ValidateAction, NestedPathsAreJsonPointers) {
  tools.insert(tool("nested", R"({"properties":{
      "opts":{"type":"object","properties":{"a/b~c":{"type":"integer"}}},
      "list":{"type":"array","items":{"type":"string"}},
      "m":{"type":"object","additionalProperties":{"type":"boolean"}}}})"));
  // In a JSON Pointer "~" is written "~0" and "/" is written "~1", so the key "a/b~c" appears as
  // "a~1b~0c". The 1 in "/list/1" is the zero-based index of the number 2, while the 0 in "/m/0"
  // is a member name.
  EXPECT_EQ(messages(run(call("nested", R"({"opts":{"a/b~c":"x"},"list":["a",2,"c"],"m":{"0":1}})"))),
            (std::vector<std::string>{
                "tool 'nested' parameter validation: Value type not permitted by 'type' constraint. (at /list/1)",
                "tool 'nested' parameter validation: Value type not permitted by 'type' constraint. (at /m/0)",
                "tool 'nested' parameter validation: Value type not permitted by 'type' constraint. (at /opts/a~1b~0c)",
            }));
}

TEST_F(ValidateAction, SchemaThatDoesNotCompile) {
  // The reference points to a remote document, and a schema that needs one is reported as invalid.
  tools.insert(tool("broken", R"({"required":["q"],"properties":{"q":{"$ref":"http://example.com/remote.json"}}})"));
  const auto got = messages(run(call("broken")));
  ASSERT_EQ(got.size(), 2u);
  // The required list is read from the schema's JSON, so this check works even though the schema
  // did not compile.
  EXPECT_EQ(got[0], "missing required parameter 'q' for tool 'broken'");
  EXPECT_TRUE(got[1].starts_with("tool 'broken' has an invalid registered JSON Schema: ")) << got[1];
  // Some reason must follow the prefix, but its wording is left open.
  EXPECT_GT(got[1].size(), std::string("tool 'broken' has an invalid registered JSON Schema: ").size());
  // Preconditions still follow.
  ir::Action a = call("broken", R"({"q":1})");
  a.preconditions.push_back({.key = "k", .op = "eq", .value = 1});
  // "q" is now present, so what remains is the invalid schema and the failed precondition.
  EXPECT_EQ(messages(run(a)).size(), 2u);
}

TEST_F(ValidateAction, BadPatternIsReportedAsAnInvalidSchema) {
  // The unclosed group makes the pattern an invalid regular expression. That has to come back as a
  // message about the schema, not as an exception or as a fault of the value "x".
  tools.insert(tool("re", R"({"properties":{"s":{"type":"string","pattern":"(unclosed"}}})"));
  const auto got = messages(run(call("re", R"({"s":"x"})")));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("tool 're' has an invalid registered JSON Schema: ")) << got[0];
}

TEST_F(ValidateAction, SchemasWithNothingToCheckAcceptEverything) {
  ir::ToolSchema null_params = ir::tool_schema_named("null_params");
  null_params.parameters = nullptr;
  tools.insert(null_params);
  tools.insert(tool("array_params", R"(["not", "a", "schema"])"));
  tools.insert(tool("odd_required", R"({"required":"path"})"));
  // Only the string entry of this list names a parameter; 1 and null are passed over. The
  // assertion below looks at the first message alone and leaves open what the schema validator
  // adds.
  tools.insert(tool("mixed_required", R"({"required":[1,"a",null]})"));
  EXPECT_TRUE(run(call("null_params", R"({"x":1})")).valid());
  EXPECT_TRUE(run(call("array_params")).valid());
  // A "required" that is not an array adds no missing-parameter failure; the
  // schema compiler refuses it.
  const auto odd = messages(run(call("odd_required")));
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_TRUE(odd[0].starts_with("tool 'odd_required' has an invalid registered JSON Schema: ")) << odd[0];
  EXPECT_EQ(messages(run(call("mixed_required"))).front(), "missing required parameter 'a' for tool 'mixed_required'");
}

TEST_F(ValidateAction, DraftFollowsTheSchemaMember) {
  // Draft 4's boolean exclusiveMaximum.
  tools.insert(tool("d4", R"({"$schema":"http://json-schema.org/draft-04/schema#",
      "properties":{"n":{"maximum":5,"exclusiveMaximum":true}}})"));
  EXPECT_TRUE(run(call("d4", R"({"n":4})")).valid());
  // The value equals the maximum, so it is refused only if the boolean is honoured; 4 passes
  // either way.
  EXPECT_EQ(messages(run(call("d4", R"({"n":5})"))),
            (std::vector<std::string>{"tool 'd4' parameter validation: Expected number less than 5.000000 (at /n)"}));
  // Draft 7's numeric exclusiveMaximum, also for a schema without "$schema".
  tools.insert(tool("d7", R"({"properties":{"n":{"exclusiveMaximum":5}}})"));
  EXPECT_TRUE(run(call("d7", R"({"n":4})")).valid());
  EXPECT_FALSE(run(call("d7", R"({"n":5})")).valid());
}

TEST_F(ValidateAction, IntegerAndNumberClasses) {
  tools.insert(tool("nums", R"({"properties":{"i":{"type":"integer"},"n":{"type":"number"},"e":{"enum":[1]}}})"));
  // Both ends of the signed 64-bit range must count as integers, and an integer also satisfies
  // "number". The reverse fails: 2.5 is not an integer, and the string "1" does not equal the
  // enum's number 1.
  EXPECT_TRUE(run(call("nums", R"({"i":9223372036854775807,"n":-3})")).valid());
  EXPECT_TRUE(run(call("nums", R"({"i":-9223372036854775808,"n":2.5,"e":1})")).valid());
  EXPECT_FALSE(run(call("nums", R"({"i":2.5})")).valid());
  EXPECT_FALSE(run(call("nums", R"({"e":"1"})")).valid());
}

TEST_F(ValidateAction, PreconditionsAndDependenciesReadTheStore) {
  store.store_set("nullkey", nullptr, "w");
  store.store_set("count", 5, "w");
  // This kind of action names no tool, so there is no tool failure and the list starts with the
  // preconditions.
  ir::Action a{.id = "s1", .type = ir::ActionType::state_write};
  // "eq" tells number classes apart, so a stored 5 does not equal 5.0, while "gte" compares by
  // size and passes. That is why "count" appears just once among the messages.
  a.preconditions = {{.key = "count", .op = "eq", .value = 5.0},
                     {.key = "count", .op = "gte", .value = 5.0},
                     {.key = "missing", .op = "gt", .value = 1}};
  // A key that holds null still counts as present, so "nullkey" gives no failure. The prefixed
  // name is looked up as written and does not fall back to the bare key.
  a.state_dependencies = {"nullkey", "absent", "tenant:t:nullkey"};
  const ActionValidation v = run(a);
  EXPECT_EQ(v.action_id, "s1");
  EXPECT_EQ(messages(v), (std::vector<std::string>{"'count' is Number(5), need Number(5.0)", "key 'missing' has no value",
                                                    "state dependency 'absent' not found",
                                                    "state dependency 'tenant:t:nullkey' not found"}));
}

TEST_F(ValidateAction, FailureOrderIsToolThenPreconditionsThenDependencies) {
  ir::Action a = call("read_file", R"({"path":1})");
  // Dependencies are set before preconditions on purpose: the order of the messages must not
  // depend on the order in which the action was filled.
  a.state_dependencies = {"d1", "d2"};
  a.preconditions = {{.key = "p1", .op = "exists"}, {.key = "p2", .op = "exists"}};
  EXPECT_EQ(messages(run(a)),
            (std::vector<std::string>{
                "tool 'read_file' parameter validation: Value type not permitted by 'type' constraint. (at /path)",
                "key 'p1' does not exist", "key 'p2' does not exist", "state dependency 'd1' not found",
                "state dependency 'd2' not found"}));
}

TEST_F(ValidateAction, ReRegisteringReplacesTheSchema) {
  EXPECT_FALSE(run(call("read_file")).valid());
  // The name is the key of the table: inserting it again replaces the entry, so the size stays 2
  // and "path" is no longer required.
  tools.insert(ir::tool_schema_named("read_file"));
  EXPECT_TRUE(run(call("read_file")).valid());
  EXPECT_EQ(tools.size(), 2u);
}

TEST_F(ValidateAction, ConcurrentValidationsShareOneCompiledSchema) {
  const RegisteredToolSchema* registered = tools.find_tool("read_file");
  ASSERT_NE(registered, nullptr);
  // The compiled schema hangs on the table entry, so the threads below all use this one object
  // without a lock around their calls.
  ASSERT_NE(registered->compiled_parameters, nullptr);
  std::vector<std::jthread> threads;
  // Each thread counts in its own element and the vector is never resized, so the counters
  // themselves are free of data races.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (run(call("read_file", R"({"path":"p"})")).valid() != true) ++failures[t];
        if (run(call("read_file", R"({"path":1})")).errors.size() != 1) ++failures[t];
      }
    });
  }
  // The threads must end before the counters are read. Leaving it to the destructors would be too
  // late, since `failures` is declared after `threads` and is destroyed first.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kiv::engine
