"""Every daemon-backed KivRuntime method against the fake daemon: the exact request it sends,
the conversion of a scripted result, the shape error for a result of the wrong kind, and the
arguments refused before anything is sent."""

import json
import threading
import time

import pytest

import kiv_runtime

NAN = float("nan")
REQUEST = '{"a": [1, {"b": null}]}'
REQUEST_VALUE = {"a": [1, {"b": None}]}
SCRIPTED = {"z": 1, "a": [True, None]}
SCRIPTED_TEXT = '{"a":[true,null],"z":1}'


def row(name, args, method, params, result=SCRIPTED, expected=SCRIPTED_TEXT, kwargs=None, wrong=None, error=None):
    return pytest.param(name, args, kwargs or {}, method, params, result, expected, wrong, error,
                        id=f"{name}-{method}")


def request_rows(pairs):
    return [row(name, (REQUEST,), method, REQUEST_VALUE) for name, method in pairs]


CASES = [
    # state (failures raise; see test_state_reads_raise_on_failure)
    row("state_set", ("k", " [1, 2] "), "state.set", {"key": "k", "value": [1, 2]}, expected=None,
        kwargs={"tenant": ""}),
    row("state_get", ("k",), "state.get", {"key": "k", "tenant_id": "t"}, kwargs={"tenant": "t"}),
    row("state_get", ("k",), "state.get", {"key": "k"}, result=None, expected="null"),
    row("state_exists", ("k",), "state.exists", {"key": "k"}, result=True, expected=True),
    row("state_exists", ("k", "t"), "state.exists", {"key": "k", "tenant_id": "t"}, result="true", expected=False),
    row("state_snapshot", (), "state.snapshot", {}),
    row("state_keys", ("t",), "state.keys", {"tenant_id": "t"}, result=["b", "a", "b"], expected=["b", "a", "b"],
        wrong={"a": 1}, error=r"^parse state\.keys: "),
    # memory
    row("add_fact", ("s", "b", "fact"), "memory.add_fact",
        {"subject": "s", "body": "b", "kind": "fact", "confidence": None}, kwargs={"_confidence": NAN},
        result=4294967301, expected=4294967301, wrong="x", error=r'^memory\.add_fact returned non-u64: "x"$'),
    row("add_fact", ("s", "b", "fact", 0.5), "memory.add_fact",
        {"subject": "s", "body": "b", "kind": "fact", "confidence": 0.5}, result=7, expected=7),
    row("query_facts", ("q",), "memory.query", {"query": "q", "k": 3}, kwargs={"k": 3}),
    row("query_facts", ("q",), "memory.query", {"query": "q"}),
    row("fact_count", (), "memory.fact_count", None, result=5, expected=5,
        wrong=4294967301, error=r"^memory\.fact_count returned non-u64: 4294967301$"),
    row("build_context", ("q",), "memory.build_context", {"query": "q"}, kwargs={"model_context_window": 4096},
        result="ctx", expected="ctx"),
    row("build_context", ("q",), "memory.build_context", {"query": "q"}, result={"a": 1}, expected=""),
    row("build_context_fast", ("q", 10), "memory.build_context_fast", {"query": "q", "model_context_window": 10},
        result="ctx", expected="ctx"),
    *[row(f"memory_{m}", (REQUEST,), f"memory.{m}", REQUEST_VALUE)
      for m in ["update_status", "maintain", "save_knowledge", "save_procedural", "delete", "intervene", "evaluate"]],
    row("memory_delete", (" null ",), "memory.delete", None),
    row("persist_memory", ("/tmp/m",), "memory.persist", {"path": "/tmp/m"}, result=3, expected=3,
        wrong=-1, error=r"^memory\.persist returned non-numeric: -1$"),
    row("load_memory", ("/tmp/m",), "memory.load", {"path": "/tmp/m"}, result=4294967295, expected=4294967295,
        wrong=2.5, error=r"^memory\.load returned non-numeric: 2\.5$"),
    row("consolidate", (), "memory.consolidate", None),
    row("utility_retrieval", (), "memory.utility_get", None),
    row("set_utility_retrieval", (0.5,), "memory.utility_set", {"utility_weight": 0.5}),
    row("set_utility_retrieval", (1, 0.25), "memory.utility_set", {"utility_weight": 1.0, "utility_exploration": 0.25}),
    # sync, leases, requests passed through
    *request_rows([(f"sync_{m}", f"sync.{m}") for m in
                   ["status", "append", "record_turn", "record_intent", "pump", "checkpoint", "rebase",
                    "transcript", "resume", "fence_check"]]),
    *request_rows([(f"lease_{m}", f"lease.{m}") for m in ["acquire", "renew", "release", "status"]]),
    row("lease_status", ("null",), "lease.status", None, result=None, expected="null"),
    *request_rows([("cascade_run", "cascade.run")]),
    # record arguments are sent as the caller wrote them (members the record does not know included)
    row("generate_image", ('{"prompt": "cat", "width": 64, "extra": [1]}',), "image.generate",
        {"prompt": "cat", "width": 64, "extra": [1]}),
    row("generate_video", ('{"prompt": "sea", "fps": 24}',), "video.generate", {"prompt": "sea", "fps": 24}),
    row("infer_tracked_with_request", ('{"prompt": "p", "context_query": "p"}',), "infer",
        {"prompt": "p", "context_query": "p"}),
    # generation
    row("infer", ("hi",), "infer", {"intent": None, "model": None, "params": {"max_tokens": 4096}, "prompt": "hi"},
        result={"text": "out", "usage": {}}, expected="out"),
    row("infer", ("hi", "m", 0, '{"task": "code"}'), "infer",
        {"intent": {"task": "code"}, "model": "m", "params": {"max_tokens": 0}, "prompt": "hi"},
        result={"text": 5}, expected=""),
    row("infer_tracked", ("p",), "infer",
        {"context": None, "images": None, "intent": None, "messages": None, "model": None,
         "params": {"max_tokens": 4096, "parallel_tool_calls": None, "tool_choice": None}, "prompt": "p",
         "tools": None}),
    row("infer_tracked", ("p",), "infer",
        {"context": "c", "images": [{"type": "image_url", "url": "u"}], "intent": ["x"],
         "messages": [{"role": "user", "content": "hi"}],
         "model": "m", "params": {"max_tokens": 9, "parallel_tool_calls": False, "tool_choice": "auto"},
         "prompt": "p", "tools": []},
        kwargs={"model": "m", "max_tokens": 9, "context": "c", "tools_json": "[]",
                "messages_json": '[{"role": "user", "content": "hi"}]', "tool_choice": "auto",
                "parallel_tool_calls": False, "intent_json": '["x"]', "images_json": '[{"type": "image_url", "url": "u"}]'}),
    row("infer_with_context", ("p",), "infer",
        {"context_query": "p", "intent": None, "model": None, "params": {"max_tokens": 4096}, "prompt": "p"},
        kwargs={"intent_json": " \u3000\n"}, result={"text": "t"}, expected="t"),
    row("infer_with_context_tracked", ("p", "m"), "infer",
        {"context_query": "p", "intent": None, "model": "m", "params": {"max_tokens": 4096}, "prompt": "p"}),
    row("route_model", ("p",), "models.route", {"prompt": "p"}, kwargs={"intent_json": ""}),
    row("route_model", ("p", '{"x": 1}'), "models.route", {"prompt": "p", "intent": {"x": 1}}),
    # embeddings, tokenizers, search
    row("tokenize", ("m", "hi"), "tokenize", {"model": "m", "text": "hi"}, result={"tokens": [1, 2]},
        expected="[1,2]"),
    row("tokenize", ("m", "hi"), "tokenize", {"model": "m", "text": "hi"}, result={"x": 1}, expected="null"),
    row("detokenize", ("m", [1, 4294967295]), "detokenize", {"model": "m", "tokens": [1, 4294967295]},
        result={"text": "hi"}, expected="hi"),
    row("detokenize", ("m", ()), "detokenize", {"model": "m", "tokens": []}, result={"text": 1}, expected=""),
    row("embed", (["a", "a"],), "embed", {"texts": ["a", "a"]}),
    row("embed", ((), "m"), "embed", {"texts": [], "model": "m"}),
    row("rerank", ("q", ["d"]), "rerank",
        {"documents": ["d"], "instruction": None, "model": None, "query": "q", "top_n": None}),
    row("rerank", ("q", [], "m", 2, "i"), "rerank",
        {"documents": [], "instruction": "i", "model": "m", "query": "q", "top_n": 2}),
    row("classify", ("t", ["x", "y"]), "classify", {"labels": ["x", "y"], "text": "t"}),
    row("classify", ("t", [], "m"), "classify", {"labels": [], "model": "m", "text": "t"}),
    row("search", ("q",), "search", {"max_results": None, "query": "q"}),
    row("search", ("q", 0), "search", {"max_results": 0, "query": "q"}),
    row("web_fetch", ("https://example.com",), "web_fetch", {"url": "https://example.com"}),
    # models, upgrades, preferences
    row("list_models", (), "models.list", None),
    row("pull_model", ("m",), "models.pull", {"name": "m"}, result={"path": "/models/m"}, expected="/models/m"),
    row("pull_model", ("m",), "models.pull", {"name": "m"}, result={"path": 1}, expected='{"path":1}'),
    row("list_models_unified", (), "models.list_unified", None),
    row("register_model", ("[1]",), "models.register", {"schema": [1]}),
    row("recommend", ("chat", "small", True), "models.recommend", {"cloud_ok": True, "tier": "small", "use_case": "chat"}),
    row("setup_plan", ("chat", "", False), "models.setup_plan", {"cloud_ok": False, "tier": "", "use_case": "chat"}),
    row("detect_upgrades", (), "models.detect_upgrades", {}),
    row("check_upgrade_nudge", (False,), "models.check_upgrade_nudge", {"inference_active": False}),
    row("dismiss_upgrade", ("k",), "models.dismiss_upgrade", {"dismiss_key": "k"}),
    row("update_prefs_get", (), "models.update_prefs_get", {}),
    row("update_prefs_set", ("3",), "models.update_prefs_set", 3),
    row("model_stats", (), "models.stats", None),
    row("outcome_scoreboard", (), "outcomes.scoreboard", None),
    # tools, policies, replanning, run records, foreman
    row("register_agent_basics", (), "agents.register_basics", None, expected=None),
    row("runs_start", (REQUEST,), "runs.start", REQUEST_VALUE),
    row("runs_complete", (REQUEST,), "runs.complete", REQUEST_VALUE),
    row("foreman_plan", ("g",), "foreman.plan", {"goal": "g"}),
    row("foreman_plan", ("g", "r", 0), "foreman.plan", {"goal": "g", "repo": "r", "max_attempts": 0}),
    row("foreman_run", ("g",), "foreman.run", {"goal": "g", "verify_command": ["a", "b"], "union_verify_command": []},
        kwargs={"verify_command": ["a", "b"], "union_verify_command": []}),
    row("register_tool", ("t",), "tools.register", [{"name": "t"}], expected=None),
    row("register_tool_schema", ('{"name": "t", "extra": 1, "description": "d"}',), "tools.register",
        [{"cache_ttl_secs": None, "description": "d", "idempotent": False, "name": "t", "parameters": {},
          "rate_limit": None, "returns": None}], expected=None),
    row("register_policy", ("n", "deny"), "policy.register", {"name": "n", "rule": "deny", "target": "t", "value": {"x": 1}},
        kwargs={"target": "t", "value_json": '{"x": 1}'}, expected=None),
    row("register_policy", ("n", "allow"), "policy.register", {"name": "n", "rule": "allow"}, expected=None),
    row("unregister_policy", ("n",), "policy.unregister", {"name": "n"}, result={"removed": 2}, expected=2,
        wrong={"removed": 4294967296},
        error=r'^policy\.unregister returned unexpected shape: \{"removed":4294967296\}$'),
    row("unregister_policy", ("n",), "policy.unregister", {"name": "n"}, result={"removed": "2"}, expected=0),
    row("list_policies", (), "policy.list", {}, result={"policies": [{"b": 1, "a": 2}]}, expected='[{"a":2,"b":1}]'),
    row("list_policies", (), "policy.list", {}, result={}, expected="[]"),
    row("set_replan_config", (2,), "replan.set_config",
        {"max_replans": 2, "delay_ms": 0, "verify_before_execute": True, "replan_on_rejected": False}, expected=None),
    row("set_replan_config", (2, 50, True), "replan.set_config",
        {"max_replans": 2, "delay_ms": 50, "verify_before_execute": True, "replan_on_rejected": True}, expected=None),
    row("tool_poll", ("h",), "tools.poll", {"handle": "h"}, result=None, expected=None),
    row("tool_poll", ("h",), "tools.poll", {"handle": "h"}),
    row("tool_cancel", ("h",), "tools.cancel", {"handle": "h"}, result={"cancelled": True}, expected=True,
        wrong={"cancelled": 1}, error=r'^tools\.cancel returned unexpected shape: \{"cancelled":1\}$'),
    row("verify_proposal", ('{"id": "p"}',), "verify", {"proposal": {"id": "p"}}),
    # events and metrics
    row("event_count", (), "events.count", None, result=3, expected=3,
        wrong=-1, error=r"^events\.count returned non-u64: -1$"),
    row("event_query", ("[1]",), "events.query", [1]),
    row("enable_event_log_hash_chaining", (), "events.chain.enable", None, result=False, expected=None),
    row("verify_event_log_chain", (), "events.chain.verify", None),
    row("metrics_summary", (), "metrics.summary", None),
    row("metrics_alerts", (), "metrics.alerts", None),
    row("metrics_alerts", ('{"x": 1}',), "metrics.alerts", {"x": 1}),
    row("event_cost_by_agent", (), "events.cost_by_agent", None),
    row("event_retention", (), "events.retention", None),
    row("event_retention", ("null",), "events.retention", {"policy": None}),
    # skills and evolution
    row("ingest_skill", ("n", "c", "web", "p", "u", ["k1", "k2"], "d"), "skill.ingest",
        {"code": "c", "description": "d", "name": "n", "persona": "p", "platform": "web",
         "task_keywords": ["k1", "k2"], "url_pattern": "u"}, result=7, expected=7,
        wrong=4294967296, error=r"^ingest_skill returned non-numeric: 4294967296$"),
    row("ingest_skill", ("n", "c", "web", "p", "u", (), "d", "old"), "skill.ingest",
        {"code": "c", "description": "d", "name": "n", "persona": "p", "platform": "web", "supersedes_skill": "old",
         "task_keywords": [], "url_pattern": "u"}, result=0, expected=0,
        wrong=1.5, error=r"^ingest_skill returned non-numeric: 1\.5$"),
    row("ingest_skill", ("n", "c", "web", "p", "u", (), "d"), "skill.ingest",
        {"code": "c", "description": "d", "name": "n", "persona": "p", "platform": "web", "task_keywords": [],
         "url_pattern": "u"}, result=1, expected=1,
        wrong="x" * 5000, error=r'^ingest_skill returned non-numeric: "x{199} \(first 200 of 5002 bytes\)$'),
    row("find_skill", ("p", "u", "t"), "skill.find", {"persona": "p", "url": "u", "task": "t"}),
    row("find_skill", ("p", "u", "t", 2), "skill.find", {"persona": "p", "url": "u", "task": "t", "max_results": 2}),
    row("report_outcome", ("s", "success"), "skill.report", {"outcome": "success", "skill_name": "s"}),
    *request_rows([("plan_evolution_live", "evolution.plan"), ("run_evolution_cycle_live", "evolution.run"),
                   ("gate_skill_deployment_live", "skill.gate_deployment"),
                   ("enforce_skill_deployment_live", "skill.enforce_deployment"),
                   ("ingest_skill_governed", "skill.ingest_governed"), ("build_workflow", "builder.build")]),
    row("distill_skills", ("[1]",), "skills.distill", {"events": [1]}),
    row("ingest_distilled_skills", ("[]",), "skills.ingest_distilled", {"skills": []}, result={"ingested": 2},
        expected=2, wrong={"ingested": -1}, error=r'^ingest_distilled returned unexpected shape: \{"ingested":-1\}$'),
    row("list_skills", (), "skills.list", None),
    row("list_skills", ("",), "skills.list", {"domain": ""}),
    row("domains_needing_evolution", (), "skills.domains_needing_evolution", {}, result=["a"], expected=["a"]),
    row("domains_needing_evolution", (0.5,), "skills.domains_needing_evolution", {"threshold": 0.5},
        result={"a": 1}, expected=[]),
    row("repair_skill", ("s",), "skill.repair", {"skill_name": "s"}, result={"code": "x"}, expected="x"),
    row("repair_skill", ("s",), "skill.repair", {"skill_name": "s"}, result=None, expected=None),
    row("evolve_skills", ("{}", "d"), "skills.evolve", {"domain": "d", "events": {}}),
    row("ingest_provisional_skills", ("[]", ""), "skills.ingest_provisional", {"skills": [], "tenant": ""},
        result={"ingested": 1}, expected=1, wrong={"ingested": 4294967296},
        error=r'^ingest_provisional returned unexpected shape: \{"ingested":4294967296\}$'),
    row("gate_skill_candidates", (), "skills.gate", {}),
    row("skill_meta", ("k",), "skill.meta", {"key": "k"}),
    row("export_skill", ("k",), "skill.export", {"key": "k"}, result="# md", expected="# md",
        wrong=5, error=r"^skill\.export returned unexpected shape: 5$"),
    row("export_skill", ("k",), "skill.export", {"key": "k"}, result=None, expected=None),
    row("import_skill", ("# md",), "skill.import", {"markdown": "# md"}, result={"imported": True}, expected=True),
    row("import_skill", ("# md",), "skill.import", {"markdown": "# md"}, result={"imported": 1}, expected=False),
    # speech
    row("prepare_parakeet", (), "voice.prepare_parakeet", None),
    row("prepare_diarizer", (), "voice.prepare_diarizer", None),
    row("prepare_speech_runtime", (), "speech.prepare", None, result="/speech", expected="/speech"),
    row("prepare_speech_runtime", (), "speech.prepare", None, result={"root": "/speech"}, expected=""),
    row("transcribe", ("a.wav",), "transcribe",
        {"audio_path": "a.wav", "language": None, "model": None, "prompt": None, "timestamps": False}),
    row("transcribe", ("a.wav", "m", "en", "p", True), "transcribe",
        {"audio_path": "a.wav", "language": "en", "model": "m", "prompt": "p", "timestamps": True}),
    row("synthesize", ("hi",), "synthesize",
        {"format": "wav", "language": None, "model": None, "output_path": None, "reference_audio_path": None,
         "reference_text": None, "speed": 1.100000023841858, "text": "hi", "voice": None, "voice_instruction": None},
        kwargs={"speed": 1.1}),
    row("synthesize", ("hi", "m", "v", "en", NAN, "/o", "mp3", "/r", "rt", "vi"), "synthesize",
        {"format": "mp3", "language": "en", "model": "m", "output_path": "/o", "reference_audio_path": "/r",
         "reference_text": "rt", "speed": None, "text": "hi", "voice": "v", "voice_instruction": "vi"}),
    # messaging channels
    row("messaging_config_get", (), "messaging.config.get", {}),
    row("messaging_config_set", ('{"a": 1}',), "messaging.config.set", {"a": 1}),
    row("messaging_pairing_start", ("[1]",), "messaging.pairing.start", [1]),
    row("messaging_pairing_status", (REQUEST,), "messaging.pairing.status", REQUEST_VALUE),
    row("messaging_status", (" \t\u2003",), "messaging.status", {}),
    row("messaging_test_send", (None,), "messaging.test_send", {}),
    # coder sessions, projects, documents
    row("coder_start", ("r", "i"), "coder.start", {"repo": "r", "intent": "i", "engine": "codex", "max_iterations": 0},
        kwargs={"engine": "  codex ", "model": " ", "max_iterations": 0}),
    row("coder_start", ("r", ""), "coder.start",
        {"repo": "r", "intent": "", "model": "m", "repair_invokes": 1, "transient_retries": 2},
        kwargs={"model": "m", "repair_invokes": 1, "transient_retries": 2}),
    row("coder_confirm_contract", ("s",), "coder.confirm_contract", {"session_id": "s"}),
    row("coder_confirm_contract", ("s", "null"), "coder.confirm_contract", {"session_id": "s", "contract": None}),
    row("coder_list", (), "coder.list", {}),
    row("coder_get", ("s",), "coder.get", {"session_id": "s"}),
    row("coder_respond", ("s", "t"), "coder.respond", {"session_id": "s", "text": "t"}),
    row("coder_approve_merge", ("s", False), "coder.approve_merge", {"session_id": "s", "approve": False}),
    row("coder_cancel", ("s",), "coder.cancel", {"session_id": "s"}),
    row("project_create", ("n", ""), "coder.projects.create", {"kind": "", "name": "n"}),
    row("project_list", (), "coder.projects.list", {}),
    row("project_get", ("sl",), "coder.projects.get", {"slug": "sl"}),
    row("zembrix_capabilities", (), "zembrix.capabilities", {}),
    row("zembrix_m365_generate_document", ("b", "/o"), "zembrix.m365.generate_document",
        {"content_brief": "b", "output_file_path": "/o", "title": "T"}, kwargs={"title": "T"}),
    # declarative agents and discovery
    row("declagent_list", (), "declagents.list", {}),
    row("declagent_get", ("a",), "declagents.get", {"id": "a"}),
    row("declagent_remove", ("a",), "declagents.remove", {"id": "a"}),
    row("declagent_set_enabled", ("a", True), "declagents.set_enabled", {"enabled": True, "id": "a"}),
    row("declagent_invoke", ("a", '{"x": 1}'), "declagents.invoke", {"id": "a", "input": '{"x": 1}'}),
    row("declagent_route", ("n", False), "declagents.route", {"invoke": False, "need": "n"}),
    row("declagent_route_split", ("n", True, 3, "auto", 1, 2, NAN), "declagents.route_split",
        {"need": "n", "invoke": True, "max_subtasks": 3, "decomposition_mode": "auto", "sad_hints": 1,
         "sad_iterations": 2, "sad_convergence_jaccard": None}),
    row("declagent_route_split", ("n", False), "declagents.route_split", {"need": "n", "invoke": False}),
    row("declagent_routing_stats", (), "declagents.routing_stats", {}),
    row("discovery_resolve", ("n",), "discovery.resolve", {"need": "n"}),
    row("discovery_resolve", ("n", 5), "discovery.resolve", {"need": "n", "limit": 5}),
    row("discovery_report", ("i", "success"), "discovery.report", {"identifier": "i", "outcome": "success"}),
    row("discovery_route_compose", ("n",), "discovery.route_compose", {"need": "n", "rerank": False}),
    row("discovery_route_compose", ("n",), "discovery.route_compose",
        {"need": "n", "rerank": True, "candidates_per_step": 4, "sad_convergence_jaccard": 0.5},
        kwargs={"candidates_per_step": 4, "rerank": True, "sad_convergence_jaccard": 0.5}),
    # meetings
    row("start_meeting", ("{}",), "meeting.start", {}),
    row("stop_meeting", ("m",), "meeting.stop", {"meeting_id": "m", "summarize": True}),
    row("stop_meeting", ("m", False), "meeting.stop", {"meeting_id": "m", "summarize": False}),
    row("list_meetings", (), "meeting.list", {}),
    row("list_meetings", ("/r",), "meeting.list", {"root": "/r"}),
    row("get_meeting", ("m",), "meeting.get", {"meeting_id": "m"}),
    row("get_meeting", ("m", "/r"), "meeting.get", {"meeting_id": "m", "root": "/r"}),
    # module functions on a runtime's client
    row("fn:start_a2a_server", (REQUEST,), "a2a.start", REQUEST_VALUE),
    row("fn:start_a2a_server", ('{"share_session_runtime": "true"}',), "a2a.start", {"share_session_runtime": "true"}),
    row("fn:stop_a2a_server", (), "a2a.stop", None),
    row("fn:a2a_server_status", (), "a2a.status", None),
    row("fn:send_a2a_message", (REQUEST,), "a2a.send", REQUEST_VALUE),
    row("fn:a2ui_capabilities", (), "a2ui.capabilities", None),
    row("fn:a2ui_apply", ("42",), "a2ui.apply", 42),
    row("fn:a2ui_ingest", (REQUEST,), "a2ui.ingest", REQUEST_VALUE),
    row("fn:a2ui_surfaces", (), "a2ui.surfaces", None),
    row("fn:a2ui_get", ("",), "a2ui.get", {"surface_id": ""}),
    row("fn:a2ui_reap", (), "a2ui.reap", None),
    row("fn:a2ui_action", (REQUEST,), "a2ui.action", REQUEST_VALUE),
    row("fn:a2a_dispatch", ("custom.method", REQUEST), "custom.method", REQUEST_VALUE),
    row("fn:a2a_dispatch", ("a2a.status", "null"), "a2a.status", None),
]


def entry(rt, name):
    """The method of `rt`, or for "fn:name" the module function with `rt` as its first argument."""
    if name.startswith("fn:"):
        fn = getattr(kiv_runtime, name[3:])
        return lambda *args, **kwargs: fn(rt, *args, **kwargs)
    return getattr(rt, name)


def first_request(daemon, method):
    frame = json.loads(daemon.wait_frame(lambda f: f.get("method") == method))
    del frame["id"]
    return frame


@pytest.mark.parametrize("name,args,kwargs,method,params,result,expected,wrong,error", CASES)
def test_method_frame_and_result(daemon, name, args, kwargs, method, params, result, expected, wrong,
                                 error):
    rt = kiv_runtime.KivRuntime()
    call = entry(rt, name)
    daemon.on(method, {"result": result})
    out = call(*args, **kwargs)
    assert first_request(daemon, method) == {"jsonrpc": "2.0", "method": method, "params": params}
    assert out == expected and type(out) is type(expected)
    if wrong is not None:
        daemon.on(method, {"result": wrong})
        with pytest.raises(RuntimeError, match=error):
            call(*args, **kwargs)


# The class's methods, in table order.
RUNTIME_METHOD_ORDER = [
    "register_agent_basics", "runs_start", "runs_complete", "prepare_parakeet", "prepare_diarizer",
    "state_set", "state_get", "state_exists", "state_snapshot", "state_keys", "add_fact", "query_facts",
    "fact_count", "build_context", "build_context_fast", "memory_update_status", "memory_maintain",
    "memory_save_knowledge", "memory_save_procedural", "memory_delete", "memory_intervene",
    "memory_evaluate", "foreman_plan", "foreman_run", "register_tool", "register_tool_schema",
    "register_policy", "unregister_policy", "list_policies", "open_session", "close_session",
    "set_replan_config", "event_count", "tool_poll", "tool_cancel", "event_query",
    "enable_event_log_hash_chaining", "verify_event_log_chain", "metrics_summary", "metrics_alerts",
    "event_cost_by_agent", "event_retention", "secret_put", "secret_get", "secret_delete",
    "secret_status", "secret_available", "secret_list", "permission_status", "permission_request",
    "permission_explain", "permission_domains", "accounts_list", "accounts_open", "calendar_list",
    "calendar_events", "calendar_create_event", "calendar_update_event", "calendar_delete_event",
    "contacts_containers", "contacts_find", "mail_accounts", "mail_inbox", "mail_send",
    "messages_services", "messages_chats", "messages_send", "notes_accounts", "notes_find",
    "reminders_lists", "reminders_items", "photos_albums", "bookmarks_list", "files_locations",
    "keychain_status", "health_status", "health_sleep", "health_workouts", "health_activity",
    "browser_close", "browser_run", "verify_proposal", "execute_proposal", "submit_proposal",
    "infer_stream", "ingest_skill", "find_skill", "report_outcome", "persist_memory", "load_memory",
    "chat_event", "consolidate", "utility_retrieval", "set_utility_retrieval", "cascade_run",
    "plan_evolution_live", "sync_status", "sync_append", "sync_record_turn", "sync_record_intent",
    "sync_pump", "sync_checkpoint", "sync_rebase", "sync_transcript", "sync_resume", "sync_fence_check",
    "lease_acquire", "lease_renew", "lease_release", "lease_status", "run_evolution_cycle_live",
    "gate_skill_deployment_live", "enforce_skill_deployment_live", "ingest_skill_governed", "infer",
    "build_workflow", "generate_image", "generate_video", "infer_tracked_with_request", "infer_tracked",
    "infer_with_context", "infer_with_context_tracked", "tokenize", "detokenize", "embed", "rerank",
    "classify", "prepare_speech_runtime", "search", "web_fetch", "transcribe", "synthesize",
    "list_models", "pull_model", "remove_model", "list_models_unified", "register_model", "recommend",
    "messaging_config_get", "messaging_config_set", "messaging_pairing_start",
    "messaging_pairing_status", "messaging_status", "messaging_test_send", "coder_start",
    "coder_confirm_contract", "coder_list", "coder_get", "coder_respond", "coder_approve_merge",
    "coder_cancel", "project_create", "project_list", "project_get", "zembrix_capabilities",
    "zembrix_m365_generate_document", "declagent_list", "declagent_get", "declagent_remove",
    "declagent_set_enabled", "declagent_invoke", "declagent_route", "declagent_route_split",
    "declagent_routing_stats", "discovery_resolve", "discovery_report", "discovery_route_compose",
    "setup_plan", "detect_upgrades", "check_upgrade_nudge", "dismiss_upgrade", "update_prefs_get",
    "update_prefs_set", "route_model", "model_stats", "outcome_scoreboard", "distill_skills",
    "ingest_distilled_skills", "list_skills", "domains_needing_evolution", "repair_skill",
    "evolve_skills", "ingest_provisional_skills", "gate_skill_candidates", "skill_meta", "export_skill",
    "import_skill", "start_meeting", "stop_meeting", "list_meetings", "get_meeting",
    "dispatch_voice_turn", "cancel_voice_turn", "prewarm_voice_turn",
]

# Methods whose bodies run in this process; they arrive with their subsystems.
NOT_BUILT: set[str] = set()


def test_the_class_lists_its_methods_in_table_order_and_the_table_covers_them():
    methods = [n for n, v in vars(kiv_runtime.KivRuntime).items() if callable(v) and not n.startswith("__")]
    assert methods == [n for n in RUNTIME_METHOD_ORDER if n not in NOT_BUILT]
    covered = {c.values[0] for c in CASES}
    # entries that send nothing (test_refused_arguments_send_nothing) or are tested in test_daemon.py
    elsewhere = {"open_session", "close_session", "infer_stream", "dispatch_voice_turn", "cancel_voice_turn",
                 "prewarm_voice_turn", "remove_model", "execute_proposal", "submit_proposal", "chat_event",
                 # the keychain methods run the keychain tool, not the daemon: test_secrets.py
                 "secret_put", "secret_get", "secret_delete", "secret_status", "secret_available", "secret_list",
                 # the app methods run their programs, not the daemon: test_integrations_apps.py
                 "notes_accounts", "notes_find", "reminders_lists", "reminders_items", "photos_albums",
                 # the calendar, contacts and accounts methods: test_integrations_helpers.py
                 "accounts_list", "accounts_open", "calendar_list", "calendar_events", "calendar_create_event",
                 "calendar_update_event", "calendar_delete_event", "contacts_containers", "contacts_find",
                 # the permission status methods: test_permission_status.py
                 "permission_status", "permission_request", "permission_explain", "permission_domains",
                 # Mail, Messages, bookmarks, file locations and keychain status: test_integrations_stores.py
                 "mail_accounts", "mail_inbox", "mail_send", "messages_services", "messages_chats", "messages_send",
                 "bookmarks_list", "files_locations", "keychain_status",
                 # the browser session methods run in this process: test_browser_run.py
                 "browser_run", "browser_close",
                 # the health methods: test_health.py
                 "health_status", "health_sleep", "health_workouts", "health_activity"}
    assert set(methods) - elsewhere == covered - {n for n in covered if n.startswith("fn:")}


@pytest.mark.parametrize("name,args,kwargs,exception,message", [
    ("state_set", ("k", "{"), {}, RuntimeError, r"^invalid value JSON for state\.set: "),
    ("sync_pump", ("",), {}, RuntimeError, r"^invalid sync\.pump request: "),
    ("lease_status", ("{} x",), {}, RuntimeError, r"^invalid lease\.status request: "),
    ("memory_delete", ("nope",), {}, RuntimeError, r"^invalid memory\.delete params JSON: "),
    ("generate_image", ("x",), {}, RuntimeError, r"^invalid GenerateImageRequest JSON: "),
    ("generate_video", ("",), {}, RuntimeError, r"^invalid GenerateVideoRequest JSON: "),
    ("generate_image", ("5",), {}, RuntimeError, r"^invalid GenerateImageRequest JSON: "),
    ("generate_image", ('{"width": 64}',), {}, RuntimeError, r"^invalid GenerateImageRequest JSON: .*prompt"),
    ("generate_video", ('{"prompt": "p", "fps": -1}',), {}, RuntimeError, r"^invalid GenerateVideoRequest JSON: "),
    ("infer_tracked_with_request", ('{"model": "m"}',), {}, RuntimeError, r"^invalid GenerateRequest JSON: "),
    ("infer_tracked", ("p",), {"messages_json": '[{"role": "nobody"}]'}, ValueError, r"^invalid messages JSON: "),
    ("infer_tracked", ("p",), {"images_json": '[{"type": "image_url"}]'}, ValueError, r"^invalid images JSON: "),
    ("cascade_run", ("[",), {}, RuntimeError, r"^invalid cascade\.run request: "),
    ("infer_tracked_with_request", ("{",), {}, RuntimeError, r"^invalid GenerateRequest JSON: "),
    ("infer", ("p",), {"intent_json": "{"}, ValueError, r"^invalid IntentHint JSON: "),
    ("infer_tracked", ("p",), {"tools_json": "", "messages_json": "{"}, ValueError, r"^invalid tools JSON: "),
    ("infer_tracked", ("p",), {"messages_json": "{"}, ValueError, r"^invalid messages JSON: "),
    ("infer_tracked", ("p",), {"images_json": "x"}, ValueError, r"^invalid images JSON: "),
    ("route_model", ("p", "{"), {}, ValueError, r"^invalid IntentHint JSON: "),
    ("register_model", ("",), {}, RuntimeError, r"^invalid ModelSchema JSON: "),
    ("update_prefs_set", ("",), {}, RuntimeError, r"^invalid preferences JSON: "),
    ("infer", ("p",), {"max_tokens": -1}, OverflowError, ""),
    ("search", ("q", 4294967296), {}, OverflowError, ""),
    ("detokenize", ("m", [4294967296]), {}, OverflowError, ""),
    ("detokenize", ("m", [-1]), {}, OverflowError, ""),
    ("build_context", ("q", -1), {}, OverflowError, ""),
    ("detokenize", ("m", "ab"), {}, TypeError, r"^argument 'tokens': "),
    ("embed", ("ab",), {}, TypeError, r"^argument 'texts': "),
    ("rerank", ("q", "d"), {}, TypeError, r"^argument 'documents': "),
    ("recommend", ("a", "b", 1), {}, TypeError, r"^argument 'cloud_ok': "),
    ("infer_tracked", ("p",), {"parallel_tool_calls": 1}, TypeError, r"^argument 'parallel_tool_calls': "),
    ("state_get", (), {}, TypeError,
     r"^KivRuntime\.state_get\(\) missing 1 required positional argument: 'key'$"),
    ("register_policy", ("n", "r"), {"session_id": "s"}, RuntimeError,
     r"^register_policy\(session_id=\.\.\.\) is not exposed in the FFI bindings — "),
    ("register_tool_schema", ("{",), {}, RuntimeError, r"^invalid ToolSchema JSON: "),
    ("register_tool_schema", ('{"description": "no name"}',), {}, RuntimeError, r"^invalid ToolSchema JSON: "),
    ("runs_start", ("x",), {}, RuntimeError, r"^invalid runs\.start params JSON: "),
    ("verify_proposal", ("{",), {}, ValueError, r"^invalid proposal JSON: "),
    ("event_query", ("",), {}, RuntimeError, r"^invalid events\.query JSON: "),
    ("metrics_alerts", ("",), {}, RuntimeError, r"^invalid metrics\.alerts thresholds JSON: "),
    ("event_retention", ("",), {}, RuntimeError, r"^invalid retention policy JSON: "),
    ("distill_skills", ("x",), {}, RuntimeError, r"^invalid events JSON: "),
    ("evolve_skills", ("x", "d"), {}, RuntimeError, r"^invalid events JSON: "),
    ("ingest_distilled_skills", ("x",), {}, RuntimeError, r"^invalid skills JSON: "),
    ("ingest_provisional_skills", ("x",), {}, RuntimeError, r"^invalid skills JSON: "),
    ("plan_evolution_live", ("x",), {}, RuntimeError, r"^invalid evolution\.plan request: "),
    ("build_workflow", ("x",), {}, RuntimeError, r"^invalid builder\.build request JSON: "),
    ("messaging_pairing_start", ("{",), {}, ValueError, r"^invalid messaging channel JSON: "),
    ("messaging_config_set", ("",), {}, RuntimeError, r"^invalid messaging\.config\.set JSON: "),
    ("messaging_config_set", (None,), {}, TypeError, r"^argument 'request_json': "),
    ("coder_confirm_contract", ("s", ""), {}, RuntimeError, r"^invalid contract JSON: "),
    ("start_meeting", ("x",), {}, RuntimeError, r"^invalid meeting\.start request JSON: "),
    ("coder_start", ("r", "i", "codex"), {}, TypeError, r"^KivRuntime\.coder_start\(\) takes 2 positional arguments but 3 were given$"),
    ("coder_start", ("r", "i"), {"max_iterations": -1}, OverflowError, ""),
    ("coder_approve_merge", ("s",), {}, TypeError, r"missing 1 required positional argument: 'approve'$"),
    ("discovery_route_compose", ("n",), {"rerank": None}, TypeError, r"^argument 'rerank': "),
    ("foreman_run", ("g",), {"verify_command": "ls"}, TypeError, r"^argument 'verify_command': "),
    ("set_replan_config", (-1,), {}, OverflowError, ""),
    ("ingest_skill", ("n", "c", "w", "p", "u", "k", "d"), {}, TypeError, r"^argument 'task_keywords': "),
    ("open_session", (), {}, RuntimeError, r"^open_session is not exposed in the FFI bindings — use the daemon's "
                                           r"session\.open WS JSON-RPC method directly\.$"),
    ("close_session", ("s",), {}, RuntimeError, r"^close_session is not exposed in the FFI bindings — "),
    ("infer_stream", ("p", None), {}, RuntimeError, r"^infer_stream is not exposed in the FFI bindings — "),
    ("infer_stream", (1, None), {}, TypeError, r"^argument '_prompt': "),
    ("dispatch_voice_turn", ("x",), {}, RuntimeError, r"^dispatch_voice_turn is not exposed in the FFI bindings — "),
    ("remove_model", ("m",), {}, NotImplementedError, r"^remove_model is not exposed in the FFI bindings — "),
    ("cancel_voice_turn", ("x",), {}, TypeError, r"takes no arguments \(1 given\)$"),
    ("fn:send_a2a_message", ("x",), {}, RuntimeError, r"^invalid a2a\.send params JSON: "),
    ("fn:start_a2a_server", ("x",), {}, RuntimeError, r"^invalid a2a\.start params JSON: "),
    ("fn:start_a2a_server", ('{"share_session_runtime": true}',), {}, RuntimeError,
     r"^share_session_runtime=true requires a tool handler — call `register_tool_handler` before "),
    ("fn:a2a_dispatch", ("m", "x"), {}, ValueError, r"^invalid a2a\.dispatch params JSON: "),
    ("fn:a2ui_apply", ("x",), {}, RuntimeError, r"^invalid A2UI envelope: "),
    ("fn:a2ui_action", ("{",), {}, RuntimeError, r"^invalid A2UI action JSON: "),
    ("fn:a2ui_ingest", ("",), {}, RuntimeError, r"^invalid A2UI payload: "),
])
def test_refused_arguments_send_nothing(daemon, name, args, kwargs, exception, message):
    rt = kiv_runtime.KivRuntime()
    with pytest.raises(exception, match=message):
        entry(rt, name)(*args, **kwargs)
    rt.state_snapshot()  # a call after the refusal: the only request the daemon saw
    daemon.wait_frame(lambda f: f.get("method") == "state.snapshot")
    assert [f["method"] for f in daemon.frames() if f.get("method") != "server.handshake"] == ["state.snapshot"]


# ---- reads that used to answer a made-up value on failure ----------------------------------------

@pytest.mark.parametrize("name,args", [("state_get", ("k",)), ("state_exists", ("k",)), ("state_keys", ())])
def test_state_reads_raise_on_failure(daemon, monkeypatch, name, args):
    rt = kiv_runtime.KivRuntime()
    daemon.on(name.replace("_", "."), {"error": {"code": -32000, "message": "store locked"}})
    with pytest.raises(RuntimeError) as e:
        getattr(rt, name)(*args)
    assert "store locked" in str(e.value)
    monkeypatch.setenv("KIV_DAEMON_URL", "ws://127.0.0.1:1")  # nothing listens there
    with pytest.raises(RuntimeError):
        getattr(kiv_runtime.KivRuntime(), name)(*args)


def test_build_context_fast_answers_empty_text_on_failure(daemon):
    daemon.on("memory.build_context_fast", {"error": {"code": 1, "message": "down"}})
    assert kiv_runtime.KivRuntime().build_context_fast("q") == ""


# ---- every wait releases the interpreter lock -----------------------------------------------------

@pytest.mark.parametrize("name,args,method", [
    ("consolidate", (), "memory.consolidate"),
    ("ingest_distilled_skills", ("[]",), "skills.ingest_distilled"),
    ("domains_needing_evolution", (), "skills.domains_needing_evolution"),
    ("state_get", ("k",), "state.get"),
])
def test_waits_release_the_interpreter_lock(daemon, name, args, method):
    rt = kiv_runtime.KivRuntime()
    daemon.on(method, {"delay": 0.6, "result": {"ingested": 0}})
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    started = time.monotonic()
    t = threading.Thread(target=tick)
    t.start()
    try:
        getattr(rt, name)(*args)
    finally:
        ended = time.monotonic()
        stop.set()
        t.join()
    during = [x for x in ticks if started + 0.1 < x < ended - 0.1]
    assert len(during) > 10


# ---- the mends and the rest of the entries that send nothing ----------------------------------------

def test_register_policy_refuses_a_value_that_is_not_json(daemon):
    rt = kiv_runtime.KivRuntime()
    with pytest.raises(ValueError) as e:
        rt.register_policy("n", "deny", value_json="{")
    message = str(e.value)
    assert message and not message.startswith("invalid")  # the reader's own text
    with pytest.raises(ValueError) as again:
        rt.register_policy("n", "deny", value_json="{")
    assert str(again.value) == message
    rt.state_snapshot()
    daemon.wait_frame(lambda f: f.get("method") == "state.snapshot")
    assert daemon.requests("policy.register") == []


def test_voice_turn_entries_do_nothing():
    rt = kiv_runtime.KivRuntime()
    assert rt.cancel_voice_turn() is None and rt.prewarm_voice_turn() is None


def test_start_a2a_server_with_a_tool_handler_serves_peer_tools(daemon):
    kiv_runtime.register_tool_handler(lambda call_json: json.dumps({"ok": json.loads(call_json)["tool"]}))
    rt = kiv_runtime.KivRuntime()
    out = kiv_runtime.start_a2a_server(rt, '{"share_session_runtime": true}')
    assert json.loads(out)["method"] == "a2a.start"
    daemon.send({"id": 900, "jsonrpc": "2.0", "method": "tools.execute",
                 "params": {"tool": "lookup", "params": {}, "action_id": "a", "request_id": "r"}})
    assert json.loads(daemon.reply_to(900))["result"] == {"ok": "lookup"}


def test_runtime_argument_of_module_functions_is_checked():
    with pytest.raises(TypeError, match=r"^argument 'rt': 'int' object cannot be converted to 'KivRuntime'$"):
        kiv_runtime.a2ui_get(5, "s")
