// The data of every event the engine appends, one record per shape. Each record is described once
// (event_payloads.cpp); `payload_data` turns it into the event's data object (members in byte
// order, as every event's data is written and hashed).
//
// Events whose data is empty use `NoData`; the "transaction_conflict" event's data is kiv-verify's
// `TransactionConflict` record itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kiv/eventlog/event.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::engine::events {

struct NoData {};

// ---- actions -----------------------------------------------------------------------------------

struct ActionRetrying {
  std::uint64_t attempt = 0;
};

struct ActionFailed {
  std::string error;
  std::uint64_t attempt = 0;
  bool ok = false;
  std::optional<std::string> tool;
};

struct ActionSucceeded {
  bool ok = true;
  std::optional<std::string> tool;
  // The number of items when the output is an array.
  std::optional<std::uint64_t> result_count;
};

struct StateChanged {
  std::map<std::string, json::Value> changes;
};

struct ActionDeduplicated {
  std::string cached_action_id;
};

// ---- proposals and passes ----------------------------------------------------------------------

struct ProposalReceived {
  std::string source;
  std::uint64_t action_count = 0;
};

struct StateSnapshot {
  json::Value state;
};

struct StateRollback {
  std::string rolled_back_to;
};

struct SessionScope {
  std::optional<std::string> caller_id;
  std::optional<std::string> tenant_id;
  std::map<std::string, json::Value> claims;
};

struct TrajectoryPersistError {
  std::string trajectory_persist_error;
};

// ---- replanning --------------------------------------------------------------------------------

struct ReplanExhausted {
  std::uint64_t attempts = 0;
};

// "replan_exhausted" when the callback itself failed.
struct ReplanCallbackFailed {
  std::string reason;
  std::string error;
  std::uint64_t attempt = 0;
};

struct ReplanAttempted {
  std::uint64_t attempt = 0;
  std::uint64_t failed_count = 0;
};

struct BranchDecision {
  std::string branch;
  std::string reason;
  std::uint64_t attempt = 0;
};

struct AlternativeRejected {
  std::vector<std::string> alternative;
  std::string reason;
};

struct ReplanRejected {
  std::string error;
  std::uint64_t attempt = 0;
};

struct ReplanProposalReceived {
  std::uint64_t attempt = 0;
  std::uint64_t new_action_count = 0;
};

// ---- admission ---------------------------------------------------------------------------------

struct AdmissionGateDecision {
  std::string gate;
  std::string phase;
  // "allow", "reject" or "needs_approval".
  std::string decision;
  std::optional<std::string> reason;
  // Present (empty) for "reject" and "needs_approval".
  std::optional<std::vector<std::string>> blocked;
  std::optional<std::string> fingerprint;
};

struct ApprovalRecorded {
  std::string fingerprint;
  std::string gate;
  std::string approval;
  bool applied = false;
};

// ---- memory and learning -----------------------------------------------------------------------

struct Consolidated {
  json::Value expired_pruned;
  json::Value superseded_gc;
  json::Value stale_embeddings_removed;
  json::Value nodes_embedded;
  std::vector<std::string> domains_evolved;
  json::Value total_nodes;
  json::Value total_edges;
};

// "candidate_promoted" and "candidate_rejected".
struct Candidate {
  std::string candidate;
};

struct SkillDistilled {
  std::uint64_t skills_count = 0;
  std::uint64_t provisional_ingested = 0;
  std::vector<std::string> skill_names;
};

struct EvolutionTriggered {
  std::string domain;
  std::uint64_t new_skills = 0;
};

KIV_JSON_DECLARE(NoData);
KIV_JSON_DECLARE(ActionRetrying);
KIV_JSON_DECLARE(ActionFailed);
KIV_JSON_DECLARE(ActionSucceeded);
KIV_JSON_DECLARE(StateChanged);
KIV_JSON_DECLARE(ActionDeduplicated);
KIV_JSON_DECLARE(ProposalReceived);
KIV_JSON_DECLARE(StateSnapshot);
KIV_JSON_DECLARE(StateRollback);
KIV_JSON_DECLARE(SessionScope);
KIV_JSON_DECLARE(TrajectoryPersistError);
KIV_JSON_DECLARE(ReplanExhausted);
KIV_JSON_DECLARE(ReplanCallbackFailed);
KIV_JSON_DECLARE(ReplanAttempted);
KIV_JSON_DECLARE(BranchDecision);
KIV_JSON_DECLARE(AlternativeRejected);
KIV_JSON_DECLARE(ReplanRejected);
KIV_JSON_DECLARE(ReplanProposalReceived);
KIV_JSON_DECLARE(AdmissionGateDecision);
KIV_JSON_DECLARE(ApprovalRecorded);
KIV_JSON_DECLARE(Consolidated);
KIV_JSON_DECLARE(Candidate);
KIV_JSON_DECLARE(SkillDistilled);
KIV_JSON_DECLARE(EvolutionTriggered);

// The event data of a payload record.
template <typename Payload>
eventlog::EventData payload_data(const Payload& payload) {
  if constexpr (std::is_same_v<Payload, NoData>) {
    return {};
  } else {
    json::Value value = json::to_value(payload);
    return std::move(value.as_object());
  }
}

}  // namespace kiv::engine::events
