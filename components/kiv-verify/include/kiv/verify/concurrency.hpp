// Concurrency anomalies of a multi-agent schedule, and the gate over them.
//
// Each operation reads keys and consults tools during its generate window
// (read_at .. commit_at on one logical clock), commits writes at commit_at,
// may change tool registry entries and may depend causally on other
// operations. `detect_concurrency_anomalies` reports, in this order per
// operation: lost updates ("stale_generation") and registry changes inside a
// window ("phantom_tool") against every other operation, then causality
// violations ("causal_cascade"); then, per unordered pair with touching or
// overlapping windows, concurrent writers of one key ("tool_effect_reorder").
// The level is that of the most severe kind (causal_cascade l0,
// stale_generation l1, phantom_tool l2, tool_effect_reorder l3, none l4), and
// `serializable` is whether the precedence graph (causal, write-write by commit
// time then id, write-read by read time) has no cycle. `concurrency_gate` turns
// each anomaly into a remediation with a disposition under level thresholds.
//
// JSON (kiv::json::read / write): AgentOp, AnomalyFinding, ConcurrencyReport,
// ConcurrencyGatePolicy (both levels required) and ConcurrencyGate, whose
// Remediation is tagged by "kind".
//
// The functions are pure, never fail, keep nothing between calls and may run
// on any thread concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kiv/json/codec.hpp"

namespace kiv::verify {

struct AgentOp {
  std::string id;
  std::string agent;
  std::vector<std::string> read_set;
  std::vector<std::string> write_set;
  std::vector<std::string> tools_read;
  std::vector<std::string> tools_written;
  std::vector<std::string> depends_on;
  std::uint64_t read_at = 0;
  std::uint64_t commit_at = 0;

  bool operator==(const AgentOp&) const = default;
};

enum class AnomalyKind : std::uint8_t { stale_generation, phantom_tool, causal_cascade, tool_effect_reorder };

// Ordered weakest (l0) to strongest (l4).
enum class ConsistencyLevel : std::uint8_t { l0, l1, l2, l3, l4 };

struct AnomalyFinding {
  AnomalyKind anomaly = AnomalyKind::stale_generation;
  std::string key;  // a state key, a tool or an operation id, by kind
  std::vector<std::string> ops;
  std::string explanation;

  bool operator==(const AnomalyFinding&) const = default;
};

struct ConcurrencyReport {
  ConsistencyLevel level = ConsistencyLevel::l4;
  bool serializable = true;
  std::vector<AnomalyFinding> anomalies;

  bool operator==(const ConcurrencyReport&) const = default;
};

struct ConcurrencyGatePolicy {
  ConsistencyLevel abort_at_or_below = ConsistencyLevel::l0;
  ConsistencyLevel require_approval_at_or_below = ConsistencyLevel::l1;

  bool operator==(const ConcurrencyGatePolicy&) const = default;
};

namespace remediation {
struct RereadAndRegenerate {
  std::string op;
  std::string key;
  bool operator==(const RereadAndRegenerate&) const = default;
};
struct PinToolRegistry {
  std::string op;
  std::string tool;
  bool operator==(const PinToolRegistry&) const = default;
};
struct EnforceCausalOrder {
  std::string dependent;
  std::string cause;
  bool operator==(const EnforceCausalOrder&) const = default;
};
struct SerializeWriters {
  std::vector<std::string> ops;
  std::string key;
  bool operator==(const SerializeWriters&) const = default;
};
}  // namespace remediation

using Remediation = std::variant<remediation::RereadAndRegenerate, remediation::PinToolRegistry,
                                 remediation::EnforceCausalOrder, remediation::SerializeWriters>;

enum class RemediationDisposition : std::uint8_t { auto_remediate, require_approval, abort };

struct GatedRemediation {
  AnomalyKind anomaly = AnomalyKind::stale_generation;
  Remediation remediation;
  RemediationDisposition disposition = RemediationDisposition::auto_remediate;

  bool operator==(const GatedRemediation&) const = default;
};

struct ConcurrencyGate {
  bool safe = true;  // the report has no anomaly
  ConsistencyLevel level = ConsistencyLevel::l4;
  bool abort = false;  // some disposition is abort
  std::vector<GatedRemediation> remediations;

  bool operator==(const ConcurrencyGate&) const = default;
};

KIV_JSON_DECLARE(AgentOp);
KIV_JSON_DECLARE(AnomalyKind);
KIV_JSON_DECLARE(ConsistencyLevel);
KIV_JSON_DECLARE(AnomalyFinding);
KIV_JSON_DECLARE(ConcurrencyReport);
KIV_JSON_DECLARE(ConcurrencyGatePolicy);
namespace remediation {
KIV_JSON_DECLARE(RereadAndRegenerate);
KIV_JSON_DECLARE(PinToolRegistry);
KIV_JSON_DECLARE(EnforceCausalOrder);
KIV_JSON_DECLARE(SerializeWriters);
// Declared beside the alternatives, where lookup finds it.
KIV_JSON_DECLARE(Remediation);
}  // namespace remediation
KIV_JSON_DECLARE(RemediationDisposition);
KIV_JSON_DECLARE(GatedRemediation);
KIV_JSON_DECLARE(ConcurrencyGate);

// The level an anomaly kind pulls a schedule down to.
ConsistencyLevel anomaly_level(AnomalyKind kind) noexcept;

ConcurrencyReport detect_concurrency_anomalies(const std::vector<AgentOp>& ops);

bool check_serializability(const std::vector<AgentOp>& ops);

ConcurrencyGate concurrency_gate(const ConcurrencyReport& report, const ConcurrencyGatePolicy& policy);

}  // namespace kiv::verify
