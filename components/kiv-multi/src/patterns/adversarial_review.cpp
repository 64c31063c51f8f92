// The adversarial review pattern: the reviewer's prompt, the reading of its reply, the verdict.
#include "kiv/multi/patterns/adversarial_review.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/ir/json_extract.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/value.hpp"
#include "kiv/multi/mailbox.hpp"

namespace kiv::multi {
namespace {

constexpr std::string_view kAdversarialReviewTarget = "kiv_multi::patterns::adversarial_review";
// Limit in bytes on how much of an unreadable reply is quoted back in a finding.
constexpr std::size_t kRawQuote = 1024;

// Lines are addressed by position: review_prompt replaces index 3 with the criteria and index 6
// with the work, so a line added or removed above either one means changing those indices too. The
// field names and severity words asked for here are the ones review_finding_from_json,
// count_blockers and review_passed look for.
constexpr std::array<std::string_view, 30> kPrompt = {
    "You are an adversarial reviewer. Your job is to find problems.",
    "",
    "## Acceptance Criteria",
    "{criteria}",
    "",
    "## Work Output to Review",
    "{work}",
    "",
    "## Instructions",
    "Evaluate the work output against EACH acceptance criterion above.",
    "For each criterion, determine if it PASSES or FAILS. Provide specific evidence",
    "(file paths, line numbers, code snippets, or direct quotes from the output).",
    "",
    "Be strict. If a criterion is ambiguous, assume it should be fully met.",
    "Flag anything suspicious as a \"blocker\" or \"major\" finding.",
    "",
    "Respond with a JSON object:",
    "```json",
    "{",
    "  \"passed\": true/false,",
    "  \"findings\": [",
    "    {",
    "      \"criterion\": \"criterion text\",",
    "      \"passed\": true/false,",
    "      \"evidence\": \"specific evidence with file:line references\",",
    "      \"severity\": \"blocker|major|minor|info\"",
    "    }",
    "  ]",
    "}",
    "```",
};

// Folds only A to Z, independent of locale, so "Blocker" matches "blocker" while bytes outside
// ASCII must be identical.
bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Stands in for a verdict when none can be read. The single failed finding carries the start of
// the reply for a human to look at, and the flag set to true makes review_passed refuse whatever
// severity the finding has.
ReviewVerdict inconclusive(std::string_view reply) {
  const std::string_view trimmed = kiv::base::utf8::trim_white_space(reply);
  std::string raw;
  if (trimmed.size() <= kRawQuote) {
    raw = trimmed;
  } else {
    // Cutting at a character boundary keeps a multi-byte UTF-8 character from being split. The
    // marker is appended after the cut, so the quoted text can end up longer than kRawQuote.
    raw = kiv::base::utf8::cut_at_char_boundary(trimmed, kRawQuote);
    raw += "… [truncated]";
  }
  return ReviewVerdict{
      {ReviewFinding{"overall", false,
                     "reviewer response could not be parsed into a verdict; treat as not verified. raw: " + raw,
                     "inconclusive"}},
      true};
}

}  // namespace

// Numbers the criteria from 1, one per line with no trailing newline: {"builds", "has tests"}
// becomes "1. builds" and "2. has tests". An empty list gives an empty string.
std::string review_criteria_text(const std::vector<std::string>& criteria) {
  std::string out;
  for (std::size_t i = 0; i < criteria.size(); ++i) {
    if (i > 0) out += '\n';
    out += fmt::format("{}. {}", i + 1, criteria[i]);
  }
  return out;
}

// Fills the two slots by index instead of searching for the placeholder text, so a literal
// "{work}" inside the criteria or the work is copied through and never expanded.
std::string review_prompt(std::string_view criteria_text, std::string_view work) {
  std::string out;
  for (std::size_t i = 0; i < kPrompt.size(); ++i) {
    if (i > 0) out += '\n';
    if (i == 3) {
      out += criteria_text;
    } else if (i == 6) {
      out += work;
    } else {
      out += kPrompt[i];
    }
  }
  return out;
}

// Criterion, passed and evidence must all be present with the right JSON type, or the whole
// finding is dropped. Only severity may be missing.
std::optional<ReviewFinding> review_finding_from_json(const kiv::json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const kiv::json::Value* criterion = value.find("criterion");
  const kiv::json::Value* passed = value.find("passed");
  const kiv::json::Value* evidence = value.find("evidence");
  if (criterion == nullptr || !criterion->is_string() || passed == nullptr || !passed->is_bool() ||
      evidence == nullptr || !evidence->is_string()) {
    return std::nullopt;
  }
  const kiv::json::Value* severity = value.find("severity");
  // A missing or non-string severity counts as "major", so a failed finding without one still
  // makes review_passed return false.
  return ReviewFinding{criterion->as_string(), passed->as_bool(), evidence->as_string(),
                       severity != nullptr && severity->is_string() ? severity->as_string() : std::string("major")};
}

// Tries three readings in order: usable per-criterion findings, then the top-level "passed" flag,
// then an inconclusive verdict. No JSON block, a parse error or a value that is not an object goes
// straight to inconclusive.
ReviewVerdict parse_review_verdict(std::string_view reply) {
  const std::optional<std::string> block = kiv::ir::extract_json_block(reply);
  if (!block) return inconclusive(reply);
  kiv::json::Value value;
  try {
    value = kiv::json::parse(*block);
  } catch (const kiv::json::Error&) {
    return inconclusive(reply);
  }
  if (!value.is_object()) return inconclusive(reply);
  if (const kiv::json::Value* findings = value.find("findings"); findings != nullptr && findings->is_array()) {
    ReviewVerdict verdict;
    for (const kiv::json::Value& item : findings->as_array()) {
      // Malformed entries are skipped one by one, so two good findings out of three still make a
      // verdict of two.
      if (auto finding = review_finding_from_json(item)) verdict.findings.push_back(std::move(*finding));
    }
    // With at least one usable finding the reply's own top-level "passed" is not consulted;
    // review_passed decides from the findings. A list that is empty or wholly malformed falls
    // through to the flag below.
    if (!verdict.findings.empty()) return verdict;
  }
  // Turns the bare flag into one "overall" finding. A false flag gets severity "major", which is
  // what makes review_passed reject it; a true flag gets "info" and passes.
  if (const kiv::json::Value* passed = value.find("passed"); passed != nullptr && passed->is_bool()) {
    const bool p = passed->as_bool();
    return ReviewVerdict{{ReviewFinding{"overall", p,
                                        p ? "reviewer reported a clean pass with no per-criterion findings"
                                          : "reviewer reported failure with no per-criterion findings",
                                        p ? "info" : "major"}},
                         false};
  }
  return inconclusive(reply);
}

// Counts by severity alone, whether or not the finding says it passed.
std::uint64_t count_blockers(const std::vector<ReviewFinding>& findings) {
  std::uint64_t count = 0;
  for (const ReviewFinding& finding : findings) {
    if (same_ascii_case_insensitive(finding.severity, "blocker")) ++count;
  }
  return count;
}

// Any blocker fails the review, even one marked as passed, whereas a major finding fails it only
// when its own passed is false. Failed findings of other severities do not count: one failed
// "minor" beside one passed "major" still gives true.
bool review_passed(const ReviewVerdict& verdict) {
  if (verdict.inconclusive || count_blockers(verdict.findings) > 0) return false;
  for (const ReviewFinding& finding : verdict.findings) {
    if (!finding.passed && same_ascii_case_insensitive(finding.severity, "major")) return false;
  }
  return true;
}

boost::asio::awaitable<AdversarialReviewOutcome> run_adversarial_review_pattern(const AdversarialReviewPattern& pattern,
                                                                                std::string work,
                                                                                std::shared_ptr<AgentRunner> runner,
                                                                                SharedInfra infra) {
  const kiv::base::diag::Span span(kiv::base::diag::Span::Detached{}, kAdversarialReviewTarget, "multi.adversarial_review");
  std::string criteria_text = review_criteria_text(pattern.criteria);
  std::string prompt = review_prompt(criteria_text, work);
  // Asked before the mailbox and runtime are built, so a refused review costs no agent turn.
  if (auto refusal = infra.admit_agent()) co_return MultiError::budget_exhausted(budget_refusal_text(*refusal));
  const auto mailbox = new_mailbox();
  const auto runtime = new_agent_runtime(infra);
  AgentResult result = co_await runner->run_agent(pattern.reviewer, std::move(prompt), *runtime, *mailbox);
  if (!result) {
    co_return MultiError::agent_failed(pattern.reviewer.name, "adversarial review failed: " + result.error().text());
  }
  AgentOutput& output = result.value();
  // Charged before the reply is read, so an inconclusive review still counts against the budget.
  charge_usage(infra, output);
  ReviewVerdict verdict = parse_review_verdict(output.answer);
  AdversarialReviewResult out;
  // Both figures are taken from the verdict before its findings are moved into the result below.
  out.blocker_count = count_blockers(verdict.findings);
  out.passed = review_passed(verdict);
  out.inconclusive = verdict.inconclusive;
  out.findings = std::move(verdict.findings);
  out.criteria_text = std::move(criteria_text);
  // Moved last, because the verdict was parsed from output.answer.
  out.reviewer_output = std::move(output);
  co_return out;
}

}  // namespace kiv::multi
