/*
 * Checks claims about tool calls against the receipts of calls that were recorded, and defines the
 * JSON forms of the claims, receipts and report. Each claim is paired with the first receipt that
 * matches it, then judged by its kind. A contradiction goes to the hallucinations; a claim without
 * a receipt goes there too, unless the receipts may be incomplete, in which case it is listed as
 * ungroundable.
 */
#include "kiv/eventlog/grounding.hpp"

#include <fmt/format.h>

#include "kiv/json/record.hpp"

namespace kiv::eventlog {

KIV_JSON_DEFINE_ENUM(ToolClaimKind, "ClaimKind", {ToolClaimKind::invoked, "invoked"},
                     {ToolClaimKind::count, "count"}, {ToolClaimKind::absence, "absence"});

KIV_JSON_DEFINE(ToolClaim, "ToolClaim",
                field("kind", &ToolClaim::kind),
                field("tool", &ToolClaim::tool),
                field("call_id", &ToolClaim::call_id).or_default(),
                field("count", &ToolClaim::count).or_default(),
                field("text", &ToolClaim::text).or_default());

KIV_JSON_DEFINE(ToolReceipt, "ToolReceipt",
                field("tool", &ToolReceipt::tool),
                field("call_id", &ToolReceipt::call_id).or_default(),
                field("ok", &ToolReceipt::ok).or_default(),
                field("result_count", &ToolReceipt::result_count).or_default());

KIV_JSON_DEFINE_ENUM(HallucinationKind, "HallucinationKind",
                     {HallucinationKind::fabricated_tool_reference, "fabricated_tool_reference"},
                     {HallucinationKind::count_misstatement, "count_misstatement"},
                     {HallucinationKind::false_absence, "false_absence"});

KIV_JSON_DEFINE(ReceiptHallucination, "ReceiptHallucination",
                field("kind", &ReceiptHallucination::kind),
                field("tool", &ReceiptHallucination::tool),
                field("claim_text", &ReceiptHallucination::claim_text).skip_if_none(),
                field("explanation", &ReceiptHallucination::explanation));

KIV_JSON_DEFINE(UngroundableClaim, "UngroundableClaim",
                field("tool", &UngroundableClaim::tool),
                field("claim_text", &UngroundableClaim::claim_text).skip_if_none(),
                field("explanation", &UngroundableClaim::explanation));

// An empty ungroundable list is left out when writing, so it needs its default for such a report
// to be read back.
KIV_JSON_DEFINE(ReceiptReport, "ReceiptReport",
                field("grounded", &ReceiptReport::grounded),
                field("hallucinations", &ReceiptReport::hallucinations),
                field("ungroundable", &ReceiptReport::ungroundable).or_default().skip_if_empty());

// The text is one JSON array. Nothing is caught here, so an exception from the read reaches the
// caller and no partial list is returned, unlike the line-by-line reading of events.
std::vector<ToolClaim> read_tool_claims_list(std::string_view text) {
  return kiv::json::read<std::vector<ToolClaim>>(text);
}

std::vector<ToolReceipt> read_tool_receipts_list(std::string_view text) {
  return kiv::json::read<std::vector<ToolReceipt>>(text);
}

namespace {

// The first receipt that supports the claim: by call id when the claim has one (the tool is not
// compared), by tool otherwise.
const ToolReceipt* find_receipt(const ToolClaim& claim, const std::vector<ToolReceipt>& receipts) {
  for (const ToolReceipt& r : receipts) {
    // A receipt without a call id never supports a claim that has one, even for the same tool.
    // Without an id the first receipt of the tool decides: if its receipts record 3 and then 5
    // results, the claim is compared with 3.
    if (claim.call_id ? (r.call_id && *r.call_id == *claim.call_id) : r.tool == claim.tool) return &r;
  }
  return nullptr;
}

}  // namespace

// `window_complete` says whether a missing receipt proves that the call never ran; pass false once
// retention may have dropped some. A claim adds at most one entry to the report, and both lists
// keep the order of the claims.
ReceiptReport ground_tool_claims(const std::vector<ToolClaim>& claims, const std::vector<ToolReceipt>& receipts,
                                 bool window_complete) {
  ReceiptReport report;
  auto hallucination = [&](HallucinationKind kind, const ToolClaim& claim, std::string explanation) {
    report.hallucinations.push_back(ReceiptHallucination{kind, claim.tool, claim.text, std::move(explanation)});
  };

  for (const ToolClaim& claim : claims) {
    const ToolReceipt* receipt = find_receipt(claim, receipts);
    if (receipt != nullptr) {
      // The receipt's `ok` is not consulted, so a receipt of a failed call supports an `invoked`
      // claim as well.
      switch (claim.kind) {
        case ToolClaimKind::invoked:
          break;
        case ToolClaimKind::count:
          // Compared only when both sides state a number: a claim of 5 against a receipt of 3 is a
          // misstatement, while a count missing on either side passes.
          if (claim.count && receipt->result_count && *claim.count != *receipt->result_count) {
            hallucination(HallucinationKind::count_misstatement, claim,
                          fmt::format("claim states tool '{}' returned {} result(s), but the receipt records {}",
                                      claim.tool, *claim.count, *receipt->result_count));
          }
          break;
        case ToolClaimKind::absence:
          // A receipt that records 0 results, or no count at all, does not contradict the absence.
          if (receipt->result_count && *receipt->result_count > 0) {
            hallucination(HallucinationKind::false_absence, claim,
                          fmt::format("claim asserts tool '{}' found nothing, but the receipt records {} result(s)",
                                      claim.tool, *receipt->result_count));
          }
          break;
      }
    } else if (window_complete) {
      hallucination(HallucinationKind::fabricated_tool_reference, claim,
                    claim.call_id
                        ? fmt::format("claim references tool '{}' call '{}' but no such execution was recorded",
                                      claim.tool, *claim.call_id)
                        : fmt::format("claim references tool '{}' but it was never executed", claim.tool));
    } else {
      // Kept apart from the hallucinations because a lost receipt and a call that never ran look
      // the same here.
      report.ungroundable.push_back(UngroundableClaim{
          claim.tool, claim.text,
          fmt::format("ungroundable \u2014 window evicted: no receipt for tool '{}' is retained, but the event log was "
                      "trimmed by retention, so the execution this claim references may have been evicted rather "
                      "than never run",
                      claim.tool)});
    }
  }
  // Ungroundable claims do not count against this: two of them and no hallucination still give
  // true, as does an empty list of claims. Callers that need every claim backed must check
  // `ungroundable` too.
  report.grounded = report.hallucinations.empty();
  return report;
}

}  // namespace kiv::eventlog
