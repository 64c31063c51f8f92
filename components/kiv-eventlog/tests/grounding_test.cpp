/*
 * Checks ground_tool_claims, which compares claims about tool runs with the receipts of those
 * runs. A claim that a receipt contradicts is reported as a hallucination. One with no matching
 * receipt is a hallucination if the receipts are complete, and ungroundable if some may have been
 * evicted; the last argument says which holds. The claim and receipt helpers fill unused fields
 * with absent values, so each case states just what decides it.
 */
#include "kiv/eventlog/grounding.hpp"

#include <gtest/gtest.h>

namespace kiv::eventlog {
namespace grounding_test {

// Count and text default to absent, which means the claim states no number and quotes no wording.
ToolClaim claim(ToolClaimKind kind, std::string tool, std::optional<std::string> call_id = std::nullopt,
                std::optional<std::uint64_t> count = std::nullopt, std::optional<std::string> text = std::nullopt) {
  return ToolClaim{kind, std::move(tool), std::move(call_id), count, std::move(text)};
}

ToolReceipt receipt(std::string tool, std::optional<std::string> call_id = std::nullopt,
                    std::optional<std::uint64_t> result_count = std::nullopt, bool ok = true) {
  // The struct takes ok before the count, while the helper puts it last so that most receipts can
  // leave it out.
  return ToolReceipt{std::move(tool), std::move(call_id), ok, result_count};
}

TEST(GroundingTest, NoClaimsIsGrounded) {
  // A receipt nobody made a claim about is not reported. An empty hallucinations list is still
  // written, but an empty ungroundable list is left out.
  const ReceiptReport r = ground_tool_claims({}, {receipt("search")}, true);
  EXPECT_EQ(kiv::json::write(r), R"({"grounded":true,"hallucinations":[]})");
}

TEST(GroundingTest, GroundedClaims) {
  // Each receipt sets up a different rule: search failed but has a count, grep has an id and found
  // nothing, and ls has an id but no count.
  const std::vector<ToolReceipt> receipts = {receipt("search", std::nullopt, 3, false), receipt("grep", "c1", 0),
                                             receipt("ls", "c2")};
  // A receipt without a count can contradict neither a number nor an absence, so claiming 9
  // results from ls passes. A claim without a call id matches by tool name alone, even when the
  // receipt has an id, as the absence claim for ls shows.
  for (const ToolClaim& c : {
           claim(ToolClaimKind::invoked, "search"),                  // receipt ok=false still grounds
           claim(ToolClaimKind::count, "search"),                    // no count claimed
           claim(ToolClaimKind::count, "search", std::nullopt, 3),   // matching count
           claim(ToolClaimKind::count, "ls", "c2", 9),               // receipt has no result_count
           claim(ToolClaimKind::absence, "grep", "c1"),              // result_count 0
           claim(ToolClaimKind::absence, "ls"),                      // result_count absent
           claim(ToolClaimKind::invoked, "other-tool", "c1"),        // call id matches, tool not compared
       }) {
    // Claims are judged one at a time, so a failure points to a single rule.
    const ReceiptReport r = ground_tool_claims({c}, receipts, true);
    EXPECT_TRUE(r.grounded) << c.tool;
    EXPECT_TRUE(r.hallucinations.empty() && r.ungroundable.empty()) << c.tool;
  }
}

TEST(GroundingTest, Hallucinations) {
  struct Case {
    ToolClaim claim;
    HallucinationKind kind;
    std::string explanation;
  };
  // The two receipts for search differ in count to show that the search stops at the first:
  // claiming 5 fails against the recorded 3, although the second receipt says 5.
  const std::vector<ToolReceipt> receipts = {receipt("search", std::nullopt, 3), receipt("search", std::nullopt, 5),
                                             receipt("grep", std::nullopt, 2), receipt("fetch")};
  // Tool names are compared with case, so Search does not find search. The wording also depends on
  // the claim: with a call id the message names the call, without one it says the tool was never
  // executed.
  const Case cases[] = {
      // The first receipt of the tool decides.
      {claim(ToolClaimKind::count, "search", std::nullopt, 5), HallucinationKind::count_misstatement,
       "claim states tool 'search' returned 5 result(s), but the receipt records 3"},
      {claim(ToolClaimKind::absence, "grep"), HallucinationKind::false_absence,
       "claim asserts tool 'grep' found nothing, but the receipt records 2 result(s)"},
      {claim(ToolClaimKind::invoked, "Search"), HallucinationKind::fabricated_tool_reference,
       "claim references tool 'Search' but it was never executed"},
      // A claim with a call id never matches receipts without one.
      {claim(ToolClaimKind::invoked, "fetch", "c7"), HallucinationKind::fabricated_tool_reference,
       "claim references tool 'fetch' call 'c7' but no such execution was recorded"},
      {claim(ToolClaimKind::absence, "nope"), HallucinationKind::fabricated_tool_reference,
       "claim references tool 'nope' but it was never executed"},
  };
  for (const Case& c : cases) {
    const ReceiptReport r = ground_tool_claims({c.claim}, receipts, true);
    EXPECT_FALSE(r.grounded);
    // Stops the test before the list is indexed, and shows that one claim yields one finding even
    // when several receipts match its tool.
    ASSERT_EQ(r.hallucinations.size(), 1u);
    EXPECT_EQ(r.hallucinations[0].kind, c.kind);
    EXPECT_EQ(r.hallucinations[0].tool, c.claim.tool);
    EXPECT_EQ(r.hallucinations[0].explanation, c.explanation);
  }
}

TEST(GroundingTest, IncompleteWindowMakesMissingReceiptsUngroundable) {
  const std::vector<ToolClaim> claims = {claim(ToolClaimKind::count, "search", std::nullopt, 4, "found 4 hits"),
                                         claim(ToolClaimKind::invoked, "fetch", "c1")};
  // With no receipts and an incomplete window, a run that never happened cannot be told from one
  // that was evicted. Such claims are listed but leave grounded true.
  ReceiptReport r = ground_tool_claims(claims, {}, false);
  EXPECT_TRUE(r.grounded);
  EXPECT_TRUE(r.hallucinations.empty());
  ASSERT_EQ(r.ungroundable.size(), 2u);
  // claim_text appears just for the claim that carries wording. The explanation names the tool but
  // not the call id, even for the fetch claim that has one.
  EXPECT_EQ(kiv::json::write(r),
            "{\"grounded\":true,\"hallucinations\":[],\"ungroundable\":["
            "{\"tool\":\"search\",\"claim_text\":\"found 4 hits\",\"explanation\":\"ungroundable — window evicted: "
            "no receipt for tool 'search' is retained, but the event log was trimmed by retention, so the execution "
            "this claim references may have been evicted rather than never run\"},"
            "{\"tool\":\"fetch\",\"explanation\":\"ungroundable — window evicted: no receipt for tool 'fetch' is "
            "retained, but the event log was trimmed by retention, so the execution this claim references may have "
            "been evicted rather than never run\"}]}");

  // The same claims and the same empty receipts; the completeness flag alone turns both into
  // hallucinations and clears grounded.
  r = ground_tool_claims(claims, {}, true);
  EXPECT_FALSE(r.grounded);
  EXPECT_EQ(r.hallucinations.size(), 2u);
  EXPECT_TRUE(r.ungroundable.empty());
}

TEST(GroundingTest, ReportJsonIsByteExactAndInClaimOrder) {
  // The middle claim is grounded and must leave no trace, so the report holds the first and third
  // in the order they were made.
  const std::vector<ToolClaim> claims = {
      claim(ToolClaimKind::absence, "grep", std::nullopt, std::nullopt, "nothing \"found\""),
      claim(ToolClaimKind::invoked, "search"),
      claim(ToolClaimKind::count, "ls", "c1", 1),
  };
  const std::vector<ToolReceipt> receipts = {receipt("grep", std::nullopt, 2), receipt("search"),
                                             receipt("ls", "c1", 4)};
  // Quotes in the claim's wording are escaped in the output, and the ls entry has no claim_text
  // because its claim had none. For ls the receipt with id c1 records 4 against a claimed 1.
  EXPECT_EQ(kiv::json::write(ground_tool_claims(claims, receipts, true)),
            "{\"grounded\":false,\"hallucinations\":["
            "{\"kind\":\"false_absence\",\"tool\":\"grep\",\"claim_text\":\"nothing \\\"found\\\"\","
            "\"explanation\":\"claim asserts tool 'grep' found nothing, but the receipt records 2 result(s)\"},"
            "{\"kind\":\"count_misstatement\",\"tool\":\"ls\",\"explanation\":\"claim states tool 'ls' returned 1 "
            "result(s), but the receipt records 4\"}]}");
}

}  // namespace
}  // namespace kiv::eventlog
