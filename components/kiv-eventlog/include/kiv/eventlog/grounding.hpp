// kiv::eventlog tool receipt grounding — checks a model's claims about the tools it called
// against the runtime's receipts of tool executions.
//
// Each claim is matched to the first receipt with its call_id (the tool not compared) or,
// without a call_id, to the first receipt of its tool. A matched "count" or "absence" claim that
// the receipt's result_count contradicts is a hallucination; an unmatched claim is a fabricated
// tool reference when the receipts cover the whole window, and ungroundable otherwise (retention
// may have evicted its execution). Claims that cannot be judged count as grounded.
//
// `ToolClaim` and `ToolReceipt` hold the fields the check reads; reading them from JSON belongs
// to their callers. The report's JSON (kiv::json::write) is compact: "grounded",
// "hallucinations", then "ungroundable" only when not empty; "claim_text" only when present.
//
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::eventlog {

enum class ToolClaimKind : std::uint8_t { invoked, count, absence };
using ClaimKind = ToolClaimKind;

struct ToolClaim {
  ToolClaimKind kind = ToolClaimKind::invoked;
  std::string tool;
  std::optional<std::string> call_id;
  std::optional<std::uint64_t> count;
  std::optional<std::string> text;
};

struct ToolReceipt {
  std::string tool;
  std::optional<std::string> call_id;
  bool ok = false;  // not consulted by the check
  std::optional<std::uint64_t> result_count;
};

enum class HallucinationKind : std::uint8_t { fabricated_tool_reference, count_misstatement, false_absence };

struct ReceiptHallucination {
  HallucinationKind kind = HallucinationKind::fabricated_tool_reference;
  std::string tool;
  std::optional<std::string> claim_text;
  std::string explanation;

  friend bool operator==(const ReceiptHallucination&, const ReceiptHallucination&) = default;
};

struct UngroundableClaim {
  std::string tool;
  std::optional<std::string> claim_text;
  std::string explanation;

  friend bool operator==(const UngroundableClaim&, const UngroundableClaim&) = default;
};

struct ReceiptReport {
  bool grounded = true;
  std::vector<ReceiptHallucination> hallucinations;
  std::vector<UngroundableClaim> ungroundable;
};

KIV_JSON_DECLARE(HallucinationKind);
KIV_JSON_DECLARE(ReceiptHallucination);
KIV_JSON_DECLARE(UngroundableClaim);
KIV_JSON_DECLARE(ReceiptReport);

ReceiptReport ground_tool_claims(const std::vector<ToolClaim>& claims, const std::vector<ToolReceipt>& receipts,
                                 bool window_complete);

}  // namespace kiv::eventlog
