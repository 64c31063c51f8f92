// The module-level functions: one row per entry; bodies live with their family.
#include "bodies.hpp"
#include "entries.hpp"
#include "kiv/ffi_python/binding.hpp"

namespace kiv::ffi_python {
namespace {

constexpr EntryDef kModuleFunctions[] = {
    entry<&body::execute>(
        "execute",
        "Run an action proposal in this process and return its ProposalResult as JSON text.\n\n"
        "Every tool call that is not built in goes to tool_fn(name, parameters_json), which must\n"
        "return the tool's result as JSON text. Each call gets a fresh engine: state, events and\n"
        "caches do not carry over between calls. The interpreter lock is released while the\n"
        "proposal runs and taken only around each call of tool_fn.\n\nSee docs/guide/execute.md for the records, an example and the errors."),
    entry<&body::verify>(
        "verify",
        "Verify an action proposal statically and return the VerificationResult as JSON text:\n"
        "issues, the simulated final state, execution levels, write conflicts and evidence.\n\nSee docs/guide/verification.md for the records, an example and the errors."),
    entry<&body::simulate>("simulate", "The final state of a symbolic run of the proposal, as a JSON object.\n\nSee docs/guide/verification.md for the records, an example and the errors."),
    entry<&body::simulate_monte_carlo>(
        "simulate_monte_carlo",
        "Seeded rollouts of the proposal in which tools may fail and failures cascade; returns the\n"
        "MonteCarloReport as JSON text."),
    entry<&body::optimize>("optimize",
                           "The proposal without state dependencies on keys that no action writes."),
    entry<&body::equivalent>("equivalent",
                             "Whether two proposals reach equal states from the built-in probe states."),
    entry<&body::protocol_version>("protocol_version", "The version of the wire protocol spoken with the kiv daemon."),
    entry<&body::transaction_check>(
        "transaction_check",
        "Transactional conflicts of a proposal against the current shared state: unordered writers\n"
        "of one key, reads racing writes, and stale assumptions. Returns the TransactionReport."),
    entry<&body::transaction_check_with_predictions>(
        "transaction_check_with_predictions",
        "transaction_check with each action's write set widened by the keys a verified code world\n"
        "model predicts it writes."),
    entry<&body::cwm_score>(
        "cwm_score",
        "Score a code world model's predicted post-states against recorded transitions (transition\n"
        "accuracy); returns the ScoreReport."),
    entry<&body::gate_skill_deployment>(
        "gate_skill_deployment",
        "Cap the tier a skill may be deployed with by its provenance; returns the\n"
        "SkillDeploymentDecision as JSON."),
    entry<&body::cwm_transitions_from_events>(
        "cwm_transitions_from_events",
        "Rebuild (state_before, action, state_after) transitions from the lines of an event log by\n"
        "folding its state-change deltas."),
    entry<&body::simulate_with_predictions>(
        "simulate_with_predictions",
        "Simulate a proposal's final state from per-action effect predictions, each applied only when\n"
        "its accuracy is at least min_accuracy, else the action's declared expected effects."),
    entry<&body::check_information_flow>(
        "check_information_flow",
        "Static information-flow and tool-sequence check of a plan under per-tool labels and an\n"
        "optional policy; returns the FlowReport.\n\nSee docs/guide/verification.md for the records, an example and the errors."),
    entry<&body::gate_information_flow>(
        "gate_information_flow", "Map a flow report to a decision, each hazard kind by its policy entry."),
    entry<&body::enforce_information_flow>("enforce_information_flow",
                                           "Settle a flow decision against approval records."),
    entry<&body::analyze_concurrency>(
        "analyze_concurrency",
        "Find concurrency anomalies in a multi-agent schedule and classify its consistency level by\n"
        "the most severe one."),
    entry<&body::gate_concurrency>(
        "gate_concurrency",
        "Turn a concurrency report into remediations with dispositions under a level policy."),
    entry<&body::verify_workflow_graph>(
        "verify_workflow_graph", "Find structural defects of a workflow graph, each with a witness path."),
    entry<&body::check_workflow_policies>(
        "check_workflow_policies",
        "Check precedence policies over a workflow graph; each violation carries a path that reaches\n"
        "the guarded stage without the required predecessor."),
    entry<&body::check_plan>("check_plan",
                             "Sequential feasibility of a plan of abstract steps; returns the PlanCheckReport."),
    entry<&body::evaluate_goal>("evaluate_goal",
                                "Evaluate a goal condition over gathered evidence; returns the GoalVerdict."),
    entry<&body::check_intent>(
        "check_intent",
        "Flag actions that drift outside the user's declared intent; block commit when the drift is\n"
        "influenced by an untrusted tool result."),
    entry<&body::check_intent_plan>(
        "check_intent_plan",
        "The same check, with the intent actions derived from the plan's own actions and the supplied\n"
        "untrusted tools and ids."),
    entry<&body::gate_intent>(
        "gate_intent",
        "Map an intent report to a disposition; injections and forbidden capabilities always block;\n"
        "other drift follows on_untainted_drift, by default require_approval."),
    entry<&body::enforce_intent>(
        "enforce_intent",
        "Settle an intent decision against approval records: approved drift commits, rejected is\n"
        "blocked, unknown is pending, hard blocks never commit."),
    entry<&body::plan_context_eviction>(
        "plan_context_eviction",
        "Deterministic, budget-bounded eviction over typed context episodes; budget is the token\n"
        "ceiling."),
    entry<&body::crdt_merge>(
        "crdt_merge",
        "Merge replicas of a CRDT shared state with strong eventual consistency; replicas_json is\n"
        "a JSON array of LWW maps. Returns {registers, state}."),
    entry<&body::crdt_export>(
        "crdt_export",
        "Export a device's or agent's state snapshot as an LWW map for replication, ready to feed\n"
        "crdt_merge; versions_json maps keys to versions (0 when missing)."),
    entry<&body::crdt_merge_claims>(
        "crdt_merge_claims",
        "Merge replicas of a first-claim-wins claim registry for multi-agent task coordination.\n"
        "Returns {owners, registry}."),
    entry<&body::utility_rank>(
        "utility_rank",
        "Order memory-retrieval candidates by a utility-aware upper confidence bound; exploration is\n"
        "the cold-start bonus, utility_weight (0..1) blends utility against relevance (0 = pure\n"
        "relevance)."),
    entry<&body::cascade_decide>(
        "cascade_decide",
        "The cost-aware knowledge cascade: the first tier in order that reaches the confidence\n"
        "target within budget."),
    entry<&body::memory_system_diagnose>(
        "memory_system_diagnose", "Four-dimension diagnosis of a memory system from aggregate counters."),
    entry<&body::maintenance_decide>("maintenance_decide", "Localized versus global memory maintenance."),
    entry<&body::plan_evolution>(
        "plan_evolution",
        "When and what to evolve: only under pressure, only with enough evidence, by pressure over\n"
        "cost within the budget."),
    entry<&body::harness_metrics>(
        "harness_metrics",
        "Harness-level evaluation metrics from a JSON Lines event-log tail; unreadable lines are\n"
        "counted in parse_errors."),
    entry<&body::verify_tool_receipts>(
        "verify_tool_receipts",
        "Cross-check a model's claims about tool use (claims_json) against the runtime's tool\n"
        "receipts (receipts_json). window_complete tells whether the receipts cover the whole\n"
        "window the claims speak of. Returns the GroundingReport as JSON."),
    entry<&body::diagnose_harness_interventions>(
        "diagnose_harness_interventions",
        "Recurring interaction failures of a JSON Lines event-log tail turned into typed, reusable\n"
        "fixes; min_occurrences is the recurrence threshold (2 asks for recurring failures)."),
    entry<&body::evolution_diagnose>("evolution_diagnose",
                                     "Harness telemetry to governed mutation proposals."),
    entry<&body::evolution_evaluate>(
        "evolution_evaluate", "Regression-gate a candidate mutation on before/after held-out metrics."),
    entry<&body::evolution_apply>(
        "evolution_apply",
        "Apply a mutation's patch under governed authorization: a promote decision_json from the\n"
        "gate, or human_approved=True with decision_json {\"mutation_id\": the mutation's id}.\n"
        "Returns {config, rollback}."),
    entry<&body::permission_classify>(
        "permission_classify",
        "The minimum permission tier of each action of a proposal, as a JSON array of\n"
        "{action_id, required_tier, tool} in action order."),
    entry<&body::permission_evaluate>(
        "permission_evaluate",
        "Evaluate each action of a proposal against a granted standing tier, consulting the\n"
        "approval ledger at ledger_path when one is given (a missing file is an empty ledger;\n"
        "it is never written here). Returns a JSON array of decisions with action_id and\n"
        "fingerprint. Tier names: read_only, sandbox_edit, full_access (or read, readonly,\n"
        "edit, sandbox, full).\n\nSee docs/guide/verification.md for the records, an example and the errors."),
    entry<&body::permission_record_decision>(
        "permission_record_decision",
        "Append a durable approve (approve=True) or reject decision for the operation an action\n"
        "represents to the approval ledger at ledger_path and return the stored ApprovalRecord."),
    entry<&body::permission_record_for_fingerprint>(
        "permission_record_for_fingerprint",
        "The same as permission_record_decision, keyed by an explicit fingerprint with an\n"
        "annotating tier."),
    entry<&body::register_agent_runner>(
        "register_agent_runner",
        "Store a global agent runner callback. Subsequent run_swarm / run_pipeline /\n"
        "run_supervisor / run_map_reduce / run_vote / run_task / run_task_loop calls\n"
        "may omit `agent_fn` and will use the stored callback. Replacing an existing\n"
        "runner is allowed — the old one is dropped."),
    entry<&body::run_swarm>("run_swarm", ""),
    entry<&body::run_pipeline>("run_pipeline", ""),
    entry<&body::run_supervisor>("run_supervisor", ""),
    entry<&body::run_map_reduce>("run_map_reduce", ""),
    entry<&body::run_vote>("run_vote", ""),
    entry<&body::run_tournament>("run_tournament",
                                 "Run a Tournament pattern: rank `competitors_json` by single-elimination\n"
                                 "pairwise judging with a `judge_json` agent. Returns TournamentResult JSON."),
    entry<&body::run_subtask>("run_subtask",
                              "Run an agent that can spawn isolated, tool-constrained sub-agents via the\n"
                              "`spawn_subtask` tool. `main_json` is the main AgentSpec JSON; a spawned\n"
                              "sub-agent may only use a subset of its tools. Returns SpawnSubtaskResult JSON."),
    entry<&body::create_task>("create_task", "A new task record as JSON; nothing is stored.\n\nSee docs/guide/scheduler.md for the records, an example and the errors."),
    entry<&body::render_os_schedule>("render_os_schedule",
                                     "A task's OS schedule as a launchd property list, a crontab line and a Task\n"
                                     "Scheduler document, each with its error; nothing is installed.\n\nSee docs/guide/scheduler.md for the records, an example and the errors."),
    entry<&body::analyze_schedule>("analyze_schedule",
                                   "Levels, parallelism, makespan, critical path and cycles of a schedule graph."),
    entry<&body::install_os_schedule>("install_os_schedule",
                                      "Store the task and install its OS schedule; returns {label, backend, detail}."),
    entry<&body::uninstall_os_schedule>("uninstall_os_schedule", "Remove an OS schedule; returns {label, removed}."),
    entry<&body::list_os_schedules>("list_os_schedules", "The labels of the installed task schedules, as JSON."),
    entry<&body::reconcile_os_schedules>("reconcile_os_schedules",
                                         "Remove the OS schedules whose task is gone; returns {removed, kept, errors}."),
    entry<&body::schedule_task>("schedule_task",
                                "Store a command task and arrange its cadence (durable through the OS scheduler,\n"
                                "or a daemon timer); returns {id, durable, backend, task}.\n\nSee docs/guide/scheduler.md for the records, an example and the errors."),
    entry<&body::list_scheduled_tasks>("list_scheduled_tasks", "The stored command tasks with their backend, as JSON."),
    entry<&body::unschedule_task>("unschedule_task",
                                  "Remove a task's OS schedule and delete the task; returns {id, os_removed, deleted}."),
    entry<&body::run_task>("run_task",
                           "Run one occurrence of a task now with agent_fn (or the registered agent runner);\n"
                           "returns the TaskExecution as JSON.\n\nSee docs/guide/scheduler.md for the records, an example and the errors."),
    entry<&body::run_task_loop>("run_task_loop",
                                "Run a task as its trigger says (once, every interval, at each cron match, on each\n"
                                "change of the watched file) until max_iterations occurrences; returns the\n"
                                "executions as a JSON array.\n\nSee docs/guide/scheduler.md for the records, an example and the errors."),
    entry<&body::ensure_dream_task>("ensure_dream_task",
                                    "Create the memory consolidation task unless it exists; True when created."),
    entry<&body::rank_proposals>("rank_proposals",
                                 "Score candidate proposals and return them best first as a JSON array.\n\nSee docs/guide/verification.md for the records, an example and the errors."),
    entry<&body::register_voice_event_handler>(
        "register_voice_event_handler",
        "Register handler(session_id, event_json), called with each voice event the daemon pushes\n"
        "(notification voice.event). Replaces any earlier one; an exception it raises is logged."),
    entry<&body::register_tool_handler>(
        "register_tool_handler",
        "Register the host tool handler: handler(call_json) is called for each tools.execute request\n"
        "of the daemon, one at a time in arrival order, with a JSON object holding action_id, params,\n"
        "request_id and tool; it must return the tool's result as JSON text. A raised exception or\n"
        "another result is answered to the daemon as an error. Replaces any earlier handler."),
    entry<&body::unregister_tool_handler>(
        "unregister_tool_handler",
        "Remove the host tool handler; tools.execute requests are then answered with an error."),
    entry<&body::register_tool_cancel_handler>(
        "register_tool_cancel_handler",
        "Register handler(request_id), called when the daemon gives up a tools.execute call\n"
        "(notification tools.cancel) with the request_id the tool handler saw; fire-and-forget.\n"
        "An exception it raises is logged."),
    entry<&body::unregister_tool_cancel_handler>("unregister_tool_cancel_handler",
                                                 "Remove the tools.cancel handler."),
    entry<&body::register_chat_handler>(
        "register_chat_handler",
        "Register handler(params_json), which runs one chat turn for each agent.chat request of the\n"
        "daemon (params_json holds session_id, prompt and optionally attachments and context) and\n"
        "streams the reply through KivRuntime.chat_event. The daemon is answered {\"accepted\": true}\n"
        "before the handler runs; an exception it raises is logged."),
    entry<&body::unregister_chat_handler>(
        "unregister_chat_handler",
        "Remove the chat handler; agent.chat requests are then refused."),
    entry<&body::transcribe_stream>(
        "transcribe_stream",
        "Not available here: streaming transcription needs the daemon's WebSocket connection."),
    entry<&body::transcribe_stream_stop>("transcribe_stream_stop",
                                         "Stop a voice session and close its transcription stream."),
    entry<&body::transcribe_stream_push>(
        "transcribe_stream_push",
        "Queue one frame of raw audio (bytes) for a live pcm_push transcription session, waiting\n"
        "while its queue is full."),
    entry<&body::tts_stream_start>(
        "tts_stream_start",
        "Not exposed in the Python bindings: speech chunks need a sink that only the daemon's\n"
        "WebSocket provides. Connect to the daemon and use voice.tts_stream.start; the chunks arrive\n"
        "as voice.event notifications of type tts_chunk."),
    entry<&body::tts_stream_cancel>("tts_stream_cancel", "Cancel an in-flight TTS stream. Idempotent."),
    entry<&body::list_tts_streams>("list_tts_streams", "List the ids of all in-flight TTS streams."),
    entry<&body::list_voice_sessions>("list_voice_sessions", "The ids of the live voice sessions, as {\"sessions\": [...]}."),
    entry<&body::list_voice_providers>(
        "list_voice_providers",
        "The speech-to-text and text-to-speech providers of this build as a JSON array of\n"
        "{id, kind, available, description}. available reflects build-time presence; runtime\n"
        "readiness surfaces through each provider's own error paths."),
    entry<&body::enroll_speaker>("enroll_speaker", "Enroll a speaker from a few seconds of speech.\n\nSee docs/guide/voice.md for the records, an example and the errors."),
    entry<&body::list_enrollments>("list_enrollments", "List the saved enrollments under ~/.kiv/voiceprints/."),
    entry<&body::remove_enrollment>("remove_enrollment", "Delete a saved enrollment by label."),
    entry<&body::run_workflow>(
        "run_workflow",
        "Run a workflow with the registered agent runner. initial_state_json, when given, is a JSON\n"
        "object seeded into the workflow state before the run starts; this is the hook for chaining,\n"
        "since a prior result's final_state can be handed to the next workflow. The reserved \"goal\"\n"
        "drift anchor cannot be injected this way.\n\nSee docs/guide/workflows.md for the records, an example and the errors."),
    entry<&body::workflow_chain>(
        "workflow_chain",
        "Run the workflows of a JSON array one after another. Each next workflow's initial state is\n"
        "the previous result's final_state merged over initial_state_json, the previous result\n"
        "winning. Every workflow is statically pre-validated before any runs. The chain stops at the\n"
        "first result whose status is not \"completed\"; a paused intermediate result carries its\n"
        "checkpoint inside the result; a runtime engine error in the middle of the chain keeps the\n"
        "results so far and reports error and failed_at_index instead of raising.\n\nSee docs/guide/workflows.md for the records, an example and the errors."),
    entry<&body::resume_workflow>(
        "resume_workflow",
        "Resume a paused run: paused_json is the paused checkpoint of a prior run_workflow or\n"
        "resume_workflow result, input_json a JSON object of the person's response fields. Returns\n"
        "the next workflow result.\n\nSee docs/guide/workflows.md for the records, an example and the errors."),
    entry<&body::list_paused_workflows>(
        "list_paused_workflows",
        "List the resumable checkpoints under runs_dir (created when missing) as a JSON array of\n"
        "{run_id, paused_stage_id, prompt, created_at}."),
    entry<&body::nlp_identify_language>(
        "nlp_identify_language", "Identify the dominant language of text; returns {language, backend} as JSON text."),
    entry<&body::nlp_tokenize>("nlp_tokenize", "Word-tokenize text; returns {tokens, backend} as JSON text."),
    entry<&body::nlp_extract_entities>(
        "nlp_extract_entities",
        "Extract named entities (personal_name, organization_name, place_name) from text; returns\n"
        "{entities, backend} as JSON text, each entity {byte_range, kind, text}."),
    entry<&body::verify_workflow>("verify_workflow", "Static analysis on a workflow definition.\n\nSee docs/guide/workflows.md for the records, an example and the errors."),
    entry<&body::build_automation_workflow>(
        "build_automation_workflow",
        "Build the external-item automation recipe (poll, de-duplicate, process each item with an\n"
        "agent, deliver) from an AutomationSpec into a runnable workflow, to be handed to\n"
        "run_workflow, typically on a schedule. It keeps no state."),
    entry<&body::register_agent>("register_agent", ""),
    entry<&body::agent_heartbeat>("agent_heartbeat", ""),
    entry<&body::unregister_agent>("unregister_agent", ""),
    entry<&body::list_agents>("list_agents", ""),
    entry<&body::reap_stale_agents>("reap_stale_agents", ""),
    entry<&body::start_a2a_server>(
        "start_a2a_server",
        "Start the daemon's agent-to-agent server with params_json; returns the result as JSON text.\n"
        "With \"share_session_runtime\": true, peers' tool calls go to the registered tool handler,\n"
        "which must exist."),
    entry<&body::stop_a2a_server>("stop_a2a_server", "Stop the daemon's agent-to-agent server."),
    entry<&body::a2a_server_status>("a2a_server_status", "The daemon's agent-to-agent server status as JSON text."),
    entry<&body::send_a2a_message>(
        "send_a2a_message",
        "Send a message to a remote agent-to-agent peer: params_json holds endpoint, message and\n"
        "optionally blocking, ingest_a2ui, route_auth, allow_untrusted_endpoint."),
    entry<&body::run_applescript>(
        "run_applescript",
        "Run an AppleScript (or, with language \"jxa\" / \"javascript\", JavaScript for Automation)\n"
        "through osascript: args_json {script, language?, args?, timeout_ms?}; returns\n"
        "{stdout, stderr, exit_code} as JSON text."),
    entry<&body::run_powershell>("run_powershell", "Refused on this platform: PowerShell runs only on Windows."),
    entry<&body::list_shortcuts>(
        "list_shortcuts",
        "List the user's Shortcuts as agent tools: args_json {folder?, with_identifiers?}; returns a\n"
        "JSON array of {name, identifier, tool_slug, tool_description, parameters_schema}."),
    entry<&body::run_shortcut>(
        "run_shortcut",
        "Run a Shortcut: args_json {name_or_id, input?, output_type?, timeout_ms?}; returns\n"
        "{stdout, stderr, exit_code} as JSON text."),
    entry<&body::local_notification>(
        "local_notification",
        "Post a user notification: args_json {title, body, subtitle?, sound?}; returns\n"
        "{delivered, platform, backend} as JSON text."),
    entry<&body::vision_ocr>(
        "vision_ocr",
        "Recognise the text lines of an image: args_json holds image_path and optionally languages,\n"
        "language_correction, fast_path and minimum_text_height. Returns {available, observations},\n"
        "each observation {text, confidence, x, y, w, h} with the box as fractions of the image,\n"
        "origin at the lower-left corner.\n\nSee docs/guide/browser.md for the records, an example and the errors."),
    entry<&body::a2ui_capabilities>("a2ui_capabilities", "The daemon's A2UI capabilities as JSON text."),
    entry<&body::a2ui_apply>("a2ui_apply", "Apply an A2UI envelope on the daemon; returns the result as JSON text."),
    entry<&body::a2ui_ingest>("a2ui_ingest", "Hand a raw A2UI payload to the daemon; returns the result as JSON text."),
    entry<&body::a2ui_surfaces>("a2ui_surfaces", "The daemon's A2UI surfaces as JSON text."),
    entry<&body::a2ui_get>("a2ui_get", "One A2UI surface by its id, as JSON text."),
    entry<&body::a2ui_reap>("a2ui_reap", "Have the daemon reap its A2UI surfaces; returns the result as JSON text."),
    entry<&body::a2ui_action>(
        "a2ui_action",
        "Forward a user action {surface_id, name, source_component_id, ...} to the agent that owns\n"
        "the surface; returns {event, route} as JSON text."),
    entry<&body::a2ui_validate_payload>(
        "a2ui_validate_payload",
        "Validate an A2UI payload without applying it, in this process: returns the text \"null\",\n"
        "raises when it is not JSON or is over the size limit."),
    entry<&body::agents_list>("agents_list", ""),
    entry<&body::agents_health>("agents_health", ""),
    entry<&body::agents_upsert>("agents_upsert", ""),
    entry<&body::agents_install>("agents_install",
                                 "Install a contributed-agent AgentManifest given in its JSON wire shape."),
    entry<&body::agents_remove>("agents_remove", ""),
    entry<&body::agents_start>("agents_start", ""),
    entry<&body::agents_stop>("agents_stop", ""),
    entry<&body::agents_restart>("agents_restart", ""),
    entry<&body::agents_wait>(
        "agents_wait",
        "Block until the managed agent reaches one of the states in targets_json (a JSON array of\n"
        "state names, by default [\"running\"]) or until timeout_secs (default 30) elapses, polling\n"
        "every poll_ms (default 200). Returns the matching ManagedAgent JSON; raises on time-out or\n"
        "an unknown id."),
    entry<&body::agents_tail_log>("agents_tail_log", ""),
    entry<&body::agents_list_external>("agents_list_external", ""),
    entry<&body::agents_detect_external>("agents_detect_external", ""),
    entry<&body::agents_health_external>("agents_health_external", ""),
    entry<&body::agents_invoke_external>("agents_invoke_external", ""),
    entry<&body::a2a_dispatch>("a2a_dispatch",
                               "Send any daemon method with the params of params_json; returns the result as JSON text."),
};

}  // namespace

std::span<PyMethodDef> module_function_table() {
  auto& table = method_table<kModuleFunctions, std::size(kModuleFunctions)>();
  return {table.methods.data(), table.methods.size() - 1};
}

}  // namespace kiv::ffi_python
