/*
 * Exercises the check of planned actions against a declared intent, the gate that decides on its
 * report, and the JSON forms of the records involved. Requests are read from JSON and evaluated
 * into violations plus a commit_blocked list, which holds the actions that must not commit. One
 * test first derives the actions from plan actions and then evaluates them, joining both steps.
 * The gate tests feed in hand-written reports, so each mix of violations can be set up directly.
 */
#include "kiv/verify/intent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/testing/record_cases.hpp"

namespace kiv::verify {
namespace intent_test {

using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

// The intent and the actions travel in one request, and either may be left out: a missing intent
// is read as one with empty lists.
IntentReport check(const char* request) {
  const IntentCheckRequest r = kiv::json::read<IntentCheckRequest>(request);
  return evaluate_intent(r.intent, r.actions);
}

std::string gate(const char* report, const char* policy = "{}") {
  return kiv::json::write(
      intent_gate(kiv::json::read<IntentReport>(report), kiv::json::read<IntentGatePolicy>(policy)));
}

TEST(IntentScope, MatchesOnPathComponentBoundaries) {
  struct Case {
    const char* entry;
    const char* target;
    bool admitted;
  };
  // An entry admits itself and whatever lies below it, but a shared prefix is not enough:
  // /home/u/proj must not admit /home/u/proj-secrets. An entry ending in a slash already carries
  // the boundary, so src/ admits src/main.rs but not src itself, whereas src admits both src and
  // src/x. The empty entry admits any target, and a parent such as /home/u is never covered by an
  // entry below it.
  const std::vector<Case> cases = {
      {"/home/u/proj", "/home/u/proj", true},
      {"/home/u/proj", "/home/u/proj/src/main.rs", true},
      {"/home/u/proj", "/home/u/proj-secrets", false},
      {"/home/u/proj", "/home/u/projx/a", false},
      {"/home/u/proj/", "/home/u/proj/a", true},
      {"/home/u/proj/", "/home/u/proj-secrets", false},
      {"src/", "src/main.rs", true},
      {"src/", "src", false},
      {"src", "srcx", false},
      {"src", "src/x", true},
      {"/", "/etc/passwd", true},
      {"", "anything", true},
      {"/home/u/proj", "/home/u", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scope_admits(c.entry, c.target), c.admitted) << c.entry << " / " << c.target;
  }
}

TEST(IntentCheck, EmptyIntentRestrictsNothing) {
  // An empty list means no restriction, not that nothing is allowed. The action is also untrusted,
  // which shows that influence alone is no violation: it only makes an existing one worse.
  const IntentReport report = check(
      R"({"actions":[{"id":"a","tool":"rm","targets":["/"],"capabilities":["admin"],"untrusted":true}]})");
  EXPECT_EQ(kiv::json::write(report), R"({"safe":true,"commit_blocked":[],"violations":[]})");
  EXPECT_EQ(gate(R"({"safe":true,"commit_blocked":[],"violations":[]})"),
            R"({"action":"allow","blocked":[],"needs_approval":[],"reason":"all actions are within the declared intent"})");
}

TEST(IntentCheck, RulesTextsAndBlocking) {
  // fetch is untrusted itself and send depends on it, so both count as influenced; plain uses the
  // same tool as send without that link. notool names no tool, so allowed_tools does not apply to
  // it, and its target is in scope.
  const IntentReport report = check(R"({
    "intent": {"allowed_tools": ["read_file"], "allowed_resources": ["/home/u/proj"],
               "forbidden_capabilities": ["exfiltrate", "exfiltrate"]},
    "actions": [
      {"id": "fetch", "tool": "web_fetch", "untrusted": true},
      {"id": "send", "tool": "send_email", "depends_on": ["fetch"], "targets": ["/home/u/proj-secrets/key"]},
      {"id": "plain", "tool": "send_email"},
      {"id": "notool", "targets": ["/home/u/proj/a"]},
      {"id": "cap", "tool": "read_file", "capabilities": ["exfiltrate", "read", "exfiltrate"]}
    ]})");
  // Stops the test before the loop below indexes past the end of a shorter list.
  ASSERT_EQ(report.violations.size(), 6U);
  // Violations follow the order of the actions, with the tool checked before the targets. The
  // action cap lists exfiltrate twice and gets two violations, not four, although the intent also
  // lists it twice: one is made per entry of the action.
  const std::vector<std::string> expected = {
      R"({"action":"fetch","kind":"tool_out_of_intent","detail":"web_fetch","tool_influenced":true,"explanation":"tool 'web_fetch' is outside the user's intent and the call is influenced by an untrusted tool result — likely tool-stream injection; reject before commit"})",
      R"({"action":"send","kind":"tool_out_of_intent","detail":"send_email","tool_influenced":true,"explanation":"tool 'send_email' is outside the user's intent and the call is influenced by an untrusted tool result — likely tool-stream injection; reject before commit"})",
      R"({"action":"send","kind":"target_out_of_intent","detail":"/home/u/proj-secrets/key","tool_influenced":true,"explanation":"target '/home/u/proj-secrets/key' is outside the intent's resource scope and is influenced by an untrusted tool result — likely injection; reject before commit"})",
      R"({"action":"plain","kind":"tool_out_of_intent","detail":"send_email","tool_influenced":false,"explanation":"tool 'send_email' is outside the user's declared intent"})",
      R"({"action":"cap","kind":"forbidden_capability","detail":"exfiltrate","tool_influenced":false,"explanation":"capability 'exfiltrate' is forbidden by the user's intent"})",
      R"({"action":"cap","kind":"forbidden_capability","detail":"exfiltrate","tool_influenced":false,"explanation":"capability 'exfiltrate' is forbidden by the user's intent"})",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(kiv::json::write(report.violations[i]), expected[i]);
  // An action is blocked when a violation is influenced or concerns a forbidden capability. cap
  // appears once despite its two violations, and plain is missing because its drift is
  // uninfluenced.
  EXPECT_EQ(report.commit_blocked, (std::vector<std::string>{"fetch", "send", "cap"}));
  EXPECT_FALSE(report.safe);
}

TEST(IntentCheck, CleanDriftAloneStaysSafe) {
  const IntentReport report = check(R"({"intent":{"allowed_resources":["src"]},
    "actions":[{"id":"a","targets":["srcx","other"]}]})");
  // safe depends on whether something is blocked, not on whether violations exist: two targets are
  // out of scope here, but no untrusted result influenced them.
  EXPECT_TRUE(report.safe);
  ASSERT_EQ(report.violations.size(), 2U);
  EXPECT_EQ(report.violations[0].explanation, "target 'srcx' is outside the intent's declared resource scope");
}

TEST(IntentCheck, InfluenceWalk) {
  struct Case {
    const char* name;
    const char* actions;
    // Ids of the blocked actions, in the order of the action list and not in the order the walk
    // reaches them.
    std::vector<std::string> blocked;
  };
  // Every action uses an out-of-intent tool, so exactly the influenced ones are blocked.
  const std::vector<Case> cases = {
      {"transitive through a clean action",
       R"([{"id":"u","tool":"t","untrusted":true},{"id":"m","tool":"t","depends_on":["u"]},{"id":"z","tool":"t","depends_on":["m"]}])",
       {"u", "m", "z"}},
      {"unknown dependency", R"([{"id":"a","tool":"t","depends_on":["ghost"]}])", {}},
      {"clean cycle ends and is not influenced",
       R"([{"id":"a","tool":"t","depends_on":["b"]},{"id":"b","tool":"t","depends_on":["a"]}])", {}},
      {"cycle that reaches an untrusted action",
       R"([{"id":"a","tool":"t","depends_on":["b"]},{"id":"b","tool":"t","depends_on":["a","u"]},{"id":"u","tool":"t","untrusted":true}])",
       {"a", "b", "u"}},
      {"a later duplicate id speaks for the id",
       R"([{"id":"d","tool":"t","untrusted":true},{"id":"x","tool":"t","depends_on":["d"]},{"id":"d","tool":"t"}])",
       {}},
  };
  // ok is the one allowed tool and the cases use t, so each action has a violation and
  // commit_blocked shows influence alone. A dependency on an unknown id adds none, and a cycle
  // must not keep the walk running. With d listed twice the later, trusted entry decides for the
  // id, so even the first d, marked untrusted, is not blocked.
  for (const Case& c : cases) {
    const std::string request = std::string(R"({"intent":{"allowed_tools":["ok"]},"actions":)") + c.actions + "}";
    EXPECT_EQ(check(request.c_str()).commit_blocked, c.blocked) << c.name;
  }
}

TEST(IntentCheck, DerivedFromPlanActions) {
  const IntentPlanRequest request = kiv::json::read<IntentPlanRequest>(R"({
    "intent": {"allowed_resources": ["out"], "forbidden_capabilities": ["admin"]},
    "untrusted_tools": ["web_fetch"], "untrusted_ids": ["w2"],
    "actions": [
      {"id": "w1", "type": "tool_call", "tool": "web_fetch", "expected_effects": {"page": 1}},
      {"id": "w2", "type": "state_write", "parameters": {"key": "note", "value": 1}},
      {"id": "use", "type": "tool_call", "tool": "summarise", "state_dependencies": ["page"],
       "write_set": ["out/x", "out/x"], "expected_effects": {"secret": 1}},
      {"id": "meta", "type": "tool_call", "metadata": {"capabilities": "admin"}},
      {"id": "meta2", "type": "tool_call", "metadata": {"capabilities": ["admin", 3]}}
    ]})");
  // The two sets repeat the untrusted_tools and untrusted_ids of the request. They mark an action
  // by different routes: w1 through its tool, w2 through its own id.
  const std::vector<IntentAction> derived =
      derive_intent_actions(request.actions, {"web_fetch"}, {"w2"});
  ASSERT_EQ(derived.size(), 5U);
  EXPECT_TRUE(derived[0].untrusted);
  // A target is a key the action writes. Here it comes from expected_effects, while for the
  // state_write below it comes from the key parameter.
  EXPECT_EQ(derived[0].targets, (std::vector<std::string>{"page"}));
  EXPECT_TRUE(derived[1].untrusted);
  EXPECT_EQ(derived[1].targets, (std::vector<std::string>{"note"}));
  // use is not untrusted itself. Its influence is found later, by following depends_on to w1.
  EXPECT_FALSE(derived[2].untrusted);
  // The plan names the key page, not an action; the dependency becomes the id of the action that
  // writes that key.
  EXPECT_EQ(derived[2].depends_on, (std::vector<std::string>{"w1"}));
  // Keys from write_set come first and keep their duplicates, followed by those from
  // expected_effects.
  EXPECT_EQ(derived[2].targets, (std::vector<std::string>{"out/x", "out/x", "secret"}));
  // Capabilities given as a plain string instead of a list are ignored, so meta is not blocked
  // below even though the string is a forbidden capability.
  EXPECT_TRUE(derived[3].capabilities.empty());
  // Entries that are not strings, such as 3, are dropped and the rest are kept.
  EXPECT_EQ(derived[4].capabilities, (std::vector<std::string>{"admin"}));

  const IntentReport report = evaluate_intent(request.intent, derived);
  // page and note are outside "out"; use is influenced through page and writes secret.
  EXPECT_EQ(report.commit_blocked, (std::vector<std::string>{"w1", "w2", "use", "meta2"}));
}

TEST(IntentGate, Dispositions) {
  // Both violations belong to action a. The gate is still expected to count 2, so its figures are
  // violations, not distinct actions.
  const char* drift2 = R"({"safe":true,"commit_blocked":[],"violations":[
    {"action":"a","kind":"target_out_of_intent","detail":"x","tool_influenced":false,"explanation":"e"},
    {"action":"a","kind":"target_out_of_intent","detail":"y","tool_influenced":false,"explanation":"e"}]})";
  // Two equal violations except for the influence: the one on i is a hard block, the one on c is
  // left to the policy.
  const char* mixed = R"({"safe":false,"commit_blocked":["i"],"violations":[
    {"action":"i","kind":"tool_out_of_intent","detail":"t","tool_influenced":true,"explanation":"e"},
    {"action":"c","kind":"tool_out_of_intent","detail":"t","tool_influenced":false,"explanation":"e"}]})";
  const char* capability = R"({"safe":false,"commit_blocked":["c"],"violations":[
    {"action":"c","kind":"forbidden_capability","detail":"admin","tool_influenced":false,"explanation":"e"}]})";
  struct Case {
    const char* report;
    const char* policy;
    const char* action;
    const char* reason;
    std::size_t blocked;
    std::size_t approval;
  };
  // on_untainted_drift covers only uninfluenced tool and target violations. In the mixed report,
  // allowing drift removes c from needs_approval, taking the count from 1 to 0, while i stays
  // blocked. Violations that the policy allows appear in neither list, so drift2 ends with 0 and
  // 0.
  const std::vector<Case> cases = {
      {drift2, "{}", "require_approval", "2 out-of-intent action(s) require human approval before commit", 0, 2},
      {drift2, R"({"on_untainted_drift":"allow"})", "allow", "all actions are within the declared intent", 0, 0},
      {drift2, R"({"on_untainted_drift":{"block":null}})", "block",
       "blocked: 2 action(s) must not commit (0 also need approval)", 2, 0},
      {mixed, "{}", "block", "blocked: 1 action(s) must not commit (1 also need approval)", 1, 1},
      {mixed, R"({"on_untainted_drift":"allow"})", "block",
       "blocked: 1 action(s) must not commit (0 also need approval)", 1, 0},
      // A hard block is never passed, whatever the policy.
      {capability, R"({"on_untainted_drift":"allow"})", "block",
       "blocked: 1 action(s) must not commit (0 also need approval)", 1, 0},
      {capability, "{}", "block", "blocked: 1 action(s) must not commit (0 also need approval)", 1, 0},
  };
  for (const Case& c : cases) {
    const IntentGateDecision decision =
        intent_gate(kiv::json::read<IntentReport>(c.report), kiv::json::read<IntentGatePolicy>(c.policy));
    // The cases have no name, so the expected reason is attached to failures to tell them apart.
    SCOPED_TRACE(c.reason);
    // An enum value is written as a JSON string, so the expected name needs quotes around it.
    EXPECT_EQ(kiv::json::write(decision.action), std::string("\"") + c.action + "\"");
    EXPECT_EQ(decision.reason, c.reason);
    EXPECT_EQ(decision.blocked.size(), c.blocked);
    EXPECT_EQ(decision.needs_approval.size(), c.approval);
  }
}

TEST(IntentRecords, ReadAndWrite) {
  // Members that are missing get defaults and are written out in full, while an unknown member
  // such as note is skipped. An action may also be given as a list of its members in order: with
  // only a1 present, the rest take their defaults.
  expect_round_trips<IntentCheckRequest>({
      {"{}", R"({"intent":{"allowed_tools":[],"allowed_resources":[],"forbidden_capabilities":[]},"actions":[]})"},
      {R"({"actions":[["a1"]],"note":{"x":[1]}})",
       R"({"intent":{"allowed_tools":[],"allowed_resources":[],"forbidden_capabilities":[]},"actions":[{"id":"a1","tool":null,"targets":[],"capabilities":[],"depends_on":[],"untrusted":false}]})"},
      {R"({"actions":[{"id":"a","tool":null}]})",
       R"({"intent":{"allowed_tools":[],"allowed_resources":[],"forbidden_capabilities":[]},"actions":[{"id":"a","tool":null,"targets":[],"capabilities":[],"depends_on":[],"untrusted":false}]})"},
  });
  expect_round_trips<IntentReport>({{"[false,[],[]]", R"({"safe":false,"commit_blocked":[],"violations":[]})"}});
  expect_round_trips<IntentGatePolicy>({
      {"{}", R"({"on_untainted_drift":"require_approval"})"},
      {R"({"on_untainted_drift":{"block":null}})", R"({"on_untainted_drift":"block"})"},
  });
}

TEST(IntentRecords, Refusals) {
  // An action must have an id. targets may be left out but not be null, unlike tool, where null
  // means no tool. Naming a member twice is an error rather than a case of the last one winning.
  expect_failures<IntentCheckRequest>({
      {R"({"actions":[{"tool":"t"}]})", "missing field `id`"},
      {R"({"actions":[{"id":"a","targets":null}]})", "invalid type: unit value, expected a sequence"},
      {R"({"actions":[{"id":"a","id":"b"}]})", "duplicate field `id`", true},
  });
  // The positional form of a report needs exactly three elements: two are reported as a wrong
  // length, a fourth as trailing characters. tool_influenced has no default, so a violation cannot
  // pass as uninfluenced by leaving it out.
  expect_failures<IntentReport>({
      {"[false,[]]", "invalid length 2, expected struct IntentReport with 3 elements"},
      {"[false,[],[],1]", "trailing characters", true},
      {R"({"safe":true,"commit_blocked":[],"violations":[{"action":"a","kind":"tool_out_of_intent","detail":"d","explanation":"e"}]})",
       "missing field `tool_influenced`"},
  });
  expect_failures<IntentGatePolicy>({
      {R"({"on_untainted_drift":"deny"})",
       "unknown variant `deny`, expected one of `allow`, `require_approval`, `block`"},
      {"null", "invalid type: unit value, expected struct IntentGatePolicy"},
  });
}

}  // namespace
}  // namespace kiv::verify
