import glob
import importlib
import os
import subprocess
import sys

import pytest

import kiv_runtime


def test_protocol_version():
    assert kiv_runtime.protocol_version() == 2


def test_protocol_version_takes_no_arguments():
    assert kiv_runtime.protocol_version.__text_signature__ == "()"
    with pytest.raises(TypeError):
        kiv_runtime.protocol_version(1)


# The functions built so far, in table order.
MODULE_FUNCTIONS = [
    "KivRuntime",
    "execute",
    "verify",
    "simulate",
    "simulate_monte_carlo",
    "optimize",
    "equivalent",
    "protocol_version",
    "transaction_check",
    "transaction_check_with_predictions",
    "cwm_score",
    "gate_skill_deployment",
    "cwm_transitions_from_events",
    "simulate_with_predictions",
    "check_information_flow",
    "gate_information_flow",
    "enforce_information_flow",
    "analyze_concurrency",
    "gate_concurrency",
    "verify_workflow_graph",
    "check_workflow_policies",
    "check_plan",
    "evaluate_goal",
    "check_intent",
    "check_intent_plan",
    "gate_intent",
    "enforce_intent",
    "plan_context_eviction",
    "crdt_merge",
    "crdt_export",
    "crdt_merge_claims",
    "utility_rank",
    "cascade_decide",
    "memory_system_diagnose",
    "maintenance_decide",
    "plan_evolution",
    "harness_metrics",
    "verify_tool_receipts",
    "diagnose_harness_interventions",
    "evolution_diagnose",
    "evolution_evaluate",
    "evolution_apply",
    "permission_classify",
    "permission_evaluate",
    "permission_record_decision",
    "permission_record_for_fingerprint",
    "register_agent_runner",
    "run_swarm",
    "run_pipeline",
    "run_supervisor",
    "run_map_reduce",
    "run_vote",
    "run_tournament",
    "run_subtask",
    "create_task",
    "render_os_schedule",
    "analyze_schedule",
    "install_os_schedule",
    "uninstall_os_schedule",
    "list_os_schedules",
    "reconcile_os_schedules",
    "schedule_task",
    "list_scheduled_tasks",
    "unschedule_task",
    "run_task",
    "run_task_loop",
    "ensure_dream_task",
    "rank_proposals",
    "register_voice_event_handler",
    "register_tool_handler",
    "unregister_tool_handler",
    "register_tool_cancel_handler",
    "unregister_tool_cancel_handler",
    "register_chat_handler",
    "unregister_chat_handler",
    "transcribe_stream",
    "transcribe_stream_stop",
    "transcribe_stream_push",
    "tts_stream_start",
    "tts_stream_cancel",
    "list_tts_streams",
    "list_voice_sessions",
    "list_voice_providers",
    "enroll_speaker",
    "list_enrollments",
    "remove_enrollment",
    "run_workflow",
    "workflow_chain",
    "resume_workflow",
    "list_paused_workflows",
    "nlp_identify_language",
    "nlp_tokenize",
    "nlp_extract_entities",
    "verify_workflow",
    "build_automation_workflow",
    "register_agent",
    "agent_heartbeat",
    "unregister_agent",
    "list_agents",
    "reap_stale_agents",
    "start_a2a_server",
    "stop_a2a_server",
    "a2a_server_status",
    "send_a2a_message",
    "run_applescript",
    "run_powershell",
    "list_shortcuts",
    "run_shortcut",
    "local_notification",
    "vision_ocr",
    "a2ui_capabilities",
    "a2ui_apply",
    "a2ui_ingest",
    "a2ui_surfaces",
    "a2ui_get",
    "a2ui_reap",
    "a2ui_action",
    "a2ui_validate_payload",
    "agents_list",
    "agents_health",
    "agents_upsert",
    "agents_install",
    "agents_remove",
    "agents_start",
    "agents_stop",
    "agents_restart",
    "agents_wait",
    "agents_tail_log",
    "agents_list_external",
    "agents_detect_external",
    "agents_health_external",
    "agents_invoke_external",
    "a2a_dispatch",
]


def test_module_shape():
    assert kiv_runtime.__doc__ == ""
    assert kiv_runtime.__all__ == MODULE_FUNCTIONS
    assert len(kiv_runtime.__all__) == len(set(kiv_runtime.__all__))
    fn = kiv_runtime.protocol_version
    assert fn.__self__ is kiv_runtime
    assert fn.__module__ == "kiv_runtime"
    assert kiv_runtime.__file__.endswith("kiv_runtime.abi3.so")


# Every module function, in the order of the module's function table.
FUNCTION_TABLE_ORDER = [
    "execute", "verify", "simulate", "simulate_monte_carlo", "optimize", "equivalent",
    "protocol_version", "transaction_check", "transaction_check_with_predictions", "cwm_score",
    "gate_skill_deployment", "cwm_transitions_from_events", "simulate_with_predictions",
    "check_information_flow", "gate_information_flow", "enforce_information_flow",
    "analyze_concurrency", "gate_concurrency", "verify_workflow_graph",
    "check_workflow_policies", "check_plan", "evaluate_goal", "check_intent",
    "check_intent_plan", "gate_intent", "enforce_intent", "plan_context_eviction", "crdt_merge",
    "crdt_export", "crdt_merge_claims", "utility_rank", "cascade_decide",
    "memory_system_diagnose", "maintenance_decide", "plan_evolution", "harness_metrics",
    "verify_tool_receipts", "diagnose_harness_interventions", "evolution_diagnose",
    "evolution_evaluate", "evolution_apply", "permission_classify", "permission_evaluate",
    "permission_record_decision", "permission_record_for_fingerprint", "register_agent_runner",
    "run_swarm", "run_pipeline", "run_supervisor", "run_map_reduce", "run_vote",
    "run_tournament", "run_subtask", "create_task", "render_os_schedule", "analyze_schedule",
    "install_os_schedule", "uninstall_os_schedule", "list_os_schedules",
    "reconcile_os_schedules", "schedule_task", "list_scheduled_tasks", "unschedule_task",
    "run_task", "run_task_loop", "ensure_dream_task", "rank_proposals",
    "register_voice_event_handler", "register_tool_handler", "unregister_tool_handler",
    "register_tool_cancel_handler", "unregister_tool_cancel_handler", "register_chat_handler",
    "unregister_chat_handler", "transcribe_stream", "transcribe_stream_stop",
    "transcribe_stream_push", "tts_stream_start", "tts_stream_cancel", "list_tts_streams",
    "list_voice_sessions", "list_voice_providers", "enroll_speaker", "list_enrollments",
    "remove_enrollment", "run_workflow", "workflow_chain", "resume_workflow",
    "list_paused_workflows", "nlp_identify_language", "nlp_tokenize", "nlp_extract_entities",
    "verify_workflow", "build_automation_workflow", "register_agent", "agent_heartbeat",
    "unregister_agent", "list_agents", "reap_stale_agents", "start_a2a_server",
    "stop_a2a_server", "a2a_server_status", "send_a2a_message", "run_applescript",
    "run_powershell", "list_shortcuts", "run_shortcut", "local_notification", "vision_ocr",
    "a2ui_capabilities", "a2ui_apply", "a2ui_ingest", "a2ui_surfaces", "a2ui_get", "a2ui_reap",
    "a2ui_action", "a2ui_validate_payload", "agents_list", "agents_health", "agents_upsert",
    "agents_install", "agents_remove", "agents_start", "agents_stop", "agents_restart",
    "agents_wait", "agents_tail_log", "agents_list_external", "agents_detect_external",
    "agents_health_external", "agents_invoke_external", "a2a_dispatch",
]


def test_all_lists_the_functions_in_table_order():
    names = [n for n in kiv_runtime.__all__ if n != "KivRuntime"]
    assert set(names) <= set(FUNCTION_TABLE_ORDER), set(names) - set(FUNCTION_TABLE_ORDER)
    assert names == sorted(names, key=FUNCTION_TABLE_ORDER.index)


@pytest.mark.parametrize("name,signature", [
    ("permission_evaluate", "(proposal_json, granted_tier, ledger_path=None)"),
    ("permission_record_decision", "(action_json, approve, reviewer, reason, ledger_path, evidence=None)"),
    ("permission_record_for_fingerprint",
     "(fingerprint, required_tier, approve, reviewer, reason, ledger_path, evidence=None)"),
    ("diagnose_harness_interventions", "(events_jsonl, min_occurrences)"),
    ("verify_tool_receipts", "(claims_json, receipts_json, window_complete=True)"),
    ("crdt_export", "(snapshot_json, versions_json, replica)"),
    ("evolution_apply", "(config_json, mutation_json, decision_json=None, human_approved=False)"),
    ("evolution_evaluate", "(mutation_json, baseline_json, candidate_json, config_json=None)"),
    ("plan_context_eviction", "(episodes_json, budget)"),
    ("utility_rank", "(candidates_json, exploration, utility_weight)"),
])
def test_signatures(name, signature):
    assert getattr(kiv_runtime, name).__text_signature__ == signature


def test_reimport_returns_same_module():
    fn = kiv_runtime.protocol_version
    del sys.modules["kiv_runtime"]
    again = importlib.import_module("kiv_runtime")
    assert again is kiv_runtime
    assert again.protocol_version is fn


def _other_interpreters():
    found = []
    for pattern in ("/root/.pyenv/versions/3.1[1-9]*/bin/python3", "/usr/local/bin/python3.1[1-9]"):
        found += glob.glob(pattern)
    return sorted(set(os.path.realpath(p) for p in found) - {os.path.realpath(sys.executable)})


@pytest.mark.parametrize("python", _other_interpreters() or [pytest.param(None, marks=pytest.mark.skip("no other CPython 3.11+ here"))])
def test_loads_in_other_cpython(python):
    module_dir = os.path.dirname(kiv_runtime.__file__)
    out = subprocess.run(
        [python, "-c", "import kiv_runtime; print(kiv_runtime.protocol_version())"],
        env={**os.environ, "PYTHONPATH": module_dir}, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "2"


def test_import_in_a_sub_interpreter_is_refused():
    si = pytest.importorskip("_xxsubinterpreters")
    interp = si.create()
    try:
        with pytest.raises(si.RunFailedError, match="ImportError.*sub-interpreters"):
            si.run_string(interp, "import kiv_runtime")
    finally:
        si.destroy(interp)
    assert kiv_runtime.protocol_version() == 2
