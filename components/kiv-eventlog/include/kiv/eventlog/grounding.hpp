// kiv::eventlog tool receipt grounding — checks a model's claims about the tools it called
// against the runtime's receipts of tool executions.
//
// Each claim is matched to the first receipt with its call_id (the tool not compared) or,
// without a call_id, to the first receipt of its tool. A matched "count" or "absence" claim that
// the receipt's result_count contradicts is a hallucination; an unmatched claim is a fabricated
// tool reference when the receipts cover the whole window, and ungroundable otherwise (retention
// may have evicted its execution). Claims that cannot be judged count as grounded.
//
// `ToolClaim` and `ToolReceipt` are the check's inputs and live here with it. Their JSON:
// - ToolClaim {"kind" ("invoked", "count" or "absence"), "tool", "call_id", "count", "text"}:
//   kind and tool required; call_id, count and text optional (absent or null: none), and may be
//   left off the end of the array form ("struct ToolClaim with 5 elements");
// - ToolReceipt {"tool", "call_id", "ok", "result_count"}: tool required; call_id and
//   result_count optional; ok false when absent (null refused); the array form may stop after
//   the tool ("struct ToolReceipt with 4 elements").
// Counts are unsigned 64-bit integers. `read_tool_claims_list` / `read_tool_receipts_list` read a
// whole JSON array of them (throwing kiv::json::Error with the reader's message and position).
// The report's JSON (kiv::json::write) is compact: "grounded", "hallucinations", then
// "ungroundable" only when not empty; "claim_text" only when present.
//
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

  friend bool operator==(const ToolClaim&, const ToolClaim&) = default;
};

struct ToolReceipt {
  std::string tool;
  std::optional<std::string> call_id;
  bool ok = false;  // not consulted by the check
  std::optional<std::uint64_t> result_count;

  friend bool operator==(const ToolReceipt&, const ToolReceipt&) = default;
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

KIV_JSON_DECLARE(ToolClaimKind);
KIV_JSON_DECLARE(ToolClaim);
KIV_JSON_DECLARE(ToolReceipt);
KIV_JSON_DECLARE(HallucinationKind);
KIV_JSON_DECLARE(ReceiptHallucination);
KIV_JSON_DECLARE(UngroundableClaim);
KIV_JSON_DECLARE(ReceiptReport);

// The whole text as a JSON array of claims / receipts (an empty array is valid).
std::vector<ToolClaim> read_tool_claims_list(std::string_view text);
std::vector<ToolReceipt> read_tool_receipts_list(std::string_view text);

ReceiptReport ground_tool_claims(const std::vector<ToolClaim>& claims, const std::vector<ToolReceipt>& receipts,
                                 bool window_complete);

}  // namespace kiv::eventlog
