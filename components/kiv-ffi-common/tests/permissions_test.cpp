// The permissions family: classification and evaluation rows, the approval ledger file, the
// skill deployment gate, and the permission status bridges.
#include "kiv/ffi_common/permissions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "kiv/base/runtime.hpp"
#include "kiv/json/value.hpp"
#include "runtime_waiter.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/process.hpp"
#include "kiv/testing/swift_stand_ins.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::ffi_common {
namespace permissions_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The four samples cover the tiers: this read needs read_only, the write sandbox_edit and the
// shell command full_access.
constexpr const char* kRead = R"({"id":"r","type":"state_read","parameters":{"key":"k"}})";
constexpr const char* kWrite = R"({"id":"w","type":"state_write","parameters":{"key":"k","value":1}})";
constexpr const char* kDeploy = R"({"id":"d","type":"tool_call","tool":"shell","parameters":{"command":"kubectl apply"}})";
// A tool call that names no tool is classified as sandbox_edit, with a null tool in its row.
constexpr const char* kNoTool = R"({"id":"n","type":"tool_call"})";

// Puts a comma before each action but the first, so an empty list gives a valid "actions":[]. The
// texts are inserted as they are and must already be JSON.
std::string proposal(std::initializer_list<const char*> actions) {
  std::string text = R"({"id":"p","actions":[)";
  bool first = true;
  for (const char* a : actions) {
    if (!first) text += ",";
    text += a;
    first = false;
  }
  return text + "]}";
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. On failure it
// returns an empty string, so the caller's own comparison normally fails as well and shows the
// expected text.
std::string ok(const BridgeResult& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : std::string();
}

// The counterpart for refusals. It also requires the value_error kind, which the callers then
// needn't repeat, and it returns early on a success because there is no error to read.
std::string failure(const BridgeResult& r) {
  EXPECT_FALSE(r.ok()) << (r.ok() ? *r : "");
  if (r.ok()) return {};
  EXPECT_EQ(r.error().kind, ErrorKind::value_error);
  return r.error().message;
}

TEST(PermissionClassify, OneRowPerActionInOrder) {
  EXPECT_EQ(ok(permission_classify_json(proposal({kRead, kWrite, kDeploy, kNoTool}))),
            R"([{"action_id":"r","required_tier":"read_only","tool":null},)"
            R"({"action_id":"w","required_tier":"sandbox_edit","tool":null},)"
            R"({"action_id":"d","required_tier":"full_access","tool":"shell"},)"
            R"({"action_id":"n","required_tier":"sandbox_edit","tool":null}])");
  // No actions is a valid proposal with an empty answer, not an error.
  EXPECT_EQ(ok(permission_classify_json(proposal({}))), "[]");
  EXPECT_THAT(failure(permission_classify_json("{")), MatchesRegex("invalid proposal JSON: .* at line 1 column 1"));
}

TEST(PermissionEvaluate, DecisionsWithoutALedger) {
  // "readonly" is accepted as a spelling of read_only, which is how the answer writes it. A
  // fingerprint is type, tool and compact parameters joined by "|", with "-" where the action has
  // no tool.
  EXPECT_EQ(ok(permission_evaluate_json(proposal({kRead, kWrite, kDeploy}), "readonly", std::nullopt)),
            R"([{"action_id":"r","decision":"allow","fingerprint":"state_read|-|{\"key\":\"k\"}","granted":"read_only","required":"read_only"},)"
            R"({"action_id":"w","decision":"needs_approval","fingerprint":"state_write|-|{\"key\":\"k\",\"value\":1}","granted":"read_only",)"
            R"("reason":"action requires sandbox_edit but session is granted only read_only","required":"sandbox_edit"},)"
            R"({"action_id":"d","decision":"needs_approval","fingerprint":"tool_call|shell|{\"command\":\"kubectl apply\"}","granted":"read_only",)"
            R"("reason":"full_access actions require human approval before execution","required":"full_access"}])");
  // Full access covers the write, but the deploy still needs approval: for a full_access action
  // the session's tier alone is not enough.
  const std::string full = ok(permission_evaluate_json(proposal({kWrite, kDeploy}), "full", std::nullopt));
  EXPECT_THAT(full, HasSubstr(R"("action_id":"w","decision":"allow")"));
  EXPECT_THAT(full, HasSubstr(R"("decision":"needs_approval")"));
}

// With no actions there is nothing to compare the tier with, yet it is validated all the same.
TEST(PermissionEvaluate, ChecksInOrder) {
  EXPECT_EQ(ok(permission_evaluate_json(proposal({}), "sandbox", std::nullopt)), "[]");
  // Tier names must match exactly: no trimming, no change of case, and the empty string is refused
  // too.
  for (const char* tier : {"admin", "Full", " full", "full_access ", ""}) {
    EXPECT_EQ(failure(permission_evaluate_json(proposal({}), tier, std::nullopt)),
              "invalid tier '" + std::string(tier) + "' (expected read_only|sandbox_edit|full_access)");
  }
  // The proposal is read first.
  EXPECT_THAT(failure(permission_evaluate_json("[", "admin", std::nullopt)), HasSubstr("invalid proposal JSON: "));
}

// Gives each test its own new directory and a ledger path inside it. The ledger file doesn't exist
// until a bridge call or the test itself writes it, which several tests rely on.
class LedgerBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kiv-bridge-ledger-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer. If it fails,
    // the fatal check leaves dir_ empty, and the cleanup in TearDown then has nothing to remove.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    path_ = (dir_ / "approvals.jsonl").string();
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Reads the raw bytes. A missing file also reads as "", so tests that care about the difference
  // ask fs::exists.
  std::string file() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The default tier is the lowest one, so when kDeploy comes back as "allow" the permission must
  // come from the ledger.
  std::string evaluate(const char* action, const char* tier = "read_only") {
    return ok(permission_evaluate_json(proposal({action}), tier, path_));
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(LedgerBridge, MissingFileIsAnEmptyLedgerAndEvaluationCreatesNothing) {
  // Same answer as with no ledger path at all. Looking up decisions must not leave an empty file
  // behind.
  EXPECT_EQ(evaluate(kRead), ok(permission_evaluate_json(proposal({kRead}), "read_only", std::nullopt)));
  EXPECT_FALSE(fs::exists(path_));
}

// Three decisions on one action, approve, reject, approve, with an evaluation after each. The
// order of the calls is the point of the test, since the latest record decides.
TEST_F(LedgerBridge, RecordedDecisionsOverrideTheTierAndTheLastOneWins) {
  const std::string approved = ok(permission_record_decision_json(kDeploy, true, "ann", "checked", std::nullopt, path_));
  // decided_at changes from run to run, hence a pattern; the rest is spelled out, including the
  // member order and the null for evidence that wasn't given.
  EXPECT_THAT(approved, MatchesRegex(R"(\{"fingerprint":"tool_call\|shell\|\{\\"command\\":\\"kubectl apply\\"\}",)"
                                     R"("required_tier":"full_access","decision":"approved","reviewer":"ann",)"
                                     R"("reason":"checked","evidence":null,"decided_at":"[0-9T:.-]+\+00:00"\})"));
  // A read_only session may now run a full_access action: a recorded approval outweighs the tier.
  EXPECT_THAT(evaluate(kDeploy), HasSubstr(R"("decision":"allow")"));

  ok(permission_record_decision_json(kDeploy, false, "bob", "window closed", "ticket-7", path_));
  // Evaluated with the highest tier to show that a rejection outweighs it as well. The outcome is
  // "deny", not another request for approval, and the reason quotes the reviewer and their words.
  // The raw string needs the ~ delimiter because its text contains a closing parenthesis followed
  // by a quote.
  EXPECT_THAT(evaluate(kDeploy, "full_access"),
              HasSubstr(R"("decision":"deny","fingerprint":"tool_call|shell|{\"command\":\"kubectl apply\"}",)"
                        R"~("reason":"previously rejected by bob (window closed)")~"));
  ok(permission_record_decision_json(kDeploy, true, "ann", "reopened", "", path_));
  EXPECT_THAT(evaluate(kDeploy), HasSubstr(R"("decision":"allow")"));
  // Kept in a variable because both iterators must come from the same string, and file() returns a
  // new one on each call.
  const std::string lines = file();
  // One line per decision: the later records were appended and the earlier ones kept.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
  EXPECT_THAT(file(), HasSubstr(R"("evidence":"ticket-7")"));
  // Empty evidence is stored as "", distinct from the null written when none is given.
  EXPECT_THAT(file(), HasSubstr(R"("evidence":"")"));
}

TEST_F(LedgerBridge, ApprovalAtALowerTierAsksAgain) {
  // Must equal, byte for byte, the fingerprint that evaluation computes for kDeploy, or the record
  // would not be found.
  const std::string fp = R"(tool_call|shell|{"command":"kubectl apply"})";
  EXPECT_THAT(ok(permission_record_for_fingerprint_json(fp, "edit", true, "ann", "ok", std::nullopt, path_)),
              HasSubstr(R"("required_tier":"sandbox_edit","decision":"approved")"));
  // The approval was for sandbox_edit while the action needs full_access, so it doesn't carry
  // over. The reason speaks of a reclassification and not of the general approval rule, which
  // shows that the record was found and judged too low.
  EXPECT_THAT(evaluate(kDeploy, "full_access"),
              HasSubstr("operation reclassified sandbox_edit \u2192 full_access since it was approved; "
                        "re-approval required"));
}

TEST_F(LedgerBridge, RefusalsWriteNothing) {
  // The tier is checked before the ledger is touched.
  EXPECT_EQ(failure(permission_record_for_fingerprint_json("fp", "root", true, "r", "x", std::nullopt, path_)),
            "invalid tier 'root' (expected read_only|sandbox_edit|full_access)");
  EXPECT_THAT(failure(permission_record_decision_json("{}", true, "r", "x", std::nullopt, path_)),
              HasSubstr("invalid action JSON: missing field `type`"));
  // Neither the bad tier nor the action without a type may leave a ledger file behind.
  EXPECT_FALSE(fs::exists(path_));

  // A ledger that exists but cannot be read is never appended to.
  { std::ofstream(path_, std::ios::binary) << "\xff\xfe\n"; }
  const std::string refused = failure(permission_record_for_fingerprint_json("fp", "full", true, "r", "x", std::nullopt, path_));
  EXPECT_THAT(refused, HasSubstr("could not open ledger '" + path_ + "': "));
  // This read would be allowed with no ledger at all. An unreadable ledger therefore stops the
  // evaluation instead of counting as empty, since it might hold a rejection.
  EXPECT_THAT(failure(permission_evaluate_json(proposal({kRead}), "full", path_)),
              HasSubstr("could not open ledger '" + path_ + "': "));
  // The bytes are unchanged after a refused write and a refused read.
  EXPECT_EQ(file(), "\xff\xfe\n");

  // A directory exists but can't be read as a file, so it is an open failure and not a missing
  // ledger.
  EXPECT_EQ(failure(permission_evaluate_json(proposal({kRead}), "full", dir_.string())),
            "could not open ledger '" + dir_.string() + "': Is a directory");

  // A missing file is fine, but missing parent directories are not created. Recording then fails
  // at the write, with the "failed to persist" wording instead of the one for opening.
  const std::string missing = (dir_ / "no" / "such" / "ledger.jsonl").string();
  EXPECT_EQ(failure(permission_record_decision_json(kRead, true, "r", "x", std::nullopt, missing)),
            "failed to persist approval decision: No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST(SkillDeploymentGate, ProvenanceFirstThenTheTier) {
  EXPECT_EQ(ok(gate_skill_deployment_json(R"({"scanned":true})", "readonly")),
            R"({"trust":"community","ceiling":"read_only","granted":"read_only","outcome":"allow",)"
            R"~("reason":"skill is Community: granted read_only ()~" "\u2264" R"~( read_only ceiling)"})~");
  // Empty provenance is valid input that means untrusted. The answer is a successful result with
  // outcome "deny" and no ceiling, even for a full request.
  EXPECT_EQ(ok(gate_skill_deployment_json("{}", "full")),
            R"({"trust":"untrusted","ceiling":null,"granted":null,"outcome":"deny","reason":"skill is Untrusted: )"
            R"~(deployment denied (unsigned/unscanned, vulnerable, or degraded provenance)"})~");
  // A bad tier is an error even where the provenance would lead to a denial anyway.
  EXPECT_EQ(failure(gate_skill_deployment_json("{}", "READ_ONLY")),
            "invalid requested_tier 'READ_ONLY' (expected read_only|sandbox_edit|full_access)");
  // Both arguments are bad and the provenance is the one reported. Column 23 is the closing quote
  // of "third_party": the value starts at column 11 and is 13 characters long with its quotes.
  EXPECT_EQ(failure(gate_skill_deployment_json(R"({"source":"third_party"})", "READ_ONLY")),
            "invalid provenance JSON: unknown variant `third_party`, expected one of `official`, `first_party`, "
            "`community`, `unknown` at line 1 column 23");
}

// The permission status bridges.

using StatusWaiter = test_support::CancellableWaiter;

// Folds success and error into one string, so that a single comparison covers both; the "ERR "
// mark keeps a success from passing for an error. These bridges report runtime_error, unlike those
// checked through failure().
std::string answer(const BridgeResult& r) {
  if (r.ok()) return r.value();
  EXPECT_EQ(r.error().kind, ErrorKind::runtime_error);
  return "ERR " + r.error().message;
}

// The answers of this platform: every macOS privacy permission is "not_applicable".
#ifndef __APPLE__
TEST(PermissionStatusBridge, AnswersWithSortedKeysAndTheBundleIdEchoed) {
  kiv::testing::TempDir dir;
  dir.write("bin/chromium", "");
  // PATH is reduced to the directory with the chromium file, so the "granted" for the browser
  // doesn't depend on what the machine has installed. It must be set before the table below, whose
  // entries call the bridges while it is being built.
  kiv::testing::ScopedEnv path("PATH", dir.path().string() + "/bin");
  StatusWaiter waiter;
  struct Case {
    BridgeResult result;
    std::string expected;
  };
  // The bundle id is echoed for each domain tried: absent becomes null, while an empty string
  // stays empty.
  const Case cases[] = {
      {permission_request_json("browser", std::nullopt),
       R"({"domain":"browser","status":"granted","target_bundle_id":null})"},
      {permission_status_json(waiter, "mail", std::nullopt),
       R"({"domain":"mail","status":"not_applicable","target_bundle_id":null})"},
      {permission_status_json(waiter, "automation", "com.apple.Safari"),
       R"({"domain":"automation","status":"not_applicable","target_bundle_id":"com.apple.Safari"})"},
      {permission_request_json("camera", ""), R"({"domain":"camera","status":"not_applicable","target_bundle_id":""})"},
      {permission_explain_json("mail", std::nullopt),
       R"({"domain":"mail","fix":null,"message":"Not applicable on macOS.","status":"not_applicable","target_bundle_id":null})"},
      {permission_explain_json("browser", "x"),
       R"({"domain":"browser","fix":null,"message":"Granted.","status":"granted","target_bundle_id":"x"})"},
      {permission_explain_json("microphone", std::nullopt),
       R"({"domain":"microphone","fix":null,"message":"Microphone is a macOS privacy permission; it does not exist on Linux, so there is nothing to grant.","status":"not_applicable","target_bundle_id":null})"},
      {permission_domains_json(),
       R"({"domains":["browser","contacts","calendar","mail","accessibility","screen_capture","automation","camera","microphone","health_read"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.result), c.expected);
}
#endif

TEST(PermissionStatusBridge, UnknownDomainsAreRefusedBeforeAnythingRuns) {
  kiv::testing::SwiftStandIns tools;
  StatusWaiter waiter;
  for (std::string_view name : {"Calendar", " mail", "", "Camera"}) {
    // Built with the JSON writer so that the expectation follows its escaping; the "Camera" check
    // after the loop fixes the same text literally.
    const std::string expected =
        "ERR " + json::to_string(json::Value::object(
                     {{"code", "invalid_domain"}, {"message", "unknown permission domain: " + std::string(name)}}));
    EXPECT_EQ(answer(permission_status_json(waiter, name, std::nullopt)), expected);
    EXPECT_EQ(answer(permission_request_json(name, "b")), expected);
    EXPECT_EQ(answer(permission_explain_json(name, std::nullopt)), expected);
  }
  EXPECT_EQ(answer(permission_status_json(waiter, "Camera", std::nullopt)),
            R"(ERR {"code":"invalid_domain","message":"unknown permission domain: Camera"})");
  // Thirteen refused calls, three for each of four names and one more, started neither tool.
  EXPECT_TRUE(tools.log("SWIFTC").empty());
  EXPECT_TRUE(tools.log("HELPER").empty());

  // Built directly from the error values, as the bridge calls in this test reach just the
  // invalid_domain code.
  EXPECT_EQ(permission_error_json(permissions::PermissionError::unavailable("no TCC")),
            R"({"code":"unavailable","message":"permission subsystem unavailable: no TCC"})");
  EXPECT_EQ(permission_error_json(permissions::PermissionError::backend("x")),
            R"({"code":"backend","message":"backend error: x"})");
}

#ifndef __APPLE__
TEST(PermissionStatusBridge, CalendarStatusComesFromTheHelperAndRequestFromTheProbe) {
  kiv::testing::SwiftStandIns tools;
  StatusWaiter waiter;
  tools.helper_fixture(json::Value::object({{"auth-status", json::Value::object({{"stdout", R"({"status":"write_only"})"}})}}));
  EXPECT_EQ(answer(permission_status_json(waiter, "calendar", "com.x")),
            R"({"domain":"calendar","status":"write_only","target_bundle_id":"com.x"})");
  // Asking for calendar access gives a different answer from reading its status, because the
  // request doesn't consult the helper.
  EXPECT_EQ(answer(permission_request_json("calendar", std::nullopt)),
            R"({"domain":"calendar","status":"not_applicable","target_bundle_id":null})");
  // Still one entry after two calls, so the request started no helper. Fatal because the next line
  // indexes the log.
  ASSERT_EQ(tools.log("HELPER").size(), 1u);
  EXPECT_EQ(tools.log("HELPER")[0]["argv"], json::parse(R"(["auth-status"])"));

  // A helper that fails, or no helper at all: "unknown".
  tools.helper_fixture(json::Value::object({{"auth-status", json::Value::object({{"exit", 3}})}}));
  // A helper that exits with 3 doesn't make the call fail: the answer is an ordinary result with
  // status "unknown".
  EXPECT_EQ(answer(permission_status_json(waiter, "calendar", std::nullopt)),
            R"({"domain":"calendar","status":"unknown","target_bundle_id":null})");
  tools.env().unset("KIV_SWIFTC_BIN");
  EXPECT_EQ(answer(permission_status_json(waiter, "calendar", std::nullopt)),
            R"({"domain":"calendar","status":"unknown","target_bundle_id":null})");
}
#endif

// Cancels while the helper is running, then checks that the process is gone by the time the call
// has returned, not some time later.
TEST(PermissionStatusBridge, ACancelledWaitEndsTheHelperFirst) {
  kiv::testing::SwiftStandIns tools;
  StatusWaiter waiter;
  const std::string pid_file = tools.path("pid");
  // Left alone, the helper would say "granted" after 60 seconds. An "unknown" therefore shows that
  // the wait was cut short.
  tools.helper_fixture(json::Value::object(
      {{"auth-status", json::Value::object({{"delay_ms", 60000}, {"pid_file", pid_file}, {"stdout", R"({"status":"granted"})"}})}}));
  // The status call blocks this thread, so another one has to cancel. It waits for the pid file so
  // that the helper is already running, and after 60 seconds it cancels regardless, which keeps
  // the test from hanging. Being declared after the objects it refers to, the thread is joined
  // before they are destroyed.
  std::jthread canceller([&] {
    kiv::testing::eventually([&] { return fs::exists(pid_file); }, std::chrono::seconds(60));
    waiter.token.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const BridgeResult result = permission_status_json(waiter, "calendar", std::nullopt);
  canceller.join();
  const std::optional<pid_t> pid = kiv::testing::pid_in(pid_file);
  ASSERT_TRUE(pid) << "the helper wrote no pid";
  // Checked right after the call and the join, with no retry here, so ending the helper has to be
  // part of the call.
  EXPECT_TRUE(kiv::testing::process_gone(*pid));
  // Stays below the helper's 60-second delay, so a run that waited it out would fail, yet leaves
  // ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
  EXPECT_EQ(answer(result), R"({"domain":"calendar","status":"unknown","target_bundle_id":null})");
}

}  // namespace
}  // namespace kiv::ffi_common
