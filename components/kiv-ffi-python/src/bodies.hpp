#pragma once
// The bodies of the module's entries, grouped by family in body_*.cpp. A body's
// parameter list is its Python signature (binding.hpp).
#include <optional>
#include <string>
#include <string_view>

#include "kiv/ffi_python/binding.hpp"

namespace kiv::ffi_python::body {

// An optional text argument as the optional view a bridge takes.
inline std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

Output execute(Text<"proposal_json"> proposal_json, Texts<"tool_names"> tool_names, Object<"tool_fn"> tool_fn);
Output protocol_version();

// Plan verification (body_verify.cpp).
Output verify(Text<"proposal_json"> proposal_json, OptionalText<"initial_state_json"> initial_state_json,
              OptionalTexts<"tool_names"> tool_names, OptionalU64<"max_actions"> max_actions,
              OptionalText<"tool_schemas_json"> tool_schemas_json);
Output simulate(Text<"proposal_json"> proposal_json, OptionalText<"initial_state_json"> initial_state_json);
Output simulate_monte_carlo(Text<"proposal_json"> proposal_json, OptionalText<"initial_state_json"> initial_state_json,
                            OptionalText<"tool_success_rates_json"> tool_success_rates_json,
                            OptionalText<"goal_json"> goal_json, OptionalText<"config_json"> config_json);
Output optimize(Text<"proposal_json"> proposal_json);
Output equivalent(Text<"p1_json"> p1_json, Text<"p2_json"> p2_json);
Output check_plan(Text<"request_json"> request_json);
Output evaluate_goal(Text<"request_json"> request_json);
Output rank_proposals(Text<"candidates_json"> candidates_json, OptionalTexts<"tools"> tools,
                      OptionalF64<"cost_weight"> cost_weight);

// Permission tiers, the approval ledger and the skill deployment gate.
Output permission_classify(Text<"proposal_json"> proposal_json);
Output permission_evaluate(Text<"proposal_json"> proposal_json, Text<"granted_tier"> granted_tier,
                           OptionalPath<"ledger_path"> ledger_path);
Output permission_record_decision(Text<"action_json"> action_json, Bool<"approve"> approve, Text<"reviewer"> reviewer,
                                  Text<"reason"> reason, Path<"ledger_path"> ledger_path,
                                  OptionalText<"evidence"> evidence);
Output permission_record_for_fingerprint(Text<"fingerprint"> fingerprint, Text<"required_tier"> required_tier,
                                         Bool<"approve"> approve, Text<"reviewer"> reviewer, Text<"reason"> reason,
                                         Path<"ledger_path"> ledger_path, OptionalText<"evidence"> evidence);
Output gate_skill_deployment(Text<"provenance_json"> provenance_json, Text<"requested_tier"> requested_tier);

// Harness metrics and interventions of event-log tails.
Output harness_metrics(Text<"events_jsonl"> events_jsonl);
Output diagnose_harness_interventions(Text<"events_jsonl"> events_jsonl, U32<"min_occurrences"> min_occurrences);

// Governed harness evolution (body_harness.cpp).
Output evolution_diagnose(Text<"metrics_json"> metrics_json, OptionalText<"config_json"> config_json);
Output evolution_evaluate(Text<"mutation_json"> mutation_json, Text<"baseline_json"> baseline_json,
                          Text<"candidate_json"> candidate_json, OptionalText<"config_json"> config_json);
Output evolution_apply(Text<"config_json"> config_json, Text<"mutation_json"> mutation_json,
                       OptionalText<"decision_json"> decision_json, BoolOr<"human_approved", false> human_approved);

// Memory-evolution decisions (body_memory_decisions.cpp).
Output maintenance_decide(Text<"input_json"> input_json);
Output plan_context_eviction(Text<"episodes_json"> episodes_json, U64<"budget"> budget);
Output memory_system_diagnose(Text<"stats_json"> stats_json);
Output utility_rank(Text<"candidates_json"> candidates_json, F64<"exploration"> exploration,
                    F64<"utility_weight"> utility_weight);
Output cascade_decide(F64<"current_confidence"> current_confidence, Text<"policy_json"> policy_json);
Output plan_evolution(Text<"request_json"> request_json);

// Tool-use claims against tool receipts.
Output verify_tool_receipts(Text<"claims_json"> claims_json, Text<"receipts_json"> receipts_json,
                            BoolOr<"window_complete", true> window_complete);

// CRDT merges and export.
Output crdt_merge(Text<"replicas_json"> replicas_json);
Output crdt_export(Text<"snapshot_json"> snapshot_json, Text<"versions_json"> versions_json, Text<"replica"> replica);
Output crdt_merge_claims(Text<"registries_json"> registries_json);

// Verification gates and world models (body_verify_gates.cpp).
Output transaction_check(Text<"proposal_json"> proposal_json, OptionalText<"versions_json"> versions_json,
                         OptionalText<"state_json"> state_json);
Output transaction_check_with_predictions(Text<"proposal_json"> proposal_json,
                                          Text<"predictions_json"> predictions_json,
                                          OptionalText<"versions_json"> versions_json,
                                          OptionalText<"state_json"> state_json);
Output cwm_score(Text<"transitions_json"> transitions_json, Text<"predictions_json"> predictions_json);
Output cwm_transitions_from_events(Text<"events_jsonl"> events_jsonl,
                                   OptionalText<"initial_state_json"> initial_state_json,
                                   OptionalText<"actions_json"> actions_json);
Output simulate_with_predictions(Text<"proposal_json"> proposal_json, Text<"predictions_json"> predictions_json,
                                 F64<"min_accuracy"> min_accuracy,
                                 OptionalText<"initial_state_json"> initial_state_json);
Output check_information_flow(Text<"proposal_json"> proposal_json, Text<"labels_json"> labels_json,
                              OptionalText<"policy_json"> policy_json);
Output gate_information_flow(Text<"report_json"> report_json, OptionalText<"gate_policy_json"> gate_policy_json);
Output enforce_information_flow(Text<"decision_json"> decision_json, OptionalText<"approvals_json"> approvals_json);
Output analyze_concurrency(Text<"ops_json"> ops_json);
Output gate_concurrency(Text<"report_json"> report_json, OptionalText<"policy_json"> policy_json);
Output verify_workflow_graph(Text<"graph_json"> graph_json);
Output check_workflow_policies(Text<"graph_json"> graph_json, Text<"policies_json"> policies_json);
Output check_intent(Text<"request_json"> request_json);
Output check_intent_plan(Text<"request_json"> request_json);
Output gate_intent(Text<"report_json"> report_json, OptionalText<"gate_policy_json"> gate_policy_json);
Output enforce_intent(Text<"decision_json"> decision_json, OptionalText<"approvals_json"> approvals_json);

// Handler registration (body_handlers.cpp).
Output register_agent_runner(Object<"agent_fn"> agent_fn);

// Multi-agent patterns (body_multi.cpp).
Output run_swarm(Text<"mode"> mode, Text<"agents_json"> agents_json, Text<"task"> task,
                 OptionalObject<"agent_fn"> agent_fn, OptionalText<"synthesizer_json"> synthesizer_json,
                 OptionalText<"budget_json"> budget_json);
Output run_pipeline(Text<"stages_json"> stages_json, Text<"task"> task, OptionalObject<"agent_fn"> agent_fn,
                    OptionalText<"budget_json"> budget_json);
Output run_supervisor(Text<"workers_json"> workers_json, Text<"supervisor_json"> supervisor_json, Text<"task"> task,
                      U32<"max_rounds"> max_rounds, OptionalObject<"agent_fn"> agent_fn,
                      OptionalText<"budget_json"> budget_json);
Output run_map_reduce(Text<"mapper_json"> mapper_json, Text<"reducer_json"> reducer_json, Text<"task"> task,
                      Text<"items_json"> items_json, OptionalObject<"agent_fn"> agent_fn,
                      OptionalText<"budget_json"> budget_json);
Output run_vote(Text<"agents_json"> agents_json, Text<"task"> task, OptionalObject<"agent_fn"> agent_fn,
                OptionalText<"synthesizer_json"> synthesizer_json, OptionalText<"budget_json"> budget_json);
Output run_tournament(Text<"competitors_json"> competitors_json, Text<"judge_json"> judge_json, Text<"task"> task,
                      OptionalObject<"agent_fn"> agent_fn, OptionalText<"budget_json"> budget_json);
Output run_subtask(Text<"main_json"> main_json, Text<"task"> task, OptionalObject<"agent_fn"> agent_fn,
                   OptionalText<"budget_json"> budget_json);
Output register_voice_event_handler(Object<"handler"> handler);
Output register_tool_handler(Object<"handler"> handler);
Output unregister_tool_handler();
Output register_tool_cancel_handler(Object<"handler"> handler);
Output unregister_tool_cancel_handler();
Output register_chat_handler(Object<"handler"> handler);
Output unregister_chat_handler();

// Methods of KivRuntime (body_runtime.cpp).
Output execute_proposal(Self self, Text<"proposal_json"> proposal_json, Object<"tool_fn"> tool_fn,
                        OptionalText<"session_id"> session_id, OptionalText<"scope_json"> scope_json);
Output submit_proposal(Self self, Text<"proposal_json"> proposal_json, OptionalText<"session_id"> session_id,
                       OptionalText<"scope_json"> scope_json);
Output chat_event(Self self, Text<"session_id"> session_id, Text<"kind"> kind, OptionalText<"delta"> delta);

// State store (body_state.cpp).
Output state_set(Self self, Text<"key"> key, Text<"value_json"> value_json, OptionalText<"tenant"> tenant);
Output state_get(Self self, Text<"key"> key, OptionalText<"tenant"> tenant);
Output state_exists(Self self, Text<"key"> key, OptionalText<"tenant"> tenant);
Output state_snapshot(Self self, OptionalText<"tenant"> tenant);
Output state_keys(Self self, OptionalText<"tenant"> tenant);

// Memory (body_memory.cpp).
Output add_fact(Self self, Text<"subject"> subject, Text<"body"> body, Text<"kind"> kind,
                OptionalF64<"_confidence"> confidence);
Output query_facts(Self self, Text<"query"> query, OptionalU32<"k"> k);
Output build_context(Self self, Text<"query"> query, OptionalU32<"model_context_window"> window);
Output build_context_fast(Self self, Text<"query"> query, OptionalU32<"model_context_window"> window);
Output persist_memory(Self self, Path<"path"> path);
Output load_memory(Self self, Path<"path"> path);
Output set_utility_retrieval(Self self, F64<"utility_weight"> weight, OptionalF64<"utility_exploration"> exploration);

// Generation, embeddings, tokenizers, search and media (body_generate.cpp).
Output infer(Self self, Text<"prompt"> prompt, OptionalText<"model"> model, OptionalU64<"max_tokens"> max_tokens,
             OptionalText<"intent_json"> intent_json);
Output infer_tracked(Self self, Text<"prompt"> prompt, OptionalText<"model"> model,
                     OptionalU64<"max_tokens"> max_tokens, OptionalText<"context"> context,
                     OptionalText<"tools_json"> tools_json, OptionalText<"messages_json"> messages_json,
                     OptionalText<"tool_choice"> tool_choice, OptionalBool<"parallel_tool_calls"> parallel,
                     OptionalText<"intent_json"> intent_json, OptionalText<"images_json"> images_json);
Output infer_with_context(Self self, Text<"prompt"> prompt, OptionalText<"model"> model,
                          OptionalU64<"max_tokens"> max_tokens, OptionalText<"intent_json"> intent_json);
Output infer_with_context_tracked(Self self, Text<"prompt"> prompt, OptionalText<"model"> model,
                                  OptionalU64<"max_tokens"> max_tokens, OptionalText<"intent_json"> intent_json);
Output infer_tracked_with_request(Self self, Text<"request_json"> request_json);
Output generate_image(Self self, Text<"request_json"> request_json);
Output generate_video(Self self, Text<"request_json"> request_json);
Output route_model(Self self, Text<"prompt"> prompt, OptionalText<"intent_json"> intent_json);
Output embed(Self self, Texts<"texts"> texts, OptionalText<"model"> model);
Output rerank(Self self, Text<"query"> query, Texts<"documents"> documents, OptionalText<"model"> model,
              OptionalU64<"top_n"> top_n, OptionalText<"instruction"> instruction);
Output classify(Self self, Text<"text"> text, Texts<"labels"> labels, OptionalText<"model"> model);
Output tokenize(Self self, Text<"model"> model, Text<"text"> text);
Output detokenize(Self self, Text<"model"> model, U32s<"tokens"> tokens);
Output search(Self self, Text<"query"> query, OptionalU32<"max_results"> max_results);
Output web_fetch(Self self, Text<"url"> url);

// Models, upgrades and preferences (body_models.cpp).
Output pull_model(Self self, Text<"name"> name);
Output register_model(Self self, Text<"schema_json"> schema_json);
Output recommend(Self self, Text<"use_case"> use_case, Text<"tier"> tier, Bool<"cloud_ok"> cloud_ok);
Output setup_plan(Self self, Text<"use_case"> use_case, Text<"tier"> tier, Bool<"cloud_ok"> cloud_ok);
Output detect_upgrades(Self self);
Output check_upgrade_nudge(Self self, Bool<"inference_active"> inference_active);
Output dismiss_upgrade(Self self, Text<"dismiss_key"> dismiss_key);
Output update_prefs_get(Self self);
Output update_prefs_set(Self self, Text<"prefs_json"> prefs_json);

// Mail and Messages (body_integrations.cpp).
Output mail_accounts(Self);
Output mail_inbox(Self, OptionalTexts<"account_ids"> account_ids);
Output mail_send(Self, Text<"send_request_json"> send_request_json);
Output messages_services(Self);
Output messages_chats(Self, U64Or<"limit", 50> limit);
Output messages_send(Self, Text<"send_request_json"> send_request_json);

// Notes, Reminders and Photos (body_integrations.cpp).
Output notes_accounts(Self);
Output notes_find(Self, Text<"query"> query, U64Or<"limit", 50> limit);
Output reminders_lists(Self);
Output reminders_items(Self, U64Or<"limit", 50> limit);
Output photos_albums(Self);

// Safari's bookmarks, file locations and keychain status (body_integrations.cpp).
Output bookmarks_list(Self, U64Or<"limit", 100> limit);
Output files_locations(Self);
Output keychain_status(Self);

// Calendar, contacts and internet accounts (body_helpers.cpp).
Output calendar_list(Self);
Output calendar_events(Self, Text<"start_rfc3339"> start_rfc3339, Text<"end_rfc3339"> end_rfc3339,
                       OptionalTexts<"calendar_ids"> calendar_ids);
Output calendar_create_event(Self, Text<"input_json"> input_json);
Output calendar_update_event(Self, Text<"input_json"> input_json);
Output calendar_delete_event(Self, Text<"event_id"> event_id);
Output contacts_containers(Self);
Output contacts_find(Self, Text<"query"> query, U64Or<"limit", 50> limit, OptionalTexts<"container_ids"> container_ids);
Output accounts_list(Self);
Output accounts_open(Self, OptionalText<"account_id"> account_id);

// Health data (body_health.cpp).
Output health_status(Self);
Output health_sleep(Self, Text<"start_rfc3339"> start_rfc3339, Text<"end_rfc3339"> end_rfc3339);
Output health_workouts(Self, Text<"start_rfc3339"> start_rfc3339, Text<"end_rfc3339"> end_rfc3339);
Output health_activity(Self, Text<"start_ymd"> start_ymd, Text<"end_ymd"> end_ymd);

// Secrets in the keychain (body_secrets.cpp).
Output secret_put(Self, Text<"key"> key, Text<"value"> value, OptionalText<"service"> service);
Output secret_get(Self, Text<"key"> key, OptionalText<"service"> service);
Output secret_delete(Self, Text<"key"> key, OptionalText<"service"> service);
Output secret_status(Self, Text<"key"> key, OptionalText<"service"> service);
Output secret_available(Self);
Output secret_list(Self);

// Permission status (body_permissions.cpp).
Output permission_status(Self, Text<"domain"> domain, OptionalText<"target_bundle_id"> target_bundle_id);
Output permission_request(Self, Text<"domain"> domain, OptionalText<"target_bundle_id"> target_bundle_id);
Output permission_explain(Self, Text<"domain"> domain, OptionalText<"target_bundle_id"> target_bundle_id);
Output permission_domains(Self);

// Tools, policies, replanning, run records, foreman, events and the daemon-only entries (body_execution.cpp).
Output verify_proposal(Self self, Text<"proposal_json"> proposal_json);
Output register_tool(Self self, Text<"name"> name);
Output register_tool_schema(Self self, Text<"schema_json"> schema_json);
Output register_policy(Self self, Text<"name"> name, Text<"rule"> rule, OptionalText<"target"> target,
                       OptionalText<"key"> key, OptionalText<"pattern"> pattern, OptionalText<"value_json"> value_json,
                       OptionalText<"session_id"> session_id);
Output unregister_policy(Self self, Text<"name"> name);
Output open_session(Self);
Output close_session(Self, Text<"_session_id">);
Output set_replan_config(Self self, U32<"max_replans"> max_replans, OptionalU32<"delay_ms"> delay_ms,
                         OptionalBool<"replan_on_rejected"> replan_on_rejected);
Output tool_poll(Self self, Text<"handle"> handle);
Output tool_cancel(Self self, Text<"handle"> handle);
Output infer_stream(Self, Text<"_prompt">, Object<"_on_event">, OptionalText<"_model">, OptionalU64<"_max_tokens">,
                    OptionalText<"_context">, OptionalText<"_tools_json">, OptionalText<"_tool_choice">,
                    OptionalBool<"_parallel_tool_calls">, OptionalText<"_intent_json">);
Output dispatch_voice_turn(Self, Text<"_request_json">);
Output voice_turn_noop(Self);
Output remove_model(Self, Text<"_name">);
Output foreman_plan(Self self, Text<"goal"> goal, OptionalText<"repo"> repo, OptionalU32<"max_attempts"> max_attempts);
Output foreman_run(Self self, Text<"goal"> goal, OptionalText<"repo"> repo, OptionalText<"adapter"> adapter,
                   OptionalTexts<"verify_command"> verify_command, OptionalTexts<"union_verify_command"> union_verify,
                   OptionalU32<"max_attempts"> max_attempts);
Output event_query(Self self, Text<"query_json"> query_json);
Output metrics_alerts(Self self, OptionalText<"thresholds_json"> thresholds_json);
Output event_retention(Self self, OptionalText<"policy_json"> policy_json);

// Skills and evolution (body_skills.cpp).
Output ingest_skill(Self self, Text<"name"> name, Text<"code"> code, Text<"platform"> platform,
                    Text<"persona"> persona, Text<"url_pattern"> url_pattern, Texts<"task_keywords"> task_keywords,
                    Text<"description"> description, OptionalText<"supersedes"> supersedes);
Output find_skill(Self self, Text<"persona"> persona, Text<"url"> url, Text<"task"> task,
                  OptionalU32<"max_results"> max_results);
Output report_outcome(Self self, Text<"skill_name"> skill_name, Text<"outcome"> outcome);
Output list_skills(Self self, OptionalText<"domain"> domain);
Output skill_meta(Self self, Text<"key"> key);
Output repair_skill(Self self, Text<"skill_name"> skill_name);
Output export_skill(Self self, Text<"key"> key);
Output import_skill(Self self, Text<"markdown"> markdown);
Output distill_skills(Self self, Text<"events_json"> events_json);
Output evolve_skills(Self self, Text<"events_json"> events_json, Text<"domain"> domain);
Output ingest_distilled_skills(Self self, Text<"skills_json"> skills_json);
Output ingest_provisional_skills(Self self, Text<"skills_json"> skills_json, OptionalText<"tenant"> tenant);
Output domains_needing_evolution(Self self, OptionalF64<"threshold"> threshold);

// Coder, projects, documents, declarative agents, discovery, meetings and speech (body_services.cpp).
Output coder_start(Self self, Text<"repo"> repo, Text<"intent"> intent, KeywordOnly<OptionalText<"engine">> engine,
                   KeywordOnly<OptionalU32<"max_iterations">> max_iterations, KeywordOnly<OptionalText<"model">> model,
                   KeywordOnly<OptionalU32<"repair_invokes">> repair_invokes,
                   KeywordOnly<OptionalU32<"transient_retries">> transient_retries);
Output coder_confirm_contract(Self self, Text<"session_id"> session_id, OptionalText<"contract_json"> contract_json);
Output coder_get(Self self, Text<"session_id"> session_id);
Output coder_respond(Self self, Text<"session_id"> session_id, Text<"text"> text);
Output coder_approve_merge(Self self, Text<"session_id"> session_id, Bool<"approve"> approve);
Output coder_cancel(Self self, Text<"session_id"> session_id);
Output project_create(Self self, Text<"name"> name, OptionalText<"kind"> kind);
Output project_get(Self self, Text<"slug"> slug);
Output zembrix_m365_generate_document(Self self, Text<"content_brief"> content_brief,
                                      Path<"output_file_path"> output_file_path,
                                      OptionalText<"document_type"> document_type, OptionalText<"title"> title,
                                      OptionalText<"author"> author);
Output declagent_get(Self self, Text<"id"> id);
Output declagent_remove(Self self, Text<"id"> id);
Output declagent_set_enabled(Self self, Text<"id"> id, Bool<"enabled"> enabled);
Output declagent_invoke(Self self, Text<"id"> id, Text<"input"> input);
Output declagent_route(Self self, Text<"need"> need, Bool<"invoke"> invoke);
Output declagent_route_split(Self self, Text<"need"> need, Bool<"invoke"> invoke,
                             OptionalU32<"max_subtasks"> max_subtasks,
                             OptionalText<"decomposition_mode"> decomposition_mode, OptionalU32<"sad_hints"> sad_hints,
                             OptionalU32<"sad_iterations"> sad_iterations,
                             OptionalF64<"sad_convergence_jaccard"> sad_convergence_jaccard);
Output discovery_resolve(Self self, Text<"need"> need, OptionalU32<"limit"> limit);
Output discovery_report(Self self, Text<"identifier"> identifier, Text<"outcome"> outcome);
Output discovery_route_compose(Self self, Text<"need"> need, OptionalU32<"max_subtasks"> max_subtasks,
                               OptionalText<"decomposition_mode"> decomposition_mode,
                               OptionalU32<"sad_hints"> sad_hints, OptionalU32<"sad_iterations"> sad_iterations,
                               OptionalF64<"sad_convergence_jaccard"> sad_convergence_jaccard,
                               OptionalU32<"candidates_per_step"> candidates_per_step, BoolOr<"rerank", false> rerank);
Output stop_meeting(Self self, Text<"meeting_id"> meeting_id, BoolOr<"summarize", true> summarize);
Output list_meetings(Self self, OptionalPath<"root_override"> root_override);
Output get_meeting(Self self, Text<"meeting_id"> meeting_id, OptionalPath<"root_override"> root_override);
// The runtime object's browser session (body_browser.cpp).
Output browser_run(Self self, Text<"script_json"> script_json, OptionalU32<"width"> width, OptionalU32<"height"> height,
                   OptionalBool<"headed"> headed, OptionalTexts<"extra_args"> extra_args);
Output browser_close(Self self);
Output synthesize(Self self, Text<"text"> text, OptionalText<"model"> model, OptionalText<"voice"> voice,
                  OptionalText<"language"> language, OptionalF64<"speed"> speed, OptionalPath<"output_path"> output_path,
                  OptionalText<"format"> format, OptionalPath<"reference_audio_path"> reference_audio_path,
                  OptionalText<"reference_text"> reference_text, OptionalText<"voice_instruction"> voice_instruction);
Output transcribe(Self self, Path<"audio_path"> audio_path, OptionalText<"model"> model,
                  OptionalText<"language"> language, OptionalText<"prompt"> prompt,
                  OptionalBool<"timestamps"> timestamps);
Output prepare_speech_runtime(Self self);

// Speaker enrollment, speech and transcription streams, voice sessions and providers (body_voice.cpp).
Output transcribe_stream(Text<"session_id">, Text<"audio_source_json">, OptionalText<"options_json">);
Output transcribe_stream_stop(Text<"session_id"> session_id);
Output transcribe_stream_push(Text<"session_id"> session_id, Bytes<"pcm_frame"> pcm_frame);
Output tts_stream_start(Text<"stream_id">, Text<"text">, OptionalText<"options_json">);
Output tts_stream_cancel(Text<"stream_id"> stream_id);
Output list_tts_streams();
Output list_voice_sessions();
Output list_voice_providers();
Output enroll_speaker(Text<"label"> label, Text<"audio_json"> audio_json);
Output list_enrollments();
Output remove_enrollment(Text<"label"> label);
// The workflow functions (body_workflow.cpp).
Output run_workflow(Text<"workflow_json"> workflow_json, OptionalText<"initial_state_json"> initial_state_json);
Output workflow_chain(Text<"workflows_json"> workflows_json, OptionalText<"initial_state_json"> initial_state_json);
Output resume_workflow(Text<"paused_json"> paused_json, Text<"input_json"> input_json);
Output list_paused_workflows(Path<"runs_dir"> runs_dir);
Output verify_workflow(Text<"workflow_json"> workflow_json);
Output build_automation_workflow(Text<"spec_json"> spec_json);

// The local agent registry (body_registry.cpp).
Output register_agent(Text<"entry_json"> entry_json, OptionalPath<"registry_path"> registry_path);
Output agent_heartbeat(Text<"name"> name, OptionalPath<"registry_path"> registry_path);
Output unregister_agent(Text<"name"> name, OptionalPath<"registry_path"> registry_path);
Output list_agents(OptionalPath<"registry_path"> registry_path);
Output reap_stale_agents(U64<"max_age_secs"> max_age_secs, OptionalPath<"registry_path"> registry_path);

// The external coding-agent tools (body_external_agents.cpp).
Output agents_list_external(BoolOr<"include_health", false> include_health);
Output agents_detect_external(BoolOr<"include_health", false> include_health);
Output agents_health_external(OptionalText<"id"> id, BoolOr<"force", false> force);
Output agents_invoke_external(Text<"id"> id, Text<"task"> task, OptionalText<"options_json"> options_json);

// The agent supervisor functions (body_agents.cpp).
Output agents_list();
Output agents_health();
Output agents_upsert(Text<"spec_json"> spec_json);
Output agents_install(Text<"manifest_json"> manifest_json);
Output agents_remove(Text<"id"> id);
Output agents_start(Text<"id"> id);
Output agents_stop(Text<"id"> id, OptionalText<"signal"> signal);
Output agents_restart(Text<"id"> id);
Output agents_wait(Text<"id"> id, OptionalText<"targets_json"> targets_json, OptionalF64<"timeout_secs"> timeout_secs,
                   OptionalF64<"poll_ms"> poll_ms);
Output agents_tail_log(Text<"id"> id, OptionalU32<"n"> n, OptionalText<"stream"> stream,
                       OptionalU32<"offset"> offset);

// Agent-to-agent and agent-to-UI functions (body_a2a.cpp).
Output start_a2a_server(Object<"rt"> rt, Text<"params_json"> params_json);
Output stop_a2a_server(Object<"rt"> rt);
Output a2a_server_status(Object<"rt"> rt);
Output send_a2a_message(Object<"rt"> rt, Text<"params_json"> params_json);
Output a2ui_capabilities(Object<"rt"> rt);
Output a2ui_apply(Object<"rt"> rt, Text<"envelope_json"> envelope_json);
Output a2ui_ingest(Object<"rt"> rt, Text<"payload_json"> payload_json);
Output a2ui_surfaces(Object<"rt"> rt);
Output a2ui_get(Object<"rt"> rt, Text<"surface_id"> surface_id);
Output a2ui_reap(Object<"rt"> rt);
Output a2ui_action(Object<"rt"> rt, Text<"action_json"> action_json);
Output a2a_dispatch(Object<"rt"> rt, Text<"method"> method, Text<"params_json"> params_json);

// The task scheduler (body_scheduler.cpp).
Output run_task(Text<"task_json"> task_json, OptionalObject<"agent_fn"> agent_fn);
Output run_task_loop(Text<"task_json"> task_json, OptionalObject<"agent_fn"> agent_fn,
                     OptionalU32<"max_iterations"> max_iterations);
Output create_task(Text<"name"> name, Text<"prompt"> prompt, OptionalText<"trigger"> trigger,
                   OptionalText<"schedule"> schedule, OptionalText<"system_prompt"> system_prompt);
Output schedule_task(Text<"spec_json"> spec_json);
Output unschedule_task(Text<"id_or_label"> id_or_label);
Output list_scheduled_tasks();
Output analyze_schedule(Text<"graph_json"> graph_json);
Output ensure_dream_task();
Output render_os_schedule(Text<"task_json"> task_json, Text<"program"> program, Text<"args_json"> args_json);
Output install_os_schedule(Text<"task_json"> task_json, Text<"program"> program, Text<"args_json"> args_json);
Output uninstall_os_schedule(Text<"label_or_id"> label_or_id);
Output list_os_schedules();
Output reconcile_os_schedules();
// Text recognition in an image file (body_vision.cpp).
Output vision_ocr(Text<"args_json"> args_json);
// Automation, natural language and the agent-to-UI payload check (body_automation.cpp).
Output run_applescript(Text<"args_json"> args_json);
Output run_powershell(Text<"args_json"> args_json);
Output list_shortcuts(Text<"args_json"> args_json);
Output run_shortcut(Text<"args_json"> args_json);
Output local_notification(Text<"args_json"> args_json);
Output nlp_identify_language(Text<"text"> text);
Output nlp_tokenize(Text<"text"> text);
Output nlp_extract_entities(Text<"text"> text);
Output a2ui_validate_payload(Text<"value_json"> value_json);

}  // namespace kiv::ffi_python::body
