// The module-level functions, one row per entry in the order they are added to the module: its
// name, docstring and body (a lambda whose parameter list is the Python signature, binding.hpp).
// What several bodies share is in body_support.hpp.
#include "entries.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "body_support.hpp"
#include "calling_thread_run.hpp"
#include "handler_slots.hpp"
#include "kiv/ffi_common/a2ui.hpp"
#include "kiv/ffi_common/agents.hpp"
#include "kiv/ffi_common/automation.hpp"
#include "kiv/ffi_common/crdt.hpp"
#include "kiv/ffi_common/cwm.hpp"
#include "kiv/ffi_common/execute.hpp"
#include "kiv/ffi_common/external_agents.hpp"
#include "kiv/ffi_common/harness_evolution.hpp"
#include "kiv/ffi_common/memory_decisions.hpp"
#include "kiv/ffi_common/multi.hpp"
#include "kiv/ffi_common/nlp.hpp"
#include "kiv/ffi_common/permissions.hpp"
#include "kiv/ffi_common/registry.hpp"
#include "kiv/ffi_common/scheduler.hpp"
#include "kiv/ffi_common/tool_receipts.hpp"
#include "kiv/ffi_common/verify.hpp"
#include "kiv/ffi_common/verify_gates.hpp"
#include "kiv/ffi_common/vision.hpp"
#include "kiv/ffi_common/voice.hpp"
#include "kiv/ffi_common/workflow.hpp"
#include "kiv/ffi_python/binding.hpp"
#include "kiv/ffi_python/bridge.hpp"
#include "kiv/ffi_python/calling_thread_bridge.hpp"
#include "kiv/ffi_python/gil.hpp"
#include "kiv/ffi_python/module.hpp"
#include "kiv/ffi_python/python_agent_runner.hpp"
#include "kiv/ffi_python/python_tool_executor.hpp"
#include "kiv/voice/providers_info.hpp"
#include "push_dispatch.hpp"
#include "tool_lane.hpp"

namespace kiv::ffi_python {
namespace body {
namespace {

constexpr EntryDef kModuleFunctions[] = {

    // execute(proposal_json, tool_names, tool_fn): a proposal run in-process on a fresh
    // engine whose tool executor is the Python function.
    entry("execute",
          "Run an action proposal in this process and return its ProposalResult as JSON text.\n\n"
          "Every tool call that is not built in goes to tool_fn(name, parameters_json), which must\n"
          "return the tool's result as JSON text. Each call gets a fresh engine: state, events and\n"
          "caches do not carry over between calls. The interpreter lock is released while the\n"
          "proposal runs and taken only around each call of tool_fn.\n\nSee docs/guide/execute.md for the records, an example and the errors.",
          [](Text<"proposal_json"> proposal_json, Texts<"tool_names"> tool_names, Object<"tool_fn"> tool_fn) -> Output {
            // Ctrl-C while waiting, or a KeyboardInterrupt / SystemExit inside the tool, stops the run.
            auto interruption = std::make_shared<Interruption>();
            auto executor = std::make_shared<PythonToolExecutor>(std::move(*tool_fn), interruption);
            // The run goes on this thread, one short step after another, with no hand-over to a worker
            // and back around each tool call; the blocking pool takes the calls that overlap or may be
            // given up on.
            CallingThreadBridge waiter(interruption);
            // While other runs are active too, this run's tool calls may go through the tool lane.
            const LaneRun lane_run;
            // The proposal is read, run and its answer written with the interpreter lock released, taken
            // back once at the end.
            std::optional<ffi_common::BridgeResult> result;
            try {
              GilRelease released;
              result.emplace(
                  ffi_common::execute_json(*proposal_json, std::move(*tool_names), std::move(executor), waiter));
            } catch (const RunInterrupted&) {
              if (!interruption->restore()) throw std::logic_error("a run was stopped with no exception kept");
              throw PythonErrorSet{};
            }
            return unwrap(std::move(*result));
          }),

    // The plan verification functions: thin bodies over the verification bridges. They run on the
    // calling thread with the interpreter lock held.
    entry("verify",
          "Verify an action proposal statically and return the VerificationResult as JSON text:\n"
          "issues, the simulated final state, execution levels, write conflicts and evidence.\n\nSee docs/guide/verification.md for the records, an example and the errors.",
          [](Text<"proposal_json"> proposal_json, OptionalText<"initial_state_json"> initial_state_json,
             OptionalTexts<"tool_names"> tool_names, OptionalU64<"max_actions"> max_actions,
             OptionalText<"tool_schemas_json"> tool_schemas_json) -> Output {
            return unwrap(ffi_common::verify_json(*proposal_json, *initial_state_json, std::move(*tool_names),
                                                  max_actions->value_or(kDefaultMaxActions), *tool_schemas_json));
          }),
    entry("simulate",
          "The final state of a symbolic run of the proposal, as a JSON object.\n\nSee docs/guide/verification.md for the records, an example and the errors.",
          [](Text<"proposal_json"> proposal_json, OptionalText<"initial_state_json"> initial_state_json) -> Output {
            return unwrap(ffi_common::simulate_json(*proposal_json, *initial_state_json));
          }),
    entry("simulate_monte_carlo",
          "Seeded rollouts of the proposal in which tools may fail and failures cascade; returns the\n"
          "MonteCarloReport as JSON text.",
          [](Text<"proposal_json"> proposal_json, OptionalText<"initial_state_json"> initial_state_json,
             OptionalText<"tool_success_rates_json"> tool_success_rates_json, OptionalText<"goal_json"> goal_json,
             OptionalText<"config_json"> config_json) -> Output {
            return unwrap(ffi_common::simulate_monte_carlo_json(*proposal_json, *initial_state_json,
                                                                *tool_success_rates_json, *goal_json, *config_json));
          }),
    entry("optimize",
          "The proposal without state dependencies on keys that no action writes.",
          [](Text<"proposal_json"> proposal_json) -> Output {
            return unwrap(ffi_common::optimize_json(*proposal_json));
          }),
    entry("equivalent",
          "Whether two proposals reach equal states from the built-in probe states.",
          [](Text<"p1_json"> p1_json, Text<"p2_json"> p2_json) -> Output {
            return unwrap(ffi_common::equivalent_json(*p1_json, *p2_json));
          }),

    // Entries about the module itself.
    entry("protocol_version",
          "The version of the wire protocol spoken with the kiv daemon.",
          []() -> Output {
            return std::int64_t{kProtocolVersion};
          }),

    // The verification gate and world-model functions: thin bodies over their bridges. They run on
    // the calling thread with the interpreter lock held; every bridge failure is a ValueError.
    entry("transaction_check",
          "Transactional conflicts of a proposal against the current shared state: unordered writers\n"
          "of one key, reads racing writes, and stale assumptions. Returns the TransactionReport.",
          [](Text<"proposal_json"> proposal_json, OptionalText<"versions_json"> versions_json,
             OptionalText<"state_json"> state_json) -> Output {
            return unwrap(ffi_common::transaction_check_json(*proposal_json, *versions_json, *state_json));
          }),
    entry("transaction_check_with_predictions",
          "transaction_check with each action's write set widened by the keys a verified code world\n"
          "model predicts it writes.",
          [](Text<"proposal_json"> proposal_json, Text<"predictions_json"> predictions_json,
             OptionalText<"versions_json"> versions_json, OptionalText<"state_json"> state_json) -> Output {
            return unwrap(ffi_common::transaction_check_with_predictions_json(*proposal_json, *versions_json,
                                                                              *state_json, *predictions_json));
          }),
    entry("cwm_score",
          "Score a code world model's predicted post-states against recorded transitions (transition\n"
          "accuracy); returns the ScoreReport.",
          [](Text<"transitions_json"> transitions_json, Text<"predictions_json"> predictions_json) -> Output {
            return unwrap(ffi_common::cwm_score_json(*transitions_json, *predictions_json));
          }),

    // Permission tiers, the approval ledger and the skill deployment gate; every failure of the
    // bridge is raised as ValueError with its text.
    entry("gate_skill_deployment",
          "Cap the tier a skill may be deployed with by its provenance; returns the\n"
          "SkillDeploymentDecision as JSON.",
          [](Text<"provenance_json"> provenance_json, Text<"requested_tier"> requested_tier) -> Output {
            return unwrap(ffi_common::gate_skill_deployment_json(*provenance_json, *requested_tier));
          }),
    entry("cwm_transitions_from_events",
          "Rebuild (state_before, action, state_after) transitions from the lines of an event log by\n"
          "folding its state-change deltas.",
          [](Text<"events_jsonl"> events_jsonl, OptionalText<"initial_state_json"> initial_state_json,
             OptionalText<"actions_json"> actions_json) -> Output {
            return unwrap(
                ffi_common::cwm_transitions_from_events_json(*events_jsonl, *initial_state_json, *actions_json));
          }),
    entry("simulate_with_predictions",
          "Simulate a proposal's final state from per-action effect predictions, each applied only when\n"
          "its accuracy is at least min_accuracy, else the action's declared expected effects.",
          [](Text<"proposal_json"> proposal_json, Text<"predictions_json"> predictions_json,
             F64<"min_accuracy"> min_accuracy, OptionalText<"initial_state_json"> initial_state_json) -> Output {
            return unwrap(ffi_common::simulate_with_predictions_json(*proposal_json, *initial_state_json,
                                                                     *predictions_json, *min_accuracy));
          }),
    entry("check_information_flow",
          "Static information-flow and tool-sequence check of a plan under per-tool labels and an\n"
          "optional policy; returns the FlowReport.\n\nSee docs/guide/verification.md for the records, an example and the errors.",
          [](Text<"proposal_json"> proposal_json, Text<"labels_json"> labels_json,
             OptionalText<"policy_json"> policy_json) -> Output {
            return unwrap(ffi_common::check_information_flow_json(*proposal_json, *labels_json, *policy_json));
          }),
    entry("gate_information_flow",
          "Map a flow report to a decision, each hazard kind by its policy entry.",
          [](Text<"report_json"> report_json, OptionalText<"gate_policy_json"> gate_policy_json) -> Output {
            return unwrap(ffi_common::gate_information_flow_json(*report_json, *gate_policy_json));
          }),
    entry("enforce_information_flow",
          "Settle a flow decision against approval records.",
          [](Text<"decision_json"> decision_json, OptionalText<"approvals_json"> approvals_json) -> Output {
            return unwrap(ffi_common::enforce_information_flow_json(*decision_json, *approvals_json));
          }),
    entry("analyze_concurrency",
          "Find concurrency anomalies in a multi-agent schedule and classify its consistency level by\n"
          "the most severe one.",
          [](Text<"ops_json"> ops_json) -> Output {
            return unwrap(ffi_common::analyze_concurrency_json(*ops_json));
          }),
    entry("gate_concurrency",
          "Turn a concurrency report into remediations with dispositions under a level policy.",
          [](Text<"report_json"> report_json, OptionalText<"policy_json"> policy_json) -> Output {
            return unwrap(ffi_common::gate_concurrency_json(*report_json, *policy_json));
          }),
    entry("verify_workflow_graph",
          "Find structural defects of a workflow graph, each with a witness path.",
          [](Text<"graph_json"> graph_json) -> Output {
            return unwrap(ffi_common::verify_workflow_graph_json(*graph_json));
          }),
    entry("check_workflow_policies",
          "Check precedence policies over a workflow graph; each violation carries a path that reaches\n"
          "the guarded stage without the required predecessor.",
          [](Text<"graph_json"> graph_json, Text<"policies_json"> policies_json) -> Output {
            return unwrap(ffi_common::check_workflow_policies_json(*graph_json, *policies_json));
          }),
    entry("check_plan",
          "Sequential feasibility of a plan of abstract steps; returns the PlanCheckReport.",
          [](Text<"request_json"> request_json) -> Output {
            return unwrap(ffi_common::check_plan_json(*request_json));
          }),
    entry("evaluate_goal",
          "Evaluate a goal condition over gathered evidence; returns the GoalVerdict.",
          [](Text<"request_json"> request_json) -> Output {
            return unwrap(ffi_common::evaluate_goal_json(*request_json));
          }),
    entry("check_intent",
          "Flag actions that drift outside the user's declared intent; block commit when the drift is\n"
          "influenced by an untrusted tool result.",
          [](Text<"request_json"> request_json) -> Output {
            return unwrap(ffi_common::check_intent_json(*request_json));
          }),
    entry("check_intent_plan",
          "The same check, with the intent actions derived from the plan's own actions and the supplied\n"
          "untrusted tools and ids.",
          [](Text<"request_json"> request_json) -> Output {
            return unwrap(ffi_common::check_intent_plan_json(*request_json));
          }),
    entry("gate_intent",
          "Map an intent report to a disposition; injections and forbidden capabilities always block;\n"
          "other drift follows on_untainted_drift, by default require_approval.",
          [](Text<"report_json"> report_json, OptionalText<"gate_policy_json"> gate_policy_json) -> Output {
            return unwrap(ffi_common::gate_intent_json(*report_json, *gate_policy_json));
          }),
    entry("enforce_intent",
          "Settle an intent decision against approval records: approved drift commits, rejected is\n"
          "blocked, unknown is pending, hard blocks never commit.",
          [](Text<"decision_json"> decision_json, OptionalText<"approvals_json"> approvals_json) -> Output {
            return unwrap(ffi_common::enforce_intent_json(*decision_json, *approvals_json));
          }),

    // The memory-evolution decisions: maintenance, eviction, diagnosis, ranking, cascade, planning.
    entry("plan_context_eviction",
          "Deterministic, budget-bounded eviction over typed context episodes; budget is the token\n"
          "ceiling.",
          [](Text<"episodes_json"> episodes_json, U64<"budget"> budget) -> Output {
            return unwrap(ffi_common::plan_context_eviction_json(*episodes_json, *budget));
          }),

    // CRDT merges of replicated maps and the export of a state snapshot.
    entry("crdt_merge",
          "Merge replicas of a CRDT shared state with strong eventual consistency; replicas_json is\n"
          "a JSON array of LWW maps. Returns {registers, state}.",
          [](Text<"replicas_json"> replicas_json) -> Output {
            return unwrap(ffi_common::crdt_merge_json(*replicas_json));
          }),
    entry("crdt_export",
          "Export a device's or agent's state snapshot as an LWW map for replication, ready to feed\n"
          "crdt_merge; versions_json maps keys to versions (0 when missing).",
          [](Text<"snapshot_json"> snapshot_json, Text<"versions_json"> versions_json,
             Text<"replica"> replica) -> Output {
            return unwrap(ffi_common::crdt_export_json(*snapshot_json, *versions_json, *replica));
          }),
    entry("crdt_merge_claims",
          "Merge replicas of a first-claim-wins claim registry for multi-agent task coordination.\n"
          "Returns {owners, registry}.",
          [](Text<"registries_json"> registries_json) -> Output {
            return unwrap(ffi_common::crdt_merge_claims_json(*registries_json));
          }),
    entry("utility_rank",
          "Order memory-retrieval candidates by a utility-aware upper confidence bound; exploration is\n"
          "the cold-start bonus, utility_weight (0..1) blends utility against relevance (0 = pure\n"
          "relevance).",
          [](Text<"candidates_json"> candidates_json, F64<"exploration"> exploration,
             F64<"utility_weight"> utility_weight) -> Output {
            return unwrap(ffi_common::utility_rank_json(*candidates_json, *exploration, *utility_weight));
          }),
    entry("cascade_decide",
          "The cost-aware knowledge cascade: the first tier in order that reaches the confidence\n"
          "target within budget.",
          [](F64<"current_confidence"> current_confidence, Text<"policy_json"> policy_json) -> Output {
            return unwrap(ffi_common::cascade_decide_json(*current_confidence, *policy_json));
          }),
    entry("memory_system_diagnose",
          "Four-dimension diagnosis of a memory system from aggregate counters.",
          [](Text<"stats_json"> stats_json) -> Output {
            return unwrap(ffi_common::memory_system_diagnose_json(*stats_json));
          }),
    entry("maintenance_decide",
          "Localized versus global memory maintenance.",
          [](Text<"input_json"> input_json) -> Output {
            return unwrap(ffi_common::maintenance_decide_json(*input_json));
          }),
    entry("plan_evolution",
          "When and what to evolve: only under pressure, only with enough evidence, by pressure over\n"
          "cost within the budget.",
          [](Text<"request_json"> request_json) -> Output {
            return unwrap(ffi_common::plan_evolution_json(*request_json));
          }),

    // Harness metrics and intervention diagnosis of JSON Lines event-log tails.
    entry("harness_metrics",
          "Harness-level evaluation metrics from a JSON Lines event-log tail; unreadable lines are\n"
          "counted in parse_errors.",
          [](Text<"events_jsonl"> events_jsonl) -> Output {
            return unwrap(ffi_common::harness_metrics_json(*events_jsonl));
          }),

    // verify_tool_receipts(claims_json, receipts_json, window_complete=True).
    entry("verify_tool_receipts",
          "Cross-check a model's claims about tool use (claims_json) against the runtime's tool\n"
          "receipts (receipts_json). window_complete tells whether the receipts cover the whole\n"
          "window the claims speak of. Returns the GroundingReport as JSON.",
          [](Text<"claims_json"> claims_json, Text<"receipts_json"> receipts_json,
             BoolOr<"window_complete", true> window_complete) -> Output {
            return unwrap(ffi_common::verify_tool_receipts_json(*claims_json, *receipts_json, *window_complete));
          }),
    entry("diagnose_harness_interventions",
          "Recurring interaction failures of a JSON Lines event-log tail turned into typed, reusable\n"
          "fixes; min_occurrences is the recurrence threshold (2 asks for recurring failures).",
          [](Text<"events_jsonl"> events_jsonl, U32<"min_occurrences"> min_occurrences) -> Output {
            return unwrap(ffi_common::diagnose_harness_interventions_json(*events_jsonl, *min_occurrences));
          }),
    entry("evolution_diagnose",
          "Harness telemetry to governed mutation proposals.",
          [](Text<"metrics_json"> metrics_json, OptionalText<"config_json"> config_json) -> Output {
            return unwrap(ffi_common::evolution_diagnose_json(*metrics_json, view(*config_json)));
          }),
    entry("evolution_evaluate",
          "Regression-gate a candidate mutation on before/after held-out metrics.",
          [](Text<"mutation_json"> mutation_json, Text<"baseline_json"> baseline_json,
             Text<"candidate_json"> candidate_json, OptionalText<"config_json"> config_json) -> Output {
            return unwrap(ffi_common::evolution_evaluate_json(*mutation_json, *baseline_json, *candidate_json,
                                                              view(*config_json)));
          }),
    entry("evolution_apply",
          "Apply a mutation's patch under governed authorization: a promote decision_json from the\n"
          "gate, or human_approved=True with decision_json {\"mutation_id\": the mutation's id}.\n"
          "Returns {config, rollback}.",
          [](Text<"config_json"> config_json, Text<"mutation_json"> mutation_json,
             OptionalText<"decision_json"> decision_json, BoolOr<"human_approved", false> human_approved) -> Output {
            return unwrap(ffi_common::evolution_apply_json(*config_json, *mutation_json, view(*decision_json),
                                                           *human_approved));
          }),
    entry("permission_classify",
          "The minimum permission tier of each action of a proposal, as a JSON array of\n"
          "{action_id, required_tier, tool} in action order.",
          [](Text<"proposal_json"> proposal_json) -> Output {
            return unwrap(ffi_common::permission_classify_json(*proposal_json));
          }),
    entry("permission_evaluate",
          "Evaluate each action of a proposal against a granted standing tier, consulting the\n"
          "approval ledger at ledger_path when one is given (a missing file is an empty ledger;\n"
          "it is never written here). Returns a JSON array of decisions with action_id and\n"
          "fingerprint. Tier names: read_only, sandbox_edit, full_access (or read, readonly,\n"
          "edit, sandbox, full).\n\nSee docs/guide/verification.md for the records, an example and the errors.",
          [](Text<"proposal_json"> proposal_json, Text<"granted_tier"> granted_tier,
             OptionalPath<"ledger_path"> ledger_path) -> Output {
            return unwrap(ffi_common::permission_evaluate_json(*proposal_json, *granted_tier, view(*ledger_path)));
          }),
    entry("permission_record_decision",
          "Append a durable approve (approve=True) or reject decision for the operation an action\n"
          "represents to the approval ledger at ledger_path and return the stored ApprovalRecord.",
          [](Text<"action_json"> action_json, Bool<"approve"> approve, Text<"reviewer"> reviewer, Text<"reason"> reason,
             Path<"ledger_path"> ledger_path, OptionalText<"evidence"> evidence) -> Output {
            return unwrap(ffi_common::permission_record_decision_json(*action_json, *approve, *reviewer, *reason,
                                                                      view(*evidence), *ledger_path));
          }),
    entry("permission_record_for_fingerprint",
          "The same as permission_record_decision, keyed by an explicit fingerprint with an\n"
          "annotating tier.",
          [](Text<"fingerprint"> fingerprint, Text<"required_tier"> required_tier, Bool<"approve"> approve,
             Text<"reviewer"> reviewer, Text<"reason"> reason, Path<"ledger_path"> ledger_path,
             OptionalText<"evidence"> evidence) -> Output {
            return unwrap(ffi_common::permission_record_for_fingerprint_json(
                *fingerprint, *required_tier, *approve, *reviewer, *reason, view(*evidence), *ledger_path));
          }),

    // Registration of the Python callables the daemon's pushes and the agent turns reach.
    entry("register_agent_runner",
          "Store a global agent runner callback. Subsequent run_swarm / run_pipeline /\n"
          "run_supervisor / run_map_reduce / run_vote / run_task / run_task_loop calls\n"
          "may omit `agent_fn` and will use the stored callback. Replacing an existing\n"
          "runner is allowed — the old one is dropped.",
          [](Object<"agent_fn"> agent_fn) -> Output {
            agent_runner_slot().set(std::move(*agent_fn));
            return None{};
          }),

    // The multi-agent pattern entries: run_swarm, run_pipeline, run_supervisor, run_map_reduce,
    // run_vote, run_tournament, run_subtask.
    //
    // The runner is resolved before anything else (so "no agent runner" comes before any JSON is
    // read); the body's JSON work and the run happen on the calling thread with the interpreter lock
    // released, the turns made one at a time there and the parallel ones on the blocking pool.
    // Ctrl-C while waiting, or a KeyboardInterrupt / SystemExit inside an agent, stops the run and is
    // raised from the entry.
    entry("run_swarm",
          "",
          [](Text<"mode"> mode, Text<"agents_json"> agents_json, Text<"task"> task, OptionalObject<"agent_fn"> agent_fn,
             OptionalText<"synthesizer_json"> synthesizer_json, OptionalText<"budget_json"> budget_json) -> Output {
            auto interruption = std::make_shared<Interruption>();
            auto runner = resolve_agent_runner(std::move(*agent_fn), interruption);
            return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
              return ffi_common::run_swarm_json({std::move(*mode), std::move(*agents_json), std::move(*task),
                                                 std::move(*synthesizer_json), std::move(*budget_json)},
                                                std::move(runner), waiter);
            });
          }),
    entry("run_pipeline",
          "",
          [](Text<"stages_json"> stages_json, Text<"task"> task, OptionalObject<"agent_fn"> agent_fn,
             OptionalText<"budget_json"> budget_json) -> Output {
            auto interruption = std::make_shared<Interruption>();
            auto runner = resolve_agent_runner(std::move(*agent_fn), interruption);
            return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
              return ffi_common::run_pipeline_json({std::move(*stages_json), std::move(*task), std::move(*budget_json)},
                                                   std::move(runner), waiter);
            });
          }),
    entry("run_supervisor",
          "",
          [](Text<"workers_json"> workers_json, Text<"supervisor_json"> supervisor_json, Text<"task"> task,
             U32<"max_rounds"> max_rounds, OptionalObject<"agent_fn"> agent_fn,
             OptionalText<"budget_json"> budget_json) -> Output {
            auto interruption = std::make_shared<Interruption>();
            auto runner = resolve_agent_runner(std::move(*agent_fn), interruption);
            return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
              return ffi_common::run_supervisor_json({std::move(*workers_json), std::move(*supervisor_json),
                                                      std::move(*task), *max_rounds, std::move(*budget_json)},
                                                     std::move(runner), waiter);
            });
          }),
    entry("run_map_reduce",
          "",
          [](Text<"mapper_json"> mapper_json, Text<"reducer_json"> reducer_json, Text<"task"> task,
             Text<"items_json"> items_json, OptionalObject<"agent_fn"> agent_fn,
             OptionalText<"budget_json"> budget_json) -> Output {
            auto interruption = std::make_shared<Interruption>();
            auto runner = resolve_agent_runner(std::move(*agent_fn), interruption);
            return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
              return ffi_common::run_map_reduce_json(
                  {std::move(*mapper_json), std::move(*reducer_json), std::move(*task), std::move(*items_json),
                   std::move(*budget_json)},
                  std::move(runner), waiter);
            });
          }),
    entry("run_vote",
          "",
          [](Text<"agents_json"> agents_json, Text<"task"> task, OptionalObject<"agent_fn"> agent_fn,
             OptionalText<"synthesizer_json"> synthesizer_json, OptionalText<"budget_json"> budget_json) -> Output {
            auto interruption = std::make_shared<Interruption>();
            auto runner = resolve_agent_runner(std::move(*agent_fn), interruption);
            return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
              return ffi_common::run_vote_json(
                  {std::move(*agents_json), std::move(*task), std::move(*synthesizer_json), std::move(*budget_json)},
                  std::move(runner), waiter);
            });
          }),
    entry("run_tournament",
          "Run a Tournament pattern: rank `competitors_json` by single-elimination\n"
          "pairwise judging with a `judge_json` agent. Returns TournamentResult JSON.",
          [](Text<"competitors_json"> competitors_json, Text<"judge_json"> judge_json, Text<"task"> task,
             OptionalObject<"agent_fn"> agent_fn, OptionalText<"budget_json"> budget_json) -> Output {
            auto interruption = std::make_shared<Interruption>();
            auto runner = resolve_agent_runner(std::move(*agent_fn), interruption);
            return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
              return ffi_common::run_tournament_json(
                  {std::move(*competitors_json), std::move(*judge_json), std::move(*task), std::move(*budget_json)},
                  std::move(runner), waiter);
            });
          }),
    entry("run_subtask",
          "Run an agent that can spawn isolated, tool-constrained sub-agents via the\n"
          "`spawn_subtask` tool. `main_json` is the main AgentSpec JSON; a spawned\n"
          "sub-agent may only use a subset of its tools. Returns SpawnSubtaskResult JSON.",
          [](Text<"main_json"> main_json, Text<"task"> task, OptionalObject<"agent_fn"> agent_fn,
             OptionalText<"budget_json"> budget_json) -> Output {
            auto interruption = std::make_shared<Interruption>();
            auto runner = resolve_agent_runner(std::move(*agent_fn), interruption);
            return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
              return ffi_common::run_subtask_json({std::move(*main_json), std::move(*task), std::move(*budget_json)},
                                                  std::move(runner), waiter);
            });
          }),

    // The task scheduler's entries. run_task and run_task_loop decode the task before the agent runner
    // is resolved, then run on the calling thread with the interpreter lock released
    // (calling_thread_run.hpp); the others call the scheduler bridges, which run `launchctl` /
    // `crontab` on the runtime's blocking pool through the releasing wait, so Ctrl-C stops them (the
    // running program's group is killed).
    entry("create_task",
          "A new task record as JSON; nothing is stored.\n\nSee docs/guide/scheduler.md for the records, an example and the errors.",
          [](Text<"name"> name, Text<"prompt"> prompt, OptionalText<"trigger"> trigger,
             OptionalText<"schedule"> schedule, OptionalText<"system_prompt"> system_prompt) -> Output {
            return unwrap(
                ffi_common::create_task_json(*name, *prompt, view(*trigger), view(*schedule), view(*system_prompt)));
          }),
    entry("render_os_schedule",
          "A task's OS schedule as a launchd property list, a crontab line and a Task\n"
          "Scheduler document, each with its error; nothing is installed.\n\nSee docs/guide/scheduler.md for the records, an example and the errors.",
          [](Text<"task_json"> task_json, Text<"program"> program, Text<"args_json"> args_json) -> Output {
            return unwrap(ffi_common::render_os_schedule_json(*task_json, *program, *args_json));
          }),
    entry("analyze_schedule",
          "Levels, parallelism, makespan, critical path and cycles of a schedule graph.",
          [](Text<"graph_json"> graph_json) -> Output {
            return unwrap(ffi_common::analyze_schedule_json(*graph_json));
          }),
    entry("install_os_schedule",
          "Store the task and install its OS schedule; returns {label, backend, detail}.",
          [](Text<"task_json"> task_json, Text<"program"> program, Text<"args_json"> args_json) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::install_os_schedule_json(waiter, *task_json, *program, *args_json));
          }),
    entry("uninstall_os_schedule",
          "Remove an OS schedule; returns {label, removed}.",
          [](Text<"label_or_id"> label_or_id) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::uninstall_os_schedule_json(waiter, *label_or_id));
          }),
    entry("list_os_schedules",
          "The labels of the installed task schedules, as JSON.",
          []() -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::list_os_schedules_json(waiter));
          }),
    entry("reconcile_os_schedules",
          "Remove the OS schedules whose task is gone; returns {removed, kept, errors}.",
          []() -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::reconcile_os_schedules_json(waiter));
          }),
    entry("schedule_task",
          "Store a command task and arrange its cadence (durable through the OS scheduler,\n"
          "or a daemon timer); returns {id, durable, backend, task}.\n\nSee docs/guide/scheduler.md for the records, an example and the errors.",
          [](Text<"spec_json"> spec_json) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::schedule_task_json(waiter, *spec_json));
          }),
    entry("list_scheduled_tasks",
          "The stored command tasks with their backend, as JSON.",
          []() -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::list_scheduled_tasks_json(waiter));
          }),
    entry("unschedule_task",
          "Remove a task's OS schedule and delete the task; returns {id, os_removed, deleted}.",
          [](Text<"id_or_label"> id_or_label) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::unschedule_task_json(waiter, *id_or_label));
          }),
    entry("run_task",
          "Run one occurrence of a task now with agent_fn (or the registered agent runner);\n"
          "returns the TaskExecution as JSON.\n\nSee docs/guide/scheduler.md for the records, an example and the errors.",
          [](Text<"task_json"> task_json, OptionalObject<"agent_fn"> agent_fn) -> Output {
            auto task = ffi_common::decode_task_json(*task_json);
            if (!task) return unwrap(ffi_common::BridgeResult(std::move(task).error()));
            auto interruption = std::make_shared<Interruption>();
            auto runner = resolve_agent_runner(std::move(*agent_fn), interruption);
            return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
              return ffi_common::run_task_json(std::move(*task), std::move(runner), waiter);
            });
          }),
    entry("run_task_loop",
          "Run a task as its trigger says (once, every interval, at each cron match, on each\n"
          "change of the watched file) until max_iterations occurrences; returns the\n"
          "executions as a JSON array.\n\nSee docs/guide/scheduler.md for the records, an example and the errors.",
          [](Text<"task_json"> task_json, OptionalObject<"agent_fn"> agent_fn,
             OptionalU32<"max_iterations"> max_iterations) -> Output {
            auto task = ffi_common::decode_task_json(*task_json);
            if (!task) return unwrap(ffi_common::BridgeResult(std::move(task).error()));
            auto interruption = std::make_shared<Interruption>();
            auto runner = resolve_agent_runner(std::move(*agent_fn), interruption);
            return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
              return ffi_common::run_task_loop_json(std::move(*task), std::move(runner), *max_iterations, waiter);
            });
          }),
    entry("ensure_dream_task",
          "Create the memory consolidation task unless it exists; True when created.",
          []() -> Output {
            return ffi_common::ensure_dream_task();
          }),
    entry("rank_proposals",
          "Score candidate proposals and return them best first as a JSON array.\n\nSee docs/guide/verification.md for the records, an example and the errors.",
          [](Text<"candidates_json"> candidates_json, OptionalTexts<"tools"> tools,
             OptionalF64<"cost_weight"> cost_weight) -> Output {
            return unwrap(ffi_common::rank_proposals_json(*candidates_json, std::move(*tools), *cost_weight));
          }),
    entry("register_voice_event_handler",
          "Register handler(session_id, event_json), called with each voice event the daemon pushes\n"
          "(notification voice.event). Replaces any earlier one; an exception it raises is logged.",
          [](Object<"handler"> handler) -> Output {
            voice_event_handler_slot().set(std::move(*handler));
            return None{};
          }),
    entry("register_tool_handler",
          "Register the host tool handler: handler(call_json) is called for each tools.execute request\n"
          "of the daemon, one at a time in arrival order, with a JSON object holding action_id, params,\n"
          "request_id and tool; it must return the tool's result as JSON text. A raised exception or\n"
          "another result is answered to the daemon as an error. Replaces any earlier handler.",
          [](Object<"handler"> handler) -> Output {
            start_tool_dispatch();
            watch_interpreter_exit();
            tool_handler_slot().set(std::move(*handler));
            return None{};
          }),
    entry("unregister_tool_handler",
          "Remove the host tool handler; tools.execute requests are then answered with an error.",
          []() -> Output {
            tool_handler_slot().clear();
            return None{};
          }),
    entry("register_tool_cancel_handler",
          "Register handler(request_id), called when the daemon gives up a tools.execute call\n"
          "(notification tools.cancel) with the request_id the tool handler saw; fire-and-forget.\n"
          "An exception it raises is logged.",
          [](Object<"handler"> handler) -> Output {
            tool_cancel_handler_slot().set(std::move(*handler));
            return None{};
          }),
    entry("unregister_tool_cancel_handler",
          "Remove the tools.cancel handler.",
          []() -> Output {
            tool_cancel_handler_slot().clear();
            return None{};
          }),
    entry("register_chat_handler",
          "Register handler(params_json), which runs one chat turn for each agent.chat request of the\n"
          "daemon (params_json holds session_id, prompt and optionally attachments and context) and\n"
          "streams the reply through KivRuntime.chat_event. The daemon is answered {\"accepted\": true}\n"
          "before the handler runs; an exception it raises is logged.",
          [](Object<"handler"> handler) -> Output {
            chat_handler_slot().set(std::move(*handler));
            return None{};
          }),
    entry("unregister_chat_handler",
          "Remove the chat handler; agent.chat requests are then refused.",
          []() -> Output {
            chat_handler_slot().clear();
            return None{};
          }),

    // The voice functions: speaker enrollment (decoding and embedding on RUNTIME's blocking pool with
    // the interpreter lock released), the enrollment listing and removal, the stream registries, the
    // process-wide voice sessions and the provider table. The registry is taken (built on first use)
    // before the lock is released. Failures are RuntimeError with the bridge's text; the two
    // functions that only the daemon serves raise their fixed texts after their arguments are checked.
    entry("transcribe_stream",
          "Not available here: streaming transcription needs the daemon's WebSocket connection.",
          [](Text<"session_id">, Text<"audio_source_json">, OptionalText<"options_json">) -> Output {
            throw runtime_error(ffi_common::transcribe_stream_unavailable_text());
          }),
    entry("transcribe_stream_stop",
          "Stop a voice session and close its transcription stream.",
          [](Text<"session_id"> session_id) -> Output {
            auto registry = voice_session_registry();
            BlockingBridge waiter;
            return unwrap(ffi_common::transcribe_stream_stop_json(waiter, std::move(registry), std::move(*session_id)));
          }),
    entry("transcribe_stream_push",
          "Queue one frame of raw audio (bytes) for a live pcm_push transcription session, waiting\n"
          "while its queue is full.",
          [](Text<"session_id"> session_id, Bytes<"pcm_frame"> pcm_frame) -> Output {
            auto registry = voice_session_registry();
            BlockingBridge waiter;
            return unwrap(ffi_common::transcribe_stream_push_json(waiter, std::move(registry), std::move(*session_id),
                                                                  std::move(*pcm_frame)));
          }),
    entry("tts_stream_start",
          "Not exposed in the Python bindings: speech chunks need a sink that only the daemon's\n"
          "WebSocket provides. Connect to the daemon and use voice.tts_stream.start; the chunks arrive\n"
          "as voice.event notifications of type tts_chunk.",
          [](Text<"stream_id">, Text<"text">, OptionalText<"options_json">) -> Output {
            throw runtime_error(ffi_common::tts_stream_start_unavailable_text());
          }),
    entry("tts_stream_cancel",
          "Cancel an in-flight TTS stream. Idempotent.",
          [](Text<"stream_id"> stream_id) -> Output {
            return ffi_common::tts_stream_cancel_json(*stream_id);
          }),
    entry("list_tts_streams",
          "List the ids of all in-flight TTS streams.",
          []() -> Output {
            return ffi_common::list_tts_streams_json();
          }),
    entry("list_voice_sessions",
          "The ids of the live voice sessions, as {\"sessions\": [...]}.",
          []() -> Output {
            return ffi_common::list_voice_sessions_json(voice_session_registry());
          }),
    entry("list_voice_providers",
          "The speech-to-text and text-to-speech providers of this build as a JSON array of\n"
          "{id, kind, available, description}. available reflects build-time presence; runtime\n"
          "readiness surfaces through each provider's own error paths.",
          []() -> Output {
            return kiv::voice::voice_providers_json();
          }),
    entry("enroll_speaker",
          "Enroll a speaker from a few seconds of speech.\n\nSee docs/guide/voice.md for the records, an example and the errors.",
          [](Text<"label"> label, Text<"audio_json"> audio_json) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::enroll_speaker_json(waiter, std::move(*label), *audio_json));
          }),
    entry("list_enrollments",
          "List the saved enrollments under ~/.kiv/voiceprints/.",
          []() -> Output {
            return unwrap(ffi_common::list_enrollments_json());
          }),
    entry("remove_enrollment",
          "Delete a saved enrollment by label.",
          [](Text<"label"> label) -> Output {
            return unwrap(ffi_common::remove_enrollment_json(*label));
          }),

    // The workflow functions. run_workflow, workflow_chain and resume_workflow look up the registered
    // agent runner first, then (the first two) decode the initial state (ValueError), then run on the
    // calling thread with the interpreter lock released (calling_thread_run.hpp); Ctrl-C ends the run.
    // list_paused_workflows, verify_workflow and build_automation_workflow read small texts or files,
    // so the interpreter lock stays held.
    entry("run_workflow",
          "Run a workflow with the registered agent runner. initial_state_json, when given, is a JSON\n"
          "object seeded into the workflow state before the run starts; this is the hook for chaining,\n"
          "since a prior result's final_state can be handed to the next workflow. The reserved \"goal\"\n"
          "drift anchor cannot be injected this way.\n\nSee docs/guide/workflows.md for the records, an example and the errors.",
          [](Text<"workflow_json"> workflow_json, OptionalText<"initial_state_json"> initial_state_json) -> Output {
            return run_with_state(&ffi_common::run_workflow_json, std::move(*workflow_json), *initial_state_json);
          }),
    entry("workflow_chain",
          "Run the workflows of a JSON array one after another. Each next workflow's initial state is\n"
          "the previous result's final_state merged over initial_state_json, the previous result\n"
          "winning. Every workflow is statically pre-validated before any runs. The chain stops at the\n"
          "first result whose status is not \"completed\"; a paused intermediate result carries its\n"
          "checkpoint inside the result; a runtime engine error in the middle of the chain keeps the\n"
          "results so far and reports error and failed_at_index instead of raising.\n\nSee docs/guide/workflows.md for the records, an example and the errors.",
          [](Text<"workflows_json"> workflows_json, OptionalText<"initial_state_json"> initial_state_json) -> Output {
            return run_with_state(&ffi_common::workflow_chain_json, std::move(*workflows_json), *initial_state_json);
          }),
    entry("resume_workflow",
          "Resume a paused run: paused_json is the paused checkpoint of a prior run_workflow or\n"
          "resume_workflow result, input_json a JSON object of the person's response fields. Returns\n"
          "the next workflow result.\n\nSee docs/guide/workflows.md for the records, an example and the errors.",
          [](Text<"paused_json"> paused_json, Text<"input_json"> input_json) -> Output {
            auto interruption = std::make_shared<Interruption>();
            auto runner = resolve_agent_runner(std::nullopt, interruption);
            return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
              return ffi_common::resume_workflow_json(std::move(*paused_json), std::move(*input_json),
                                                      std::move(runner), waiter);
            });
          }),
    entry("list_paused_workflows",
          "List the resumable checkpoints under runs_dir (created when missing) as a JSON array of\n"
          "{run_id, paused_stage_id, prompt, created_at}.",
          [](Path<"runs_dir"> runs_dir) -> Output {
            return unwrap(ffi_common::list_paused_workflows_json(*runs_dir));
          }),

    // Automation, natural language and the agent-to-UI check, in this process.
    // - run_applescript, run_powershell, list_shortcuts, run_shortcut, local_notification: each takes
    //   args_json and waits on RUNTIME with the interpreter lock released; Ctrl-C kills and reaps the
    //   child (and removes a shortcut's input file) before KeyboardInterrupt is raised.
    // - nlp_tokenize, nlp_identify_language and nlp_extract_entities release the lock for their
    //   synchronous work (on macOS a run of the NaturalLanguage helper, compiled on its first use);
    //   a2ui_validate_payload holds it for its short work.
    // Failures are RuntimeError with the bridge's text.
    entry("nlp_identify_language",
          "Identify the dominant language of text; returns {language, backend} as JSON text.",
          [](Text<"text"> text) -> Output {
            return unwrap(without_lock(&ffi_common::nlp_identify_language_json, *text));
          }),
    entry("nlp_tokenize",
          "Word-tokenize text; returns {tokens, backend} as JSON text.",
          [](Text<"text"> text) -> Output {
            return unwrap(without_lock(&ffi_common::nlp_tokenize_json, *text));
          }),
    entry("nlp_extract_entities",
          "Extract named entities (personal_name, organization_name, place_name) from text; returns\n"
          "{entities, backend} as JSON text, each entity {byte_range, kind, text}.",
          [](Text<"text"> text) -> Output {
            return unwrap(without_lock(&ffi_common::nlp_extract_entities_json, *text));
          }),
    entry("verify_workflow",
          "Static analysis on a workflow definition.\n\nSee docs/guide/workflows.md for the records, an example and the errors.",
          [](Text<"workflow_json"> workflow_json) -> Output {
            return unwrap(ffi_common::verify_workflow_json(*workflow_json));
          }),
    entry("build_automation_workflow",
          "Build the external-item automation recipe (poll, de-duplicate, process each item with an\n"
          "agent, deliver) from an AutomationSpec into a runnable workflow, to be handed to\n"
          "run_workflow, typically on a schedule. It keeps no state.",
          [](Text<"spec_json"> spec_json) -> Output {
            return unwrap(ffi_common::build_automation_workflow_json(*spec_json));
          }),

    // The local agent registry: register_agent, agent_heartbeat, unregister_agent, list_agents and
    // reap_stale_agents. They only touch small files, so the interpreter lock stays held.
    entry("register_agent",
          "",
          [](Text<"entry_json"> entry_json, OptionalPath<"registry_path"> registry_path) -> Output {
            return unwrap(ffi_common::register_agent_json(*entry_json, view(*registry_path)));
          }),
    entry("agent_heartbeat",
          "",
          [](Text<"name"> name, OptionalPath<"registry_path"> registry_path) -> Output {
            return unwrap(ffi_common::agent_heartbeat_json(*name, view(*registry_path)));
          }),
    entry("unregister_agent",
          "",
          [](Text<"name"> name, OptionalPath<"registry_path"> registry_path) -> Output {
            return unwrap(ffi_common::unregister_agent_json(*name, view(*registry_path)));
          }),
    entry("list_agents",
          "",
          [](OptionalPath<"registry_path"> registry_path) -> Output {
            return unwrap(ffi_common::list_agents_json(view(*registry_path)));
          }),
    entry("reap_stale_agents",
          "",
          [](U64<"max_age_secs"> max_age_secs, OptionalPath<"registry_path"> registry_path) -> Output {
            return unwrap(ffi_common::reap_stale_agents_json(*max_age_secs, view(*registry_path)));
          }),

    // The agent-to-agent and agent-to-UI module functions: each sends one request through the
    // daemon client of the KivRuntime given as `rt`.

    // With {"share_session_runtime": true} the daemon's tool calls come back to the registered
    // Python tool handler, which must exist.
    entry("start_a2a_server",
          "Start the daemon's agent-to-agent server with params_json; returns the result as JSON text.\n"
          "With \"share_session_runtime\": true, peers' tool calls go to the registered tool handler,\n"
          "which must exist.",
          [](Object<"rt"> rt, Text<"params_json"> params_json) -> Output {
            Self self = runtime_arg(*rt);
            try {
              Value params = kiv::json::parse(*params_json);
              const Value* share = params.find("share_session_runtime");
              if (share != nullptr && share->is_bool() && share->as_bool()) {
                if (!tool_handler_slot().present()) {
                  throw runtime_error(
                      "share_session_runtime=true requires a tool handler — call `register_tool_handler` before "
                      "`start_a2a_server`. Without one, A2A peer tool dispatch would reject every call with -32601 on this WS "
                      "connection.");
                }
                install_tools_bridge(runtime_state(self.object));
              }
            } catch (const kiv::json::Error&) {
              // reported by the request below
            }
            return daemon::run<proxy::a2a_start>(self, std::move(*params_json));
          }),
    entry("stop_a2a_server",
          "Stop the daemon's agent-to-agent server.",
          [](Object<"rt"> rt) -> Output {
            return daemon::run<proxy::a2a_stop>(runtime_arg(*rt));
          }),
    entry("a2a_server_status",
          "The daemon's agent-to-agent server status as JSON text.",
          [](Object<"rt"> rt) -> Output {
            return daemon::run<proxy::a2a_status>(runtime_arg(*rt));
          }),
    entry("send_a2a_message",
          "Send a message to a remote agent-to-agent peer: params_json holds endpoint, message and\n"
          "optionally blocking, ingest_a2ui, route_auth, allow_untrusted_endpoint.",
          [](Object<"rt"> rt, Text<"params_json"> params_json) -> Output {
            return daemon::run<proxy::a2a_send>(runtime_arg(*rt), std::move(*params_json));
          }),
    entry("run_applescript",
          "Run an AppleScript (or, with language \"jxa\" / \"javascript\", JavaScript for Automation)\n"
          "through osascript: args_json {script, language?, args?, timeout_ms?}; returns\n"
          "{stdout, stderr, exit_code} as JSON text.",
          [](Text<"args_json"> args_json) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::run_applescript_json(waiter, *args_json));
          }),
    entry("run_powershell",
          "Refused on this platform: PowerShell runs only on Windows.",
          [](Text<"args_json"> args_json) -> Output {
            return unwrap(ffi_common::run_powershell_json(*args_json));
          }),
    entry("list_shortcuts",
          "List the user's Shortcuts as agent tools: args_json {folder?, with_identifiers?}; returns a\n"
          "JSON array of {name, identifier, tool_slug, tool_description, parameters_schema}.",
          [](Text<"args_json"> args_json) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::list_shortcuts_json(waiter, *args_json));
          }),
    entry("run_shortcut",
          "Run a Shortcut: args_json {name_or_id, input?, output_type?, timeout_ms?}; returns\n"
          "{stdout, stderr, exit_code} as JSON text.",
          [](Text<"args_json"> args_json) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::run_shortcut_json(waiter, *args_json));
          }),
    entry("local_notification",
          "Post a user notification: args_json {title, body, subtitle?, sound?}; returns\n"
          "{delivered, platform, backend} as JSON text.",
          [](Text<"args_json"> args_json) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::local_notification_json(waiter, *args_json));
          }),

    // vision_ocr(args_json): the bridge reads the arguments and runs the recognition on the blocking
    // pool while the interpreter lock is released; failures are raised as RuntimeError.
    entry("vision_ocr",
          "Recognise the text lines of an image: args_json holds image_path and optionally languages,\n"
          "language_correction, fast_path and minimum_text_height. Returns {available, observations},\n"
          "each observation {text, confidence, x, y, w, h} with the box as fractions of the image,\n"
          "origin at the lower-left corner.\n\nSee docs/guide/browser.md for the records, an example and the errors.",
          [](Text<"args_json"> args_json) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::vision_ocr_json(waiter, *args_json));
          }),
    entry("a2ui_capabilities",
          "The daemon's A2UI capabilities as JSON text.",
          [](Object<"rt"> rt) -> Output {
            return daemon::run<proxy::a2ui_capabilities>(runtime_arg(*rt));
          }),
    entry("a2ui_apply",
          "Apply an A2UI envelope on the daemon; returns the result as JSON text.",
          [](Object<"rt"> rt, Text<"envelope_json"> envelope_json) -> Output {
            return daemon::run<proxy::a2ui_apply>(runtime_arg(*rt), std::move(*envelope_json));
          }),
    entry("a2ui_ingest",
          "Hand a raw A2UI payload to the daemon; returns the result as JSON text.",
          [](Object<"rt"> rt, Text<"payload_json"> payload_json) -> Output {
            return daemon::run<proxy::a2ui_ingest>(runtime_arg(*rt), std::move(*payload_json));
          }),
    entry("a2ui_surfaces",
          "The daemon's A2UI surfaces as JSON text.",
          [](Object<"rt"> rt) -> Output {
            return daemon::run<proxy::a2ui_surfaces>(runtime_arg(*rt));
          }),
    entry("a2ui_get",
          "One A2UI surface by its id, as JSON text.",
          [](Object<"rt"> rt, Text<"surface_id"> surface_id) -> Output {
            return daemon::run<proxy::a2ui_get>(runtime_arg(*rt), std::move(*surface_id));
          }),
    entry("a2ui_reap",
          "Have the daemon reap its A2UI surfaces; returns the result as JSON text.",
          [](Object<"rt"> rt) -> Output {
            return daemon::run<proxy::a2ui_reap>(runtime_arg(*rt));
          }),
    entry("a2ui_action",
          "Forward a user action {surface_id, name, source_component_id, ...} to the agent that owns\n"
          "the surface; returns {event, route} as JSON text.",
          [](Object<"rt"> rt, Text<"action_json"> action_json) -> Output {
            return daemon::run<proxy::a2ui_action>(runtime_arg(*rt), std::move(*action_json));
          }),
    entry("a2ui_validate_payload",
          "Validate an A2UI payload without applying it, in this process: returns the text \"null\",\n"
          "raises when it is not JSON or is over the size limit.",
          [](Text<"value_json"> value_json) -> Output {
            return unwrap(ffi_common::a2ui_validate_payload_json(*value_json));
          }),

    // The agent supervisor functions: agents_list, agents_health, agents_upsert, agents_install,
    // agents_remove, agents_start, agents_stop, agents_restart, agents_wait and agents_tail_log. Each
    // waits on RUNTIME with the interpreter lock released; Ctrl-C ends a wait (in process or on the
    // daemon) with KeyboardInterrupt. Failures are RuntimeError with the bridge's text.
    entry("agents_list",
          "",
          []() -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::agents_list_json(waiter));
          }),
    entry("agents_health",
          "",
          []() -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::agents_health_json(waiter));
          }),
    entry("agents_upsert",
          "",
          [](Text<"spec_json"> spec_json) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::agents_upsert_json(waiter, *spec_json));
          }),
    entry("agents_install",
          "Install a contributed-agent AgentManifest given in its JSON wire shape.",
          [](Text<"manifest_json"> manifest_json) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::agents_install_json(waiter, *manifest_json));
          }),
    entry("agents_remove",
          "",
          [](Text<"id"> id) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::agents_remove_json(waiter, *id));
          }),
    entry("agents_start",
          "",
          [](Text<"id"> id) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::agents_start_json(waiter, *id));
          }),
    entry("agents_stop",
          "",
          [](Text<"id"> id, OptionalText<"signal"> signal) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::agents_stop_json(waiter, *id, view(*signal)));
          }),
    entry("agents_restart",
          "",
          [](Text<"id"> id) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::agents_restart_json(waiter, *id));
          }),
    entry("agents_wait",
          "Block until the managed agent reaches one of the states in targets_json (a JSON array of\n"
          "state names, by default [\"running\"]) or until timeout_secs (default 30) elapses, polling\n"
          "every poll_ms (default 200). Returns the matching ManagedAgent JSON; raises on time-out or\n"
          "an unknown id.",
          [](Text<"id"> id, OptionalText<"targets_json"> targets_json, OptionalF64<"timeout_secs"> timeout_secs,
             OptionalF64<"poll_ms"> poll_ms) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::agents_wait_json(waiter, *id, view(*targets_json), *timeout_secs, *poll_ms));
          }),
    entry("agents_tail_log",
          "",
          [](Text<"id"> id, OptionalU32<"n"> n, OptionalText<"stream"> stream, OptionalU32<"offset"> offset) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::agents_tail_log_json(waiter, *id, *n, view(*stream), *offset));
          }),

    // The external coding-agent tools: agents_list_external, agents_detect_external,
    // agents_health_external and agents_invoke_external. Each waits on RUNTIME with the interpreter
    // lock released; Ctrl-C during a run kills and reaps the tool, removes its temporary files and
    // raises KeyboardInterrupt. Failures are RuntimeError with the bridge's text.
    entry("agents_list_external",
          "",
          [](BoolOr<"include_health", false> include_health) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::agents_list_external_json(waiter, *include_health));
          }),
    entry("agents_detect_external",
          "",
          [](BoolOr<"include_health", false> include_health) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::agents_detect_external_json(waiter, *include_health));
          }),
    entry("agents_health_external",
          "",
          [](OptionalText<"id"> id, BoolOr<"force", false> force) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::agents_health_external_json(waiter, view(*id), *force));
          }),
    entry("agents_invoke_external",
          "",
          [](Text<"id"> id, Text<"task"> task, OptionalText<"options_json"> options_json) -> Output {
            BlockingBridge waiter;
            return unwrap(ffi_common::agents_invoke_external_json(waiter, *id, *task, view(*options_json)));
          }),
    // Any daemon method, unchanged, with the decoded params.
    entry("a2a_dispatch",
          "Send any daemon method with the params of params_json; returns the result as JSON text.",
          [](Object<"rt"> rt, Text<"method"> method, Text<"params_json"> params_json) -> Output {
            Self self = runtime_arg(*rt);
            Value params =
                daemon::parse(*params_json, "invalid a2a.dispatch params JSON: {}", PyErrorKind::value_error);
            return daemon::call_json(self, std::move(*method), std::move(params));
          }),
};

}  // namespace
}  // namespace body

std::span<PyMethodDef> module_function_table() {
  auto& table = method_table<body::kModuleFunctions, std::size(body::kModuleFunctions)>();
  return {table.methods.data(), table.methods.size() - 1};
}

}  // namespace kiv::ffi_python
