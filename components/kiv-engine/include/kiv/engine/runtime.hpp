// Runtime: the engine object that executes action proposals.
//
// It bundles what one execution context needs, as four owned parts (members, not bases) that a
// stage takes alone where it needs only that part:
// - `ToolSurface` (kiv/engine/tool_surface.hpp): the registered tools and what serves them
//   (cache, rate limits, detached handles, read ledgers, the substrate commands and file
//   operations run on);
// - `Governance`: what decides whether a proposal or an action may run (policies, admission
//   gates, the approval ledger, capability limits, the cost budget, the strict conflict check);
// - `RunSettings`: how runs behave (retries, replanning, the idempotency journal, trajectories,
//   learning);
// - `Attachments` (kiv/engine/attachments.hpp): the services other components provide
//   (kiv/engine/services.hpp), each in a `base::SharedSlot`, the one way a service is attached;
// plus the state store, the event log and the idempotent results every stage shares.
//
// Construction: `new_runtime` makes a runtime with a new state store, event log and policy list;
// `new_runtime_with_shared` takes those three from the caller (multi-agent runs build one runtime
// per agent over shared ones). Every other part is created fresh per runtime. Construction does
// no I/O, starts no task and cannot fail except by exhausting memory (or, for
// `new_runtime_with_shared`, when a handle is null).
//
// Ownership: runtimes are held through std::shared_ptr; each shared part is a reference-counted
// handle that outlives the runtime while another holder keeps it. The clock given at
// construction serves every time-based part (buckets, cache time to live, handle purge,
// back-off, time-outs) and must outlive the runtime and everything it shares out.
//
// Thread safety: a runtime is used by many tasks on the async runtime's worker threads at once.
// Attachment slots are read and replaced atomically from any thread. Every other mutable part
// sits behind its own lock (no lock covers the whole object): async locks (kiv/base/locked.hpp)
// for parts whose holders may wait across a suspension point; the state store and the event log
// lock themselves internally as well. A lock is held only for one check or update, never while a
// tool, a back-off or a rate-limit wait runs.
//
// Lock order, where two are held at once (an earlier one is taken first):
//   1. `Governance::admission_gates`
//   2. the memory engine's own lock (`Attachments::memory_engine`)
//   3. `Runtime::idempotent_results`
//   4. `Runtime::event_log`
// No other two locks of a runtime are ever held together.
//
// The plain fields `RunSettings::trajectory_store` and `RunSettings::learning_enabled` are set
// by the owner after construction, before the runtime is shared with other tasks.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/clock.hpp"
#include "kiv/base/locked.hpp"
#include "kiv/base/slot.hpp"
#include "kiv/engine/attachments.hpp"
#include "kiv/engine/gates/admission.hpp"
#include "kiv/engine/gates/ledger.hpp"
#include "kiv/engine/gates/policy.hpp"
#include "kiv/engine/services/rate_limit.hpp"
#include "kiv/engine/tools/read_ledger.hpp"
#include "kiv/engine/services/result_cache.hpp"
#include "kiv/engine/services.hpp"
#include "kiv/engine/settings.hpp"
#include "kiv/engine/tools/substrate.hpp"
#include "kiv/engine/tool_executor.hpp"
#include "kiv/engine/services/tool_handles.hpp"
#include "kiv/engine/tools/tool_registry.hpp"
#include "kiv/engine/tool_surface.hpp"
#include "kiv/eventlog/event_log.hpp"
#include "kiv/ir/result.hpp"
#include "kiv/ir/tool_schema.hpp"
#include "kiv/state/store.hpp"

namespace kiv::engine {

// An ordered list of policies consulted before every action.
using PolicyList = base::RwLocked<std::vector<RegisteredPolicy>>;
// Session id -> that session's own policy list.
using SessionPolicyMap = std::map<std::string, std::shared_ptr<PolicyList>, std::less<>>;
// The event log behind the async mutex that every append, metered append and trace-span
// operation of the engine takes.
using SharedEventLog = base::Locked<eventlog::EventLog>;
// Action key (`action_key`) -> the result of the idempotent action that succeeded under it.
using IdempotentResults = std::unordered_map<std::string, ir::ActionResult>;

// What decides whether a proposal or an action may run.
struct Governance {
  // Global policies (shared).
  std::shared_ptr<PolicyList> policies;
  // Policies scoped to one session.
  std::shared_ptr<base::RwLocked<SessionPolicyMap>> session_policies;
  // Gates consulted, in order, before a proposal is admitted.
  base::RwLocked<std::vector<std::shared_ptr<AdmissionGate>>> admission_gates;
  // Human approval decisions, looked up by fingerprint.
  base::RwLocked<std::optional<ApprovalLedger>> approval_ledger;
  // Limits on action count, tools and state keys.
  base::RwLocked<std::optional<Capabilities>> capabilities;
  // Copied at the start of each proposal run.
  base::RwLocked<std::optional<CostBudget>> cost_budget;
  // When true, proposals are checked for transactional conflicts with the current state.
  base::RwLocked<bool> conflict_check{false};
};

// How runs behave.
struct RunSettings {
  // Retry ceiling and back-off base (`attempt_count`, `retry_backoff`).
  base::RwLocked<std::optional<RetryPolicy>> retry_policy;
  base::RwLocked<ReplanConfig> replan_config{ReplanConfig{}};
  // When set, each stored idempotent result is also appended to this file.
  base::RwLocked<std::optional<std::filesystem::path>> idempotency_journal_path;
  // Directory where run trajectories are appended.
  std::optional<std::filesystem::path> trajectory_store;
  // After a run, skills are distilled only when this is true and the attached memory engine
  // learns skills (`SkillLearning`).
  bool learning_enabled = false;
};

class Runtime {
 public:
  // Prefer `new_runtime` / `new_runtime_with_shared`. The three handles must not be null.
  Runtime(std::shared_ptr<state::StateStore> state, std::shared_ptr<SharedEventLog> event_log,
          std::shared_ptr<PolicyList> policies, const base::Clock& clock);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The clock of every time-based part.
  const base::Clock& clock;
  // State that actions read and write (shared).
  std::shared_ptr<state::StateStore> state;
  // The record of every step (shared).
  std::shared_ptr<SharedEventLog> event_log;
  // Results of succeeded idempotent actions.
  base::Locked<IdempotentResults> idempotent_results;

  // The four parts.
  ToolSurface surface;
  Governance governance;
  RunSettings run_settings;
  Attachments attachments;
};

// A runtime with a new state store (no journal file), a new empty event log and a new empty
// policy list, all on `clock`.
std::shared_ptr<Runtime> new_runtime(const base::Clock& clock = base::real_clock());

// A runtime over the given state store, event log and policy list (kept as given); every other
// part is new. Throws std::invalid_argument when a handle is null.
std::shared_ptr<Runtime> new_runtime_with_shared(std::shared_ptr<state::StateStore> state,
                                                 std::shared_ptr<SharedEventLog> event_log,
                                                 std::shared_ptr<PolicyList> policies,
                                                 const base::Clock& clock = base::real_clock());

// Installs `executor` (replacing and releasing an earlier one).
boost::asio::awaitable<void> with_tool_executor(Runtime& runtime,
                                                std::shared_ptr<ToolExecutor> executor);

// Opens a policy-scoping session: a new id (a UUID text) with its own, initially empty, policy
// list in `session_policies`. Actions run under a session id only once it has been opened.
boost::asio::awaitable<std::string> open_session(Runtime& runtime);

// A copy of the installed executor handle (nullptr when none).
boost::asio::awaitable<std::shared_ptr<ToolExecutor>> current_tool_executor(Runtime& runtime);

// A rate limit that registration refuses; nothing of the schema was registered.
class InvalidRateLimit : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Registers a tool, in this order, each lock released before the next is taken:
// 1. with cache_ttl_secs: the tool's cache time to live, replacing an earlier one;
// 2. with rate_limit: the tool's limit and a new full token bucket, replacing earlier ones;
// 3. the schema in the registry under its name, replacing an earlier one.
// A hint that is absent leaves an earlier time to live or limit in place. A rate limit that
// `check_rate_limit` refuses throws InvalidRateLimit before anything is changed.
boost::asio::awaitable<void> register_tool_schema(Runtime& runtime, ir::ToolSchema schema);

// Registers the schema of a tool known by name alone (empty description, parameters {}, no
// hints).
boost::asio::awaitable<void> register_tool(Runtime& runtime, std::string name);


}  // namespace kiv::engine
