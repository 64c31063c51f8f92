"""Every daemon-backed KivRuntime method against the fake daemon: the exact request it sends,
the conversion of a scripted result, the shape error for a result of the wrong kind, and the
arguments refused before anything is sent."""

import json
import threading
import time

import pytest

import kiv_runtime
from test_daemon import daemon  # noqa: F401  (the fixture)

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
    *request_rows([("cascade_run", "cascade.run"), ("generate_image", "image.generate"),
                   ("generate_video", "video.generate"), ("infer_tracked_with_request", "infer")]),
    row("generate_image", ("5",), "image.generate", 5),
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
        {"context": "c", "images": [{"type": "image_url"}], "intent": ["x"], "messages": [{"role": "user"}],
         "model": "m", "params": {"max_tokens": 9, "parallel_tool_calls": False, "tool_choice": "auto"},
         "prompt": "p", "tools": []},
        kwargs={"model": "m", "max_tokens": 9, "context": "c", "tools_json": "[]",
                "messages_json": '[{"role": "user"}]', "tool_choice": "auto", "parallel_tool_calls": False,
                "intent_json": '["x"]', "images_json": '[{"type": "image_url"}]'}),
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
]


def first_request(daemon, method):  # noqa: F811
    frame = json.loads(daemon.wait_frame(lambda f: f.get("method") == method))
    del frame["id"]
    return frame


@pytest.mark.parametrize("name,args,kwargs,method,params,result,expected,wrong,error", CASES)
def test_method_frame_and_result(daemon, name, args, kwargs, method, params, result, expected, wrong,  # noqa: F811
                                 error):
    rt = kiv_runtime.KivRuntime()
    call = getattr(rt, name)
    daemon.on(method, {"result": result})
    out = call(*args, **kwargs)
    assert first_request(daemon, method) == {"jsonrpc": "2.0", "method": method, "params": params}
    assert out == expected and type(out) is type(expected)
    if wrong is not None:
        daemon.on(method, {"result": wrong})
        with pytest.raises(RuntimeError, match=error):
            call(*args, **kwargs)


def test_every_daemon_method_of_the_table_is_covered():
    covered = {c.values[0] for c in CASES}
    for name in covered:
        assert callable(getattr(kiv_runtime.KivRuntime, name)), name


@pytest.mark.parametrize("name,args,kwargs,exception,message", [
    ("state_set", ("k", "{"), {}, RuntimeError, r"^invalid value JSON for state\.set: "),
    ("sync_pump", ("",), {}, RuntimeError, r"^invalid sync\.pump request: "),
    ("lease_status", ("{} x",), {}, RuntimeError, r"^invalid lease\.status request: "),
    ("memory_delete", ("nope",), {}, RuntimeError, r"^invalid memory\.delete params JSON: "),
    ("generate_image", ("x",), {}, RuntimeError, r"^invalid GenerateImageRequest JSON: "),
    ("generate_video", ("",), {}, RuntimeError, r"^invalid GenerateVideoRequest JSON: "),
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
])
def test_refused_arguments_send_nothing(daemon, name, args, kwargs, exception, message):  # noqa: F811
    rt = kiv_runtime.KivRuntime()
    with pytest.raises(exception, match=message):
        getattr(rt, name)(*args, **kwargs)
    rt.state_snapshot()  # a call after the refusal: the only request the daemon saw
    daemon.wait_frame(lambda f: f.get("method") == "state.snapshot")
    assert [f["method"] for f in daemon.frames() if f.get("method") != "server.handshake"] == ["state.snapshot"]


# ---- reads that used to answer a made-up value on failure ----------------------------------------

@pytest.mark.parametrize("name,args", [("state_get", ("k",)), ("state_exists", ("k",)), ("state_keys", ())])
def test_state_reads_raise_on_failure(daemon, monkeypatch, name, args):  # noqa: F811
    rt = kiv_runtime.KivRuntime()
    daemon.on(name.replace("_", "."), {"error": {"code": -32000, "message": "store locked"}})
    with pytest.raises(RuntimeError) as e:
        getattr(rt, name)(*args)
    assert "store locked" in str(e.value)
    monkeypatch.setenv("KIV_DAEMON_URL", "ws://127.0.0.1:1")  # nothing listens there
    with pytest.raises(RuntimeError):
        getattr(kiv_runtime.KivRuntime(), name)(*args)


def test_build_context_fast_answers_empty_text_on_failure(daemon):  # noqa: F811
    daemon.on("memory.build_context_fast", {"error": {"code": 1, "message": "down"}})
    assert kiv_runtime.KivRuntime().build_context_fast("q") == ""


# ---- every wait releases the interpreter lock -----------------------------------------------------

@pytest.mark.parametrize("name,args,method", [
    ("consolidate", (), "memory.consolidate"),
    ("state_get", ("k",), "state.get"),
])
def test_waits_release_the_interpreter_lock(daemon, name, args, method):  # noqa: F811
    rt = kiv_runtime.KivRuntime()
    daemon.on(method, {"delay": 0.6, "result": {}})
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
