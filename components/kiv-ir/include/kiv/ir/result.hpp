// Result and outcome records: ActionResult, ProposalResult, CostSummary,
// AgentOutcome, Evidence, OutcomeMetrics and their enumerations, with their
// JSON codecs, plus the small operations shared on them.
//
// Records are plain values that own all their members; distinct records may
// be used from different threads.
//
// JSON (kiv::json::read / from_value / write / to_value):
// - members are written in declaration order; `output`, `error` and
//   `duration_ms` of an ActionResult are left out while none; Evidence `data`
//   is always written (null when none); floating-point members that are not
//   finite are written as null;
// - an absent `timestamp` reads as the time of decoding (once per record); the
//   in-class initialisers hold the constant defaults only, so a
//   default-constructed record has an epoch timestamp;
// - unknown members are skipped, duplicates and missing required members fail,
//   and each record also reads from a JSON array of its members in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/ir/plan.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/timestamp.hpp"
#include "kiv/json/value.hpp"

namespace kiv::ir {

enum class ActionStatus { proposed, validated, rejected, executing, succeeded, failed, skipped };
enum class OutcomeStatus { success, partial_success, give_up, timeout, failure, done };
enum class EvidenceKind {
  self_assessment,
  tool_result,
  state_change,
  external_verification,
  stop_reason,
  evaluator,
};

// What one action did.
struct ActionResult {
  std::string action_id;                     // required
  ActionStatus status = ActionStatus::proposed;  // required
  std::optional<kiv::json::Value> output;    // JSON null reads as none
  std::optional<std::string> error;
  ValueMap state_changes;
  std::optional<double> duration_ms;
  kiv::json::Timestamp timestamp{};          // default: the time of decoding

  bool operator==(const ActionResult&) const = default;
};

// Totals of one proposal. Only `actions_rejected` has a default when read.
struct CostSummary {
  std::uint32_t tool_calls = 0;
  std::uint32_t actions_executed = 0;
  std::uint32_t actions_rejected = 0;
  std::uint32_t actions_skipped = 0;
  double total_duration_ms = 0.0;
  std::uint32_t retries = 0;

  bool operator==(const CostSummary&) const = default;
};

// What a whole proposal did.
struct ProposalResult {
  std::string proposal_id;                   // required
  std::vector<ActionResult> results;
  CostSummary cost;                          // default: all zero

  bool operator==(const ProposalResult&) const = default;
};

struct Evidence {
  EvidenceKind kind = EvidenceKind::self_assessment;  // required
  std::string description;                   // required
  std::optional<kiv::json::Value> data;      // written as null when none

  bool operator==(const Evidence&) const = default;
};

// Counters of an agent run; every member defaults to 0.
struct OutcomeMetrics {
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;
  double duration_ms = 0.0;
  std::uint32_t retries = 0;
  std::uint32_t actions_succeeded = 0;
  std::uint32_t actions_failed = 0;

  bool operator==(const OutcomeMetrics&) const = default;
};

// How an agent run ended.
struct AgentOutcome {
  OutcomeStatus status = OutcomeStatus::success;  // required
  std::string summary;
  std::vector<Evidence> evidence;
  OutcomeMetrics metrics;
  kiv::json::Timestamp timestamp{};          // default: the time of decoding

  bool operator==(const AgentOutcome&) const = default;
};

KIV_JSON_DECLARE(ActionStatus);
KIV_JSON_DECLARE(OutcomeStatus);
KIV_JSON_DECLARE(EvidenceKind);
KIV_JSON_DECLARE(ActionResult);
KIV_JSON_DECLARE(CostSummary);
KIV_JSON_DECLARE(ProposalResult);
KIV_JSON_DECLARE(Evidence);
KIV_JSON_DECLARE(OutcomeMetrics);
KIV_JSON_DECLARE(AgentOutcome);

// True when every result's status is succeeded (also when there are none).
bool all_actions_succeeded(const ProposalResult& result);
// A give_up outcome whose summary is `summary`, with one self_assessment
// evidence item carrying the same text and no data, zero metrics and the
// current UTC time.
AgentOutcome give_up_outcome(std::string summary);
// Appends `evidence` to the outcome's evidence and hands the outcome back.
AgentOutcome with_evidence(AgentOutcome outcome, Evidence evidence);

}  // namespace kiv::ir
