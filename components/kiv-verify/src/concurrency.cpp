/*
 * Looks for ordering hazards in a history of operations, each with a read time, a commit time, key
 * and tool sets and dependencies, then pairs every finding with a remedy.
 * detect_concurrency_anomalies first tests each operation's read-to-commit window against the
 * other commits, then tests unordered pairs for overlapping writes, and grades the history by its
 * worst finding. Its serializable flag comes from check_serializability, which builds a precedence
 * graph of its own and takes no account of the findings. concurrency_gate needs only the finished
 * report and relies on the order in which the detector lists the ids of a finding. The string
 * views used along the way point into the caller's operations, which must stay unchanged during a
 * call.
 */
#include "kiv/verify/concurrency.hpp"

#include <algorithm>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "kiv/json/record.hpp"

namespace kiv::verify {

KIV_JSON_DEFINE(AgentOp, "AgentOp", field("id", &AgentOp::id), field("agent", &AgentOp::agent).or_default(),
                field("read_set", &AgentOp::read_set).or_default(),
                field("write_set", &AgentOp::write_set).or_default(),
                field("tools_read", &AgentOp::tools_read).or_default(),
                field("tools_written", &AgentOp::tools_written).or_default(),
                field("depends_on", &AgentOp::depends_on).or_default(),
                field("read_at", &AgentOp::read_at).or_default(), field("commit_at", &AgentOp::commit_at).or_default());

KIV_JSON_DEFINE_ENUM(AnomalyKind, "AnomalyKind", {AnomalyKind::stale_generation, "stale_generation"},
                     {AnomalyKind::phantom_tool, "phantom_tool"}, {AnomalyKind::causal_cascade, "causal_cascade"},
                     {AnomalyKind::tool_effect_reorder, "tool_effect_reorder"});

KIV_JSON_DEFINE_ENUM(ConsistencyLevel, "ConsistencyLevel", {ConsistencyLevel::l0, "l0"}, {ConsistencyLevel::l1, "l1"},
                     {ConsistencyLevel::l2, "l2"}, {ConsistencyLevel::l3, "l3"}, {ConsistencyLevel::l4, "l4"});

KIV_JSON_DEFINE(AnomalyFinding, "AnomalyFinding", field("anomaly", &AnomalyFinding::anomaly),
                field("key", &AnomalyFinding::key), field("ops", &AnomalyFinding::ops),
                field("explanation", &AnomalyFinding::explanation));

KIV_JSON_DEFINE(ConcurrencyReport, "ConcurrencyReport", field("level", &ConcurrencyReport::level),
                field("serializable", &ConcurrencyReport::serializable),
                field("anomalies", &ConcurrencyReport::anomalies));

KIV_JSON_DEFINE(ConcurrencyGatePolicy, "ConcurrencyGatePolicy",
                field("abort_at_or_below", &ConcurrencyGatePolicy::abort_at_or_below),
                field("require_approval_at_or_below", &ConcurrencyGatePolicy::require_approval_at_or_below));

namespace remediation {
KIV_JSON_DEFINE(RereadAndRegenerate, "RereadAndRegenerate", field("op", &RereadAndRegenerate::op),
                field("key", &RereadAndRegenerate::key));
KIV_JSON_DEFINE(PinToolRegistry, "PinToolRegistry", field("op", &PinToolRegistry::op),
                field("tool", &PinToolRegistry::tool));
KIV_JSON_DEFINE(EnforceCausalOrder, "EnforceCausalOrder", field("dependent", &EnforceCausalOrder::dependent),
                field("cause", &EnforceCausalOrder::cause));
KIV_JSON_DEFINE(SerializeWriters, "SerializeWriters", field("ops", &SerializeWriters::ops),
                field("key", &SerializeWriters::key));

KIV_JSON_DEFINE_TAGGED(Remediation, "Remediation", "kind",
                       variant<RereadAndRegenerate>("reread_and_regenerate", "RereadAndRegenerate"),
                       variant<PinToolRegistry>("pin_tool_registry", "PinToolRegistry"),
                       variant<EnforceCausalOrder>("enforce_causal_order", "EnforceCausalOrder"),
                       variant<SerializeWriters>("serialize_writers", "SerializeWriters"));
}  // namespace remediation

KIV_JSON_DEFINE_ENUM(RemediationDisposition, "RemediationDisposition",
                     {RemediationDisposition::auto_remediate, "auto_remediate"},
                     {RemediationDisposition::require_approval, "require_approval"},
                     {RemediationDisposition::abort, "abort"});

KIV_JSON_DEFINE(GatedRemediation, "GatedRemediation", field("anomaly", &GatedRemediation::anomaly),
                field("remediation", &GatedRemediation::remediation),
                field("disposition", &GatedRemediation::disposition));

KIV_JSON_DEFINE(ConcurrencyGate, "ConcurrencyGate", field("safe", &ConcurrencyGate::safe),
                field("level", &ConcurrencyGate::level), field("abort", &ConcurrencyGate::abort),
                field("remediations", &ConcurrencyGate::remediations));

// A lower level is worse. The detector takes the minimum over its findings and the gate compares
// with <=, so both count on l0 comparing lowest and l4 highest.
ConsistencyLevel anomaly_level(AnomalyKind kind) noexcept {
  switch (kind) {
    case AnomalyKind::causal_cascade:
      return ConsistencyLevel::l0;
    case AnomalyKind::stale_generation:
      return ConsistencyLevel::l1;
    case AnomalyKind::phantom_tool:
      return ConsistencyLevel::l2;
    case AnomalyKind::tool_effect_reorder:
      return ConsistencyLevel::l3;
  }
  // Reached only by a value outside the four kinds; l4 leaves a minimum unchanged.
  return ConsistencyLevel::l4;
}

namespace {

using ViewSet = std::unordered_set<std::string_view>;

// The views borrow from `names`, so the set must not outlive that vector or see it change.
ViewSet view_set(const std::vector<std::string>& names) { return ViewSet(names.begin(), names.end()); }

// Each list once, in list order.
std::vector<std::string_view> distinct(const std::vector<std::string>& names) {
  std::vector<std::string_view> out;
  ViewSet seen;
  for (const std::string& name : names) {
    // The first occurrence of a name is kept, so a key listed twice in a read set gives one
    // finding per rival operation, not two.
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

// Every id reachable from each operation through depends_on (ids that name
// no operation included; with duplicate ids the last operation speaks).
std::vector<ViewSet> ancestor_ids(const std::vector<AgentOp>& ops,
                                  const std::unordered_map<std::string_view, std::size_t>& index) {
  std::vector<ViewSet> sets(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    ViewSet& set = sets[i];
    std::deque<std::string_view> queue;
    for (const std::string& d : ops[i].depends_on) {
      // Insertion doubles as the visited mark, so a dependency cycle ends the walk instead of
      // looping. If a depends on b and b on a, the set for a becomes {b, a}.
      if (set.insert(d).second) queue.push_back(d);
    }
    while (!queue.empty()) {
      const auto it = index.find(queue.front());
      queue.pop_front();
      // An id that names no operation stays in the set but has no dependencies to follow.
      if (it == index.end()) continue;
      for (const std::string& d : ops[it->second].depends_on) {
        if (set.insert(d).second) queue.push_back(d);
      }
    }
  }
  return sets;
}

// `read_set`/`write_set` plus "tool:{name}" for each tool.
std::unordered_set<std::string> footprint(const std::vector<std::string>& keys, const std::vector<std::string>& tools) {
  // The set owns its strings because the prefixed tool names exist nowhere else that a view could
  // point to. With keys and tools in one set, a single overlap test covers both.
  std::unordered_set<std::string> out(keys.begin(), keys.end());
  for (const std::string& tool : tools) out.insert("tool:" + tool);
  return out;
}

bool share(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
  // Walking the smaller set bounds the number of lookups by its size.
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  return std::any_of(small.begin(), small.end(), [&](const std::string& item) { return large.contains(item); });
}

}  // namespace

// Findings come in a fixed order: for each operation in turn, its stale keys and phantom tools by
// rival position, then its violated dependencies; after all of these, the write pairs with i < j.
// The work grows with the square of the number of operations.
ConcurrencyReport detect_concurrency_anomalies(const std::vector<AgentOp>& ops) {
  const std::size_t n = ops.size();
  std::unordered_map<std::string_view, std::size_t> last_index;
  std::unordered_map<std::string_view, std::size_t> first_index;
  for (std::size_t i = 0; i < n; ++i) {
    // With a repeated id, the assignment leaves the last position and try_emplace keeps the first.
    // The ancestor walk uses the last, the causal_cascade test the first.
    last_index[ops[i].id] = i;
    first_index.try_emplace(ops[i].id, i);
  }
  const std::vector<ViewSet> ancestors = ancestor_ids(ops, last_index);
  std::vector<ViewSet> writes(n);
  std::vector<ViewSet> tools_written(n);
  for (std::size_t i = 0; i < n; ++i) {
    writes[i] = view_set(ops[i].write_set);
    tools_written[i] = view_set(ops[i].tools_written);
  }

  ConcurrencyReport report;
  auto& found = report.anomalies;
  for (std::size_t i = 0; i < n; ++i) {
    const AgentOp& op = ops[i];
    // Only a key that the operation both reads and writes can lose an update here; a key it merely
    // reads gives no stale_generation finding.
    std::vector<std::string_view> read_written;  // R ∩ W
    for (const std::string_view key : distinct(op.read_set)) {
      if (writes[i].contains(key)) read_written.push_back(key);
    }
    const std::vector<std::string_view> tools = distinct(op.tools_read);
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      const AgentOp& other = ops[j];
      // The rival must commit strictly inside the window. For a read at 1 and a commit at 5, a
      // rival commit at 3 counts, while one at 1 or 5 does not.
      if (!(op.read_at < other.commit_at && other.commit_at < op.commit_at)) continue;
      for (const std::string_view key : read_written) {
        if (!writes[j].contains(key)) continue;
        found.push_back({AnomalyKind::stale_generation, std::string(key), {op.id, other.id},
                         fmt::format("op '{}' read '{}', generated, then committed a write based on a value op '{}' "
                                     "overwrote in between (lost update)",
                                     op.id, key, other.id)});
      }
      for (const std::string_view tool : tools) {
        if (!tools_written[j].contains(tool)) continue;
        found.push_back({AnomalyKind::phantom_tool, std::string(tool), {op.id, other.id},
                         fmt::format("op '{}' consulted tool '{}' during generate, but op '{}' changed the registry "
                                     "entry mid-window (phantom tool)",
                                     op.id, tool, other.id)});
      }
    }
    for (const std::string& d : op.depends_on) {
      const auto it = first_index.find(d);
      // This looks at direct dependencies only. Equal commit times do not violate causality, and
      // an id without an operation has no time to compare.
      if (it == first_index.end() || !(op.commit_at < ops[it->second].commit_at)) continue;
      found.push_back({AnomalyKind::causal_cascade, d, {op.id, d},
                       fmt::format("op '{}' causally depends on '{}' but committed before it (causality violated)",
                                   op.id, d)});
    }
  }

  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const AgentOp& a = ops[i];
      const AgentOp& b = ops[j];
      // A dependency path in either direction, direct or transitive, fixes the order of the two
      // writes, so the pair is no hazard.
      if (ancestors[i].contains(b.id) || ancestors[j].contains(a.id)) continue;
      // Windows that merely touch still overlap. With a reading at 1 and committing at 3, and b
      // reading at 3 and committing at 5, neither comparison holds and the pair goes on to the key
      // test. Only `write_set` is compared there, not `tools_written`.
      if (b.commit_at < a.read_at || a.commit_at < b.read_at) continue;
      for (const std::string_view key : distinct(a.write_set)) {
        if (!writes[j].contains(key)) continue;
        found.push_back({AnomalyKind::tool_effect_reorder, std::string(key), {a.id, b.id},
                         fmt::format("ops '{}' and '{}' concurrently write '{}' with no causal ordering \u2014 their "
                                     "effects land in a nondeterministic order (reorder)",
                                     a.id, b.id, key)});
      }
    }
  }

  // Starting from the top makes a history without findings l4. One phantom_tool (l2) and one
  // tool_effect_reorder (l3) together give l2.
  report.level = ConsistencyLevel::l4;
  for (const AnomalyFinding& finding : found) report.level = std::min(report.level, anomaly_level(finding.anomaly));
  // The flag can be true next to a low level. If a depends on b, a commits at 1, b at 2, and they
  // share no key or tool, the level is l0, yet the graph has the single edge b to a and no cycle.
  report.serializable = check_serializability(ops);
  return report;
}

// Builds a graph whose edges say which operation must come first in an equivalent serial order,
// from dependencies, write-write overlaps and write-read overlaps. Such an order exists exactly
// when the graph has no cycle. An empty history is serializable.
bool check_serializability(const std::vector<AgentOp>& ops) {
  const std::size_t n = ops.size();
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < n; ++i) index[ops[i].id] = i;
  std::vector<std::unordered_set<std::string>> write_fp(n);
  std::vector<std::unordered_set<std::string>> read_fp(n);
  for (std::size_t i = 0; i < n; ++i) {
    write_fp[i] = footprint(ops[i].write_set, ops[i].tools_written);
    read_fp[i] = footprint(ops[i].read_set, ops[i].tools_read);
  }

  std::vector<std::vector<std::size_t>> successors(n);
  std::vector<std::size_t> incoming(n, 0);
  // Parallel edges are allowed: each adds one to `incoming` and one entry to `successors`, so the
  // count still falls to zero when the source is taken. The two must be updated together.
  const auto edge = [&](std::size_t from, std::size_t to) {
    successors[from].push_back(to);
    ++incoming[to];
  };
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::string& d : ops[i].depends_on) {
      const auto it = index.find(d);
      // A self-edge would keep the node's count above zero for good and make the result false, so
      // an operation naming itself is skipped, as is an unknown id.
      if (it != index.end() && it->second != i) edge(it->second, i);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t e = 0; e < n; ++e) {
      if (i == e) continue;
      if (share(write_fp[i], write_fp[e])) {
        // The earlier commit goes first and the id breaks a tie. Each pair is visited from both
        // sides, and with different ids both visits choose the same direction.
        const bool i_first = ops[i].commit_at < ops[e].commit_at ||
                             (ops[i].commit_at == ops[e].commit_at && ops[i].id < ops[e].id);
        i_first ? edge(i, e) : edge(e, i);
      }
      if (share(write_fp[i], read_fp[e])) {
        // A reader that read before the commit did not see the write, so it goes first; a read at
        // the commit time counts as having seen it. Let a read k at 1 and write it at 5, while b
        // writes k at 3: this rule gives a before b, the write rule gives b before a, and the
        // cycle makes the history not serializable.
        ops[e].read_at < ops[i].commit_at ? edge(e, i) : edge(i, e);
      }
    }
  }

  // The graph has no cycle exactly when every node can be taken in
  // topological order.
  std::deque<std::size_t> ready;
  for (std::size_t i = 0; i < n; ++i) {
    if (incoming[i] == 0) ready.push_back(i);
  }
  std::size_t taken = 0;
  while (!ready.empty()) {
    const std::size_t node = ready.front();
    ready.pop_front();
    ++taken;
    for (const std::size_t next : successors[node]) {
      // A node on a cycle, or behind one, never drops to zero, so it is never queued and `taken`
      // stays below n.
      if (--incoming[next] == 0) ready.push_back(next);
    }
  }
  return taken == n;
}

// Gives one remedy per finding, in report order. `safe` depends on the findings alone: a single
// anomaly clears it even when the policy lets that anomaly be remedied automatically.
ConcurrencyGate concurrency_gate(const ConcurrencyReport& report, const ConcurrencyGatePolicy& policy) {
  ConcurrencyGate gate;
  gate.level = report.level;
  gate.safe = report.anomalies.empty();
  for (const AnomalyFinding& finding : report.anomalies) {
    const ConsistencyLevel level = anomaly_level(finding.anomaly);
    RemediationDisposition disposition = RemediationDisposition::auto_remediate;
    // The abort threshold is tested first, so it wins where both apply. With abort at l0 and
    // approval at l2, a causal_cascade (l0) aborts, a stale_generation (l1) needs approval and a
    // tool_effect_reorder (l3) is automatic.
    if (level <= policy.abort_at_or_below) {
      disposition = RemediationDisposition::abort;
    } else if (level <= policy.require_approval_at_or_below) {
      disposition = RemediationDisposition::require_approval;
    }
    // The detector puts the operation that has to change first. A report built or parsed elsewhere
    // may list fewer ids, hence the empty-string fallback here and for the cause below.
    const std::string first = finding.ops.empty() ? std::string() : finding.ops[0];
    Remediation fix;
    switch (finding.anomaly) {
      case AnomalyKind::stale_generation:
        fix = remediation::RereadAndRegenerate{first, finding.key};
        break;
      case AnomalyKind::phantom_tool:
        fix = remediation::PinToolRegistry{first, finding.key};
        break;
      case AnomalyKind::causal_cascade:
        fix =
            remediation::EnforceCausalOrder{first, finding.ops.size() > 1 ? finding.ops[1] : std::string()};
        break;
      case AnomalyKind::tool_effect_reorder:
        fix = remediation::SerializeWriters{finding.ops, finding.key};
        break;
    }
    // Once set, the flag stays set, but the loop goes on so that the later findings get their
    // remedies too.
    gate.abort = gate.abort || disposition == RemediationDisposition::abort;
    gate.remediations.push_back(GatedRemediation{finding.anomaly, std::move(fix), disposition});
  }
  return gate;
}

}  // namespace kiv::verify
