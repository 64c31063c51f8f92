/*
 * Checks the adversarial review pattern from its parts up to a whole run. The first tests pin the
 * prompt text and the way a reviewer's reply turns into findings, a blocker count and a pass or
 * fail. The last two run the pattern with a fake runner that answers from a lambda, and check the
 * result, the budget charges and the error texts. No real model is called.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kiv/multi/patterns/adversarial_review.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_agent_runner.hpp"

namespace kiv::multi {
namespace adversarial_review_test {

using kiv::testing::FakeAgentRunner;
using kiv::testing::FakeReply;

// Must match the parser's wording byte for byte, since the tests compare whole evidence strings
// built from it.
constexpr std::string_view kHeading = "reviewer response could not be parsed into a verdict; treat as not verified. raw: ";

// The whole prompt is compared as one string, so any change to its wording or blank lines has to
// be repeated here.
TEST(ReviewPrompt, IsTheFixedTemplateAroundTheNumberedCriteriaAndTheWork) {
  const std::string criteria = review_criteria_text({"tests pass", "no TODOs"});
  EXPECT_EQ(criteria, "1. tests pass\n2. no TODOs");
  EXPECT_EQ(review_prompt(criteria, "diff --git a b"),
            "You are an adversarial reviewer. Your job is to find problems.\n"
            "\n"
            "## Acceptance Criteria\n"
            "1. tests pass\n2. no TODOs\n"
            "\n"
            "## Work Output to Review\n"
            "diff --git a b\n"
            "\n"
            "## Instructions\n"
            "Evaluate the work output against EACH acceptance criterion above.\n"
            "For each criterion, determine if it PASSES or FAILS. Provide specific evidence\n"
            "(file paths, line numbers, code snippets, or direct quotes from the output).\n"
            "\n"
            "Be strict. If a criterion is ambiguous, assume it should be fully met.\n"
            "Flag anything suspicious as a \"blocker\" or \"major\" finding.\n"
            "\n"
            "Respond with a JSON object:\n"
            "```json\n"
            "{\n"
            "  \"passed\": true/false,\n"
            "  \"findings\": [\n"
            "    {\n"
            "      \"criterion\": \"criterion text\",\n"
            "      \"passed\": true/false,\n"
            "      \"evidence\": \"specific evidence with file:line references\",\n"
            "      \"severity\": \"blocker|major|minor|info\"\n"
            "    }\n"
            "  ]\n"
            "}\n"
            "```");
  EXPECT_EQ(review_criteria_text({}), "");
  // Empty criteria leave an empty line between the headings, hence three line breaks in a row.
  EXPECT_NE(review_prompt("", "w").find("## Acceptance Criteria\n\n\n## Work"), std::string::npos);
}

// Puts prose around the fenced block, so the parser has to find the JSON inside a longer reply.
std::string fenced(const std::string& json) { return "Here is my review.\n```json\n" + json + "\n```\nThanks."; }

// Severity is pasted in as raw JSON. A text value must bring its own quotes, which lets a case
// pass the bare number 3 as well.
std::string finding(const std::string& severity, bool passed) {
  return R"({"criterion": "c", "passed": )" + std::string(passed ? "true" : "false") + R"(, "evidence": "e:1", "severity": )" +
         severity + "}";
}

TEST(ReviewVerdict, TableOfReplies) {
  struct Case {
    std::string reply;
    std::vector<ReviewFinding> findings;
    // Counts findings of blocker severity in any letter case, whether or not the finding itself
    // passed.
    std::uint64_t blockers;
    bool passed;
    bool inconclusive;
  };
  // The finding expected in place of an empty list when the reply says it passed.
  const ReviewFinding clean{"overall", true, "reviewer reported a clean pass with no per-criterion findings", "info"};
  // Each row gives the reply, the expected findings, the blocker count, whether the review passes
  // and whether it is inconclusive.
  const std::vector<Case> cases = {
      {fenced(R"({"passed": true, "findings": []})"), {clean}, 0, true, false},
      {fenced(R"({"passed": false})"),
       {{"overall", false, "reviewer reported failure with no per-criterion findings", "major"}}, 0, false, false},
      // Severities: a passed blocker fails; a failed major fails in any case; minor does not.
      {fenced(R"({"passed": true, "findings": [)" + finding(R"("blocker")", true) + "]}"),
       {{"c", true, "e:1", "blocker"}}, 1, false, false},
      {fenced(R"({"findings": [)" + finding(R"("Major")", false) + "]}"), {{"c", false, "e:1", "Major"}}, 0, false, false},
      {fenced(R"({"findings": [)" + finding(R"("BLOCKER")", true) + "]}"), {{"c", true, "e:1", "BLOCKER"}}, 1, false, false},
      {fenced(R"({"findings": [)" + finding(R"("minor")", false) + "]}"), {{"c", false, "e:1", "minor"}}, 0, true, false},
      {fenced(R"({"findings": [)" + finding(R"("major")", true) + "]}"), {{"c", true, "e:1", "major"}}, 0, true, false},
      // A top-level "passed" is not read once findings stand.
      {fenced(R"({"passed": false, "findings": [)" + finding(R"("info")", true) + "]}"), {{"c", true, "e:1", "info"}}, 0, true,
       false},
      // No severity, or a number there: "major".
      {fenced(R"({"findings": [{"criterion": "c", "passed": false, "evidence": "e"}, )" + finding("3", true) + "]}"),
       {{"c", false, "e", "major"}, {"c", true, "e:1", "major"}}, 0, false, false},
      // An item without evidence is dropped; the top-level "passed" decides.
      {fenced(R"({"passed": true, "findings": [{"criterion": "c", "passed": false, "severity": "blocker"}]})"), {clean}, 0, true,
       false},
      // Bare JSON without a fence.
      {R"(verdict: {"passed": true} done)", {clean}, 0, true, false},
  };
  for (const Case& c : cases) {
    // Names the reply in a failure message, as the rows share the same assertions.
    SCOPED_TRACE(c.reply);
    const ReviewVerdict verdict = parse_review_verdict(c.reply);
    EXPECT_EQ(verdict.findings, c.findings);
    EXPECT_EQ(verdict.inconclusive, c.inconclusive);
    EXPECT_EQ(count_blockers(verdict.findings), c.blockers);
    EXPECT_EQ(review_passed(verdict), c.passed);
  }
}

TEST(ReviewVerdict, AReplyThatIsNoVerdictIsInconclusiveAndQuotedCut) {
  // Four ways to miss a verdict: plain prose, findings that are not a list, a fence without valid
  // JSON, and a "passed" that is text instead of a boolean.
  for (const std::string& reply : {std::string("  Looks fine to me.\n"), fenced(R"({"findings": "none"})"), fenced("{not json}"),
                                  std::string(R"({"passed": "yes"})")}) {
    SCOPED_TRACE(reply);
    const ReviewVerdict verdict = parse_review_verdict(reply);
    ASSERT_EQ(verdict.findings.size(), 1u);
    EXPECT_TRUE(verdict.inconclusive);
    // An unreadable reply must not pass as approval, so it fails the review even though it holds
    // no blocker.
    EXPECT_FALSE(review_passed(verdict));
    EXPECT_EQ(verdict.findings[0].criterion, "overall");
    EXPECT_FALSE(verdict.findings[0].passed);
    EXPECT_EQ(verdict.findings[0].severity, "inconclusive");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(verdict.findings[0].evidence.rfind(kHeading, 0), 0u);
  }
  // The raw reply is trimmed before it is quoted, and an empty reply leaves the heading with
  // nothing after it.
  EXPECT_EQ(parse_review_verdict("  Looks fine to me.\n").findings[0].evidence, std::string(kHeading) + "Looks fine to me.");
  EXPECT_EQ(parse_review_verdict("").findings[0].evidence, std::string(kHeading));

  // 1023 ASCII bytes then "é" (2 bytes) straddling byte 1024: the cut moves back before it.
  const std::string long_reply = std::string(1023, 'x') + "é" + std::string(4000, 'y');
  EXPECT_EQ(parse_review_verdict(long_reply).findings[0].evidence,
            std::string(kHeading) + std::string(1023, 'x') + "… [truncated]");
  // Exactly 1024 bytes still fit uncut. The reply is 1029 bytes with its surrounding white space,
  // including a two-byte no-break space, so this passes only if trimming comes before the length
  // check.
  const std::string exact = std::string(1024, 'z');
  EXPECT_EQ(parse_review_verdict("\u00a0 " + exact + " \n").findings[0].evidence, std::string(kHeading) + exact);
}

TEST(AdversarialReview, RunsTheReviewerOnceAndChargesIt) {
  auto runner = std::make_shared<FakeAgentRunner>([](const AgentSpec& spec, const std::string&) {
    AgentOutput output;
    output.name = spec.name;
    // A failed finding with severity "Blocker" makes the run return a result that did not pass; a
    // bad verdict is not an error of the run.
    output.answer = fenced(R"({"findings": [)" + finding(R"("Blocker")", false) + "]}");
    output.tokens = TokenAccounting{7, 2, 0.0, std::nullopt};
    return FakeReply{output};
  });
  const SharedInfra infra = new_shared_infra();
  const AdversarialReviewPattern pattern{agent_spec("critic", "review"), {"tests pass"}};
  auto outcome = kiv::testing::run(run_adversarial_review_pattern(pattern, "the work", runner, infra));
  ASSERT_TRUE(outcome.has_value());
  const auto& result = outcome.value();
  // The fake runner kept the prompt it was given, so this shows that the criteria were numbered
  // and the template filled before the call.
  EXPECT_EQ(runner->prompt_of("critic"), review_prompt("1. tests pass", "the work"));
  EXPECT_EQ(result.criteria_text, "1. tests pass");
  EXPECT_EQ(result.reviewer_output.name, "critic");
  EXPECT_EQ(result.blocker_count, 1u);
  EXPECT_FALSE(result.passed);
  EXPECT_FALSE(result.inconclusive);
  EXPECT_EQ(infra.budget->agents_started(), 1u);
  EXPECT_EQ(infra.budget->input_tokens_used(), 7u);
  // The review leaves nothing behind in the shared state store.
  EXPECT_TRUE(infra.state->store_keys().empty());
}

// Covers two ways to get no result: the reviewer fails while running, or the budget refuses it
// before it starts.
TEST(AdversarialReview, ARefusalOrAFailedReviewerFailsTheRun) {
  auto failing = std::make_shared<FakeAgentRunner>(
      [](const AgentSpec& spec, const std::string&) { return FakeReply{MultiError::agent_failed(spec.name, "boom")}; });
  const AdversarialReviewPattern pattern{agent_spec("critic", "review"), {}};
  auto failed = kiv::testing::run(run_adversarial_review_pattern(pattern, "w", failing, new_shared_infra()));
  ASSERT_FALSE(failed.has_value());
  // The agent's name appears twice because the runner's error text is wrapped in a second
  // agent_failed error.
  EXPECT_EQ(failed.error().text(), "agent 'critic' failed: adversarial review failed: agent 'critic' failed: boom");

  // A cap of 0 refuses the very first agent, since the count of 0 is already not below it.
  const SharedInfra capped = with_budget(new_shared_infra(), BudgetLimits{.max_agents = 0});
  auto refused = kiv::testing::run(run_adversarial_review_pattern(pattern, "w", failing, capped));
  ASSERT_FALSE(refused.has_value());
  // The refusal text becomes the reason of a budget_exhausted error, which adds its own prefix;
  // hence the doubled wording.
  EXPECT_EQ(refused.error().text(),
            "coordination budget exhausted: coordination budget agent cap reached: 0 of 0 agents already started");
  // Both runs share this runner, and the single call belongs to the first, so the refused run
  // never reached it.
  EXPECT_TRUE(failing->calls().size() == 1u);
}

}  // namespace
}  // namespace kiv::multi
