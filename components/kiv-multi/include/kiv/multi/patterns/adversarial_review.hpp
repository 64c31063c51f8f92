// The adversarial review: one reviewer agent checks finished work against acceptance criteria.
//
// The reviewer is asked (`review_prompt`) for a JSON object of per-criterion findings; its reply
// is read by `parse_review_verdict`: the findings that carry a criterion, a passed flag and
// evidence (severity "major" when it has none), else a bare top-level "passed" as one "overall"
// finding, else an inconclusive result whose one finding quotes the trimmed reply (at most 1024
// bytes, cut at a character boundary and marked "… [truncated]"). A reply that is no verdict is
// never a pass.
//
// Verdict: not inconclusive, no "blocker" finding (passed or not) and no failed "major" finding.
// Severities are compared without regard to ASCII case ("Major" is "major").
//
// The reviewer is admitted against the run's budget (a refusal fails the run) and its usage is
// charged; the review writes no state and appends no events. The run happens inside the
// diagnostics span "multi.adversarial_review" (target kiv_multi::patterns::adversarial_review).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/expected.hpp"
#include "kiv/json/value.hpp"
#include "kiv/multi/records.hpp"
#include "kiv/multi/review_finding.hpp"
#include "kiv/multi/shared.hpp"

namespace kiv::multi {

struct AdversarialReviewPattern {
  AgentSpec reviewer;
  std::vector<std::string> criteria;
};

struct AdversarialReviewResult {
  AgentOutput reviewer_output;
  std::string criteria_text;
  std::vector<ReviewFinding> findings;  // never empty
  std::uint64_t blocker_count = 0;
  bool passed = false;
  bool inconclusive = false;
};

struct ReviewVerdict {
  std::vector<ReviewFinding> findings;
  bool inconclusive = false;
};

// "1. {first}\n2. {second}..."; no criteria give the empty text.
std::string review_criteria_text(const std::vector<std::string>& criteria);
// The reviewer's prompt over the criteria text and the work.
std::string review_prompt(std::string_view criteria_text, std::string_view work);

ReviewVerdict parse_review_verdict(std::string_view reply);
std::optional<ReviewFinding> review_finding_from_json(const kiv::json::Value& value);

// Findings of severity "blocker" (any case), passed or not.
std::uint64_t count_blockers(const std::vector<ReviewFinding>& findings);
// Not inconclusive, no blocker, no failed "major" finding.
bool review_passed(const ReviewVerdict& verdict);

using AdversarialReviewOutcome = base::Expected<AdversarialReviewResult, MultiError>;

boost::asio::awaitable<AdversarialReviewOutcome> run_adversarial_review_pattern(const AdversarialReviewPattern& pattern,
                                                                                std::string work,
                                                                                std::shared_ptr<AgentRunner> runner,
                                                                                SharedInfra infra);

}  // namespace kiv::multi
