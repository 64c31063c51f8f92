// The workflow bridges: the verify answer, the checkpoint listing over a temporary runs
// directory, the automation builder, and running, chaining and resuming; their errors.
#include "kiv/ffi_common/workflow.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kiv/json/json.hpp"
#include "kiv/testing/fake_agent_runner.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "runtime_waiter.hpp"

namespace kiv::ffi_common {
namespace workflow_test {

// Returns the answer's text, or records a failure and returns an empty string. The expectation
// doesn't stop the test, so an unexpected error must not be dereferenced here; the caller's
// comparison then fails as well.
std::string ok(const BridgeResult& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : std::string();
}

// The counterpart for refusals: gives back the error message for an exact comparison, and checks
// on the way that its kind is runtime_error.
std::string failure(const BridgeResult& r) {
  EXPECT_FALSE(r.ok()) << (r.ok() ? *r : "");
  if (r.ok()) return {};
  EXPECT_EQ(r.error().kind, ErrorKind::runtime_error);
  return r.error().message;
}

// A pattern step without a "config" key. The builder test below depends on that omission, since
// its expected output shows the key filled in as an empty object.
const std::string kStep = R"({"type":"pattern","pattern":"vote","task":"t","agents":[]})";

TEST(WorkflowBridge, VerifyAnswer) {
  // Two stages joined by a->b and b->a make the cycle. The edge back depends on the state key
  // "go", which neither step produces.
  const std::string cyclic = R"({"id":"w","name":"W","start":"a","stages":[{"id":"a","name":"A","step":)" + kStep +
                             R"(},{"id":"b","name":"B","step":)" + kStep +
                             R"(}],"edges":[{"from":"a","to":"b"},{"from":"b","to":"a","conditions":[{"key":"go"}]}]})";
  // A cycle is only a warning, so "valid" stays true, and the unproduced key is reported under
  // "semantic". The third piece uses the ~ raw string delimiter because its text contains a
  // parenthesis followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(ok(verify_workflow_json(cyclic)),
            R"({"has_cycles":true,"issues":["WorkflowIssue { severity: \"warning\", stage_id: None, message: )"
            R"(\"workflow contains cycles (ensure max_iterations is set)\" }"],"reachable_stages":["a","b"],)"
            R"~("semantic":["edge b->a branches on state key 'go', which no stage produces (the branch may never be taken)"],)~"
            R"("unreachable_stages":[],"valid":true})");

  // The start id reads as x"y and names no stage, so nothing is reachable and the error makes
  // "valid" false. The quote is escaped twice in the answer: once inside the quoted issue message,
  // giving \", and again by the JSON string around it, giving \\\".
  const std::string quoted = R"({"id":"w","name":"W","start":"x\"y","stages":[{"id":"s","name":"S","step":)" + kStep + "}],\"edges\":[]}";
  EXPECT_EQ(ok(verify_workflow_json(quoted)),
            R"({"has_cycles":false,"issues":["WorkflowIssue { severity: \"error\", stage_id: None, message: )"
            R"(\"start stage 'x\\\"y' does not exist\" }","WorkflowIssue { severity: \"warning\", stage_id: )"
            R"(Some(\"s\"), message: \"stage 's' is unreachable from start\" }"],"reachable_stages":[],"semantic":[],)"
            R"("unreachable_stages":["s"],"valid":false})");
}

TEST(WorkflowBridge, VerifyRefusesWhatDoesNotRead) {
  // All 45 characters are read first: the missing field is reported at the closing brace, not
  // where "edges" might have stood.
  EXPECT_EQ(failure(verify_workflow_json(R"({"id":"w","name":"W","start":"a","stages":[]})")),
            "invalid workflow JSON: missing field `edges` at line 1 column 45");
  EXPECT_EQ(failure(verify_workflow_json("{")), "invalid workflow JSON: EOF while parsing an object at line 1 column 1");
}

// Builds the JSON text of one paused run. The id is spliced in unescaped, so it must not contain
// quotes or backslashes.
std::string checkpoint(const std::string& run_id) {
  return R"({"run_id":")" + run_id +
         R"(","workflow":{"id":"w","name":"W","start":"g","stages":[],"edges":[]},"paused_stage_id":"g","prompt":"ok?",)"
         R"("fields":[],"output_key":"a","wf_state":{},"stage_results":[],"completed_stage_ids":[],"iterations":1,)"
         R"("created_at":"2024-05-01T00:00:00Z"})";
}

TEST(WorkflowBridge, ListPausedWorkflows) {
  kiv::testing::TempDir tmp;
  const std::filesystem::path runs = tmp.path() / "deep" / "runs";
  // Listing a directory that does not exist yet answers an empty list and creates it, parents
  // included.
  EXPECT_EQ(ok(list_paused_workflows_json(runs.string())), "[]");
  EXPECT_TRUE(std::filesystem::is_directory(runs));

  // Written b before a, while the expected list has a first, so the order does not follow
  // creation. The truncated c.json is skipped without failing the listing, and readme.md is left
  // out.
  tmp.write("deep/runs/b.json", checkpoint("b"));
  tmp.write("deep/runs/a.json", checkpoint("a"));
  tmp.write("deep/runs/c.json", "{\"run_id\":");
  tmp.write("deep/runs/readme.md", "#");
  EXPECT_EQ(ok(list_paused_workflows_json(runs.string())),
            R"([{"run_id":"a","paused_stage_id":"g","prompt":"ok?","created_at":"2024-05-01T00:00:00Z"},)"
            R"({"run_id":"b","paused_stage_id":"g","prompt":"ok?","created_at":"2024-05-01T00:00:00Z"}])");

  // A regular file used as a parent directory makes the listing fail, and the system's error text
  // comes through as the whole message.
  tmp.write("plain", "a file");
  EXPECT_EQ(failure(list_paused_workflows_json((tmp.path() / "plain" / "runs").string())),
            "Not a directory (os error 20)");
}

TEST(WorkflowBridge, BuildAutomationWorkflow) {
  // Spliced into both the spec and the expected output, so its fields and their order must already
  // match what the builder writes.
  const std::string proposal = R"({"id":"p","source":"s","actions":[],"timestamp":"2024-01-01T00:00:00Z","context":{}})";
  const std::string spec = R"({"id":"a","name":"A","poll":)" + proposal + R"(,"dedup_store":"seen","worker":)" + kStep + "}";
  // The stages are linked by state keys: dedup reads "items" and writes "unseen_items", which
  // process then loops over. The spec gives no lifetime, so the default appears: 7776000 seconds,
  // or 90 days of 86400.
  EXPECT_EQ(ok(build_automation_workflow_json(spec)),
            R"({"id":"a","name":"A","start":"poll","stages":[)"
            R"({"id":"poll","name":"Poll source","step":{"type":"proposal","proposal":)" + proposal + R"(},"metadata":{}},)"
            R"({"id":"dedup","name":"Deduplicate","step":{"type":"dedup","items_from":"items","into":"unseen_items",)"
            R"("store":"seen","ttl_secs":7776000},"metadata":{}},)"
            R"({"id":"process","name":"Process items","step":{"type":"for_each","items_from":"unseen_items","body":)"
            R"({"type":"pattern","pattern":"vote","task":"t","agents":[],"config":{}},"max_concurrent":0},"metadata":{}}],)"
            R"("edges":[{"from":"poll","to":"dedup","conditions":[],"label":"polled"},)"
            R"({"from":"dedup","to":"process","conditions":[],"label":"deduped"}],"max_iterations":100,"metadata":{}})");
  EXPECT_EQ(failure(build_automation_workflow_json(R"({"id":"a","name":"A"})")),
            "invalid automation spec JSON: missing field `poll` at line 1 column 21");
  // An array is not refused as such: its elements are taken as the spec's fields by position, so
  // the 1 lands where a string belongs.
  EXPECT_EQ(failure(build_automation_workflow_json("[1]")),
            "invalid automation spec JSON: invalid type: integer `1`, expected a string at line 1 column 2");
}

}  // namespace
}  // namespace kiv::ffi_common

// ---- the running bridges -----------------------------------------------------------------------

namespace kiv::ffi_common {
namespace workflow_test {

// Answers without a model: an agent named "v" given the prompt "t" replies "v:t".
std::shared_ptr<multi::AgentRunner> echo_runner() {
  return std::make_shared<kiv::testing::FakeAgentRunner>([](const multi::AgentSpec& spec, const std::string& prompt) {
    return kiv::testing::answer(spec, spec.name + ":" + prompt);
  });
}

// A single approval stage, so a run pauses at once. The required field "ok" under the output key
// "r" becomes the state key "r.ok" on resuming.
const std::string kGateWorkflow =
    R"({"id":"w","name":"n","start":"g","edges":[],"stages":[{"id":"g","name":"g","step":)"
    R"({"type":"approval","prompt":"p","output_key":"r","fields":[{"name":"ok","required":true}]}}]})";

TEST(WorkflowRunBridge, RunsPausesAndResumes) {
  test_support::CancellableWaiter waiter;
  const BridgeResult ran = run_workflow_json(kGateWorkflow, workflow::WorkflowState{{"goal", json::Value("x")}},
                                             echo_runner(), waiter);
  ASSERT_TRUE(ran.ok());
  const json::Value result = json::parse(*ran);
  EXPECT_EQ(result["status"], json::Value("paused"));
  // The seeded "goal" does not show in the final state of a paused run.
  EXPECT_EQ(result["final_state"].find("goal"), nullptr);
  // Resuming takes the checkpoint as text, so the object is serialised again. The same text serves
  // the failing cases below, after it has already been resumed once.
  const std::string paused = json::to_string(result["paused"]);
  const BridgeResult resumed = resume_workflow_json(paused, R"({"ok":true})", echo_runner(), waiter);
  ASSERT_TRUE(resumed.ok());
  // "r.ok" is one flat key with a dot in it, not an "ok" nested inside "r".
  EXPECT_EQ(json::parse(*resumed)["final_state"]["r.ok"], json::Value(true));
  struct Case {
    std::string paused, input, error;
  };
  // One case for each point of refusal: the checkpoint does not parse, the input is not an object,
  // and a well-formed input lacks the required field.
  const Case cases[] = {
      {"{", "{}", "invalid paused checkpoint JSON: "},
      {paused, "[1]", "invalid approval input JSON: "},
      {paused, "{}", "workflow resume error: invalid approval input: required field 'ok' is missing"},
  };
  for (const Case& c : cases) {
    const BridgeResult r = resume_workflow_json(c.paused, c.input, echo_runner(), waiter);
    ASSERT_FALSE(r.ok());
    // Compares only the beginning, because the first two messages go on with the parser's own
    // detail.
    EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error);
    EXPECT_EQ(r.error().kind, ErrorKind::runtime_error);
  }
  const BridgeResult bad = run_workflow_json("[", std::nullopt, echo_runner(), waiter);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind("invalid workflow JSON: ", 0), 0u);
}

TEST(WorkflowRunBridge, ChainAnswersInByteOrderAndStopsAtAPause) {
  test_support::CancellableWaiter waiter;
  // A proposal without actions completes without pausing, so the chain moves on to the gate.
  const std::string done =
      R"({"id":"a","name":"a","start":"s","edges":[],"stages":[{"id":"s","name":"s","step":)"
      R"({"type":"proposal","proposal":{"id":"p","actions":[]}}}]})";
  const BridgeResult chained =
      workflow_chain_json("[" + done + "," + kGateWorkflow + "," + done + "]", std::nullopt, echo_runner(), waiter);
  ASSERT_TRUE(chained.ok());
  // Compared as text, since parsing would hide the key order under test. The index counts from
  // zero: 1 is the gate, between the two finishing workflows.
  EXPECT_EQ(chained->rfind(R"({"paused_at_index":1,"results":[{"compensations":[],)", 0), 0u) << *chained;
  // The closing brace in the pattern requires "status" to be the last key of its object, as byte
  // order puts it.
  EXPECT_NE(chained->find(R"("status":"paused"})"), std::string::npos);
}

}  // namespace
}  // namespace kiv::ffi_common
