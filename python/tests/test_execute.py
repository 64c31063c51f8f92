"""In-process execution of proposals with Python tools, and the entry frame around it."""
import json
import threading
import time

import pytest

import kiv_runtime


def run(actions, tools=(), tool_fn=None, **proposal):
    proposal = {"id": "p1", "actions": actions, **proposal}
    out = kiv_runtime.execute(json.dumps(proposal), list(tools), tool_fn or (lambda n, p: "null"))
    assert isinstance(out, str)
    parsed = json.loads(out, object_pairs_hook=dict)
    assert json.dumps(parsed, separators=(",", ":"), ensure_ascii=False) == out  # compact
    return parsed


def by_id(result):
    return {r["action_id"]: r for r in result["results"]}


def test_state_tools_and_assertions_end_to_end():
    calls = []

    def tool_fn(name, params_json):
        calls.append((name, params_json))
        return json.dumps({"echo": json.loads(params_json)})

    result = run([
        {"id": "w", "type": "state_write", "parameters": {"key": "k", "value": 7}},
        {"id": "r", "type": "state_read", "parameters": {"key": "k"}, "state_dependencies": ["k"]},
        {"id": "t", "type": "tool_call", "tool": "echo", "parameters": {"b": 1, "a": [True, None]}},
        {"id": "a", "type": "assertion", "parameters": {"key": "k", "expected": 7}, "state_dependencies": ["k"]},
    ], tools=["echo"], tool_fn=tool_fn)
    assert result["proposal_id"] == "p1"
    assert [r["action_id"] for r in result["results"]] == ["w", "r", "t", "a"]
    rs = by_id(result)
    assert {r["status"] for r in rs.values()} == {"succeeded"}
    assert rs["w"]["output"] == "written: k"
    assert rs["r"]["output"] == 7
    assert rs["t"]["output"] == {"echo": {"a": [True, None], "b": 1}}
    assert rs["a"]["output"] == {"asserted": "k", "value": 7}
    # The tool got exactly two str arguments, the parameters as compact sorted JSON.
    assert calls == [("echo", '{"a":[true,null],"b":1}')]
    assert result["cost"]["tool_calls"] == 1


def test_builtin_only_proposal_never_calls_tool_fn_and_runs_do_not_share_state():
    def tool_fn(name, params_json):
        raise AssertionError("tool_fn must not be called")

    write = [{"id": "w", "type": "state_write", "parameters": {"key": "k", "value": 1}}]
    first = run(write, tool_fn=tool_fn)
    assert by_id(first)["w"]["status"] == "succeeded"
    second = run([{"id": "r", "type": "state_read", "parameters": {"key": "k"}}], tool_fn=tool_fn)
    assert by_id(second)["r"].get("output") is None


def test_assertion_keeps_number_classes_apart():
    result = run([
        {"id": "w", "type": "state_write", "parameters": {"key": "k", "value": 1}},
        {"id": "a", "type": "assertion", "parameters": {"key": "k", "expected": 1.0},
         "state_dependencies": ["k"]},
    ])
    a = by_id(result)["a"]
    assert a["status"] == "failed"
    assert a["error"] == "assertion failed: state['k'] = 1, expected 1.0"


@pytest.mark.parametrize("returned, error_start", [
    ("ok", "invalid tool result JSON: "),
    ({"a": 1}, "Python tool error: 'dict' object cannot be converted to 'PyString'"),
    (None, "Python tool error: 'NoneType' object cannot be converted to 'PyString'"),
    (ValueError("boom"), "Python tool error: ValueError: boom"),
])
def test_tool_failures_become_action_errors(returned, error_start):
    def tool_fn(name, params_json):
        if isinstance(returned, Exception):
            raise returned
        return returned

    result = run([{"id": "t", "type": "tool_call", "tool": "x"}], tools=["x"], tool_fn=tool_fn)
    t = by_id(result)["t"]
    assert t["status"] == "failed"
    assert t["error"].startswith(error_start), t["error"]


def test_tool_returning_json_null_succeeds():
    result = run([{"id": "t", "type": "tool_call", "tool": "x"}], tools=["x"], tool_fn=lambda n, p: "null")
    t = by_id(result)["t"]
    assert t["status"] == "succeeded"
    assert t.get("output") is None


def test_unlisted_tool_is_refused_by_validation_not_raised():
    result = run([{"id": "t", "type": "tool_call", "tool": "nope"}], tools=[], tool_fn=lambda n, p: "1")
    t = by_id(result)["t"]
    assert t["status"] in ("rejected", "failed")
    assert t["error"]


def test_retries_call_the_tool_again():
    attempts = []

    def tool_fn(name, params_json):
        attempts.append(name)
        if len(attempts) < 3:
            raise ConnectionError("flaky")
        return "42"

    result = run([{"id": "t", "type": "tool_call", "tool": "x", "failure_behavior": "retry",
                   "max_retries": 3}], tools=["x"], tool_fn=tool_fn)
    t = by_id(result)["t"]
    assert t["status"] == "succeeded" and t["output"] == 42
    assert len(attempts) == 3
    assert result["cost"]["retries"] == 2


def test_concurrent_level_overlaps_back_off_waits():
    # Two always-failing tools with retries in one level: each waits 100 ms, 200 ms between
    # attempts. Run concurrently, the second action's attempts start before the first's end.
    log = []

    def tool_fn(name, params_json):
        log.append(name)
        raise RuntimeError("down")

    result = run([
        {"id": "a", "type": "tool_call", "tool": "a", "failure_behavior": "retry", "max_retries": 2},
        {"id": "b", "type": "tool_call", "tool": "b", "failure_behavior": "retry", "max_retries": 2},
    ], tools=["a", "b"], tool_fn=tool_fn)
    assert sorted(log) == ["a"] * 3 + ["b"] * 3
    assert log.index("b") < len(log) - 1 - log[::-1].index("a"), log
    assert {r["status"] for r in result["results"]} == {"failed"}


def test_tools_run_one_at_a_time_run_on_the_calling_thread():
    threads = {}

    def tool_fn(name, params_json):
        threads.setdefault(name, set()).add(threading.get_ident())
        return "null"

    caller = {}

    def worker():
        caller["id"] = threading.get_ident()
        caller["result"] = run(
            [{"id": f"s{i}", "type": "tool_call", "tool": "seq"} for i in range(3)],
            tools=["seq"], tool_fn=tool_fn)

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert {r["status"] for r in caller["result"]["results"]} == {"succeeded"}
    assert threads["seq"] == {caller["id"]}


def test_concurrent_level_overlaps_blocking_tools():
    # Eight tools that each block their thread for 100 ms, in one level run concurrently: they
    # overlap (a sleep releases the interpreter lock) instead of running one after another.
    def tool_fn(name, params_json):
        time.sleep(0.1)
        return params_json

    actions = [{"id": f"t{i}", "type": "tool_call", "tool": "sleep", "failure_behavior": "skip",
                "parameters": {"i": i}} for i in range(8)]
    start = time.perf_counter()
    result = run(actions, tools=["sleep"], tool_fn=tool_fn)
    elapsed = time.perf_counter() - start
    assert [r["output"] for r in result["results"]] == [{"i": i} for i in range(8)]
    assert elapsed < 0.5, elapsed


def test_blocking_tools_of_separate_callers_overlap():
    # Four threads each run two tools one after the other, each blocking its thread for 150 ms:
    # the runs overlap (each tool releases the interpreter lock while it sleeps).
    def tool_fn(name, params_json):
        time.sleep(0.15)
        return params_json

    results = {}

    def worker(n):
        results[n] = run([{"id": f"t{i}", "type": "tool_call", "tool": "sleep", "parameters": {"n": n, "i": i}}
                          for i in range(2)], tools=["sleep"], tool_fn=tool_fn)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    for n in range(4):
        assert [r["output"] for r in results[n]["results"]] == [{"n": n, "i": i} for i in range(2)]
    assert elapsed < 0.9, elapsed


def test_time_limit_holds_for_a_blocking_tool():
    # The tool blocks far past the 200 ms limit; the attempt is reported as timed out when the
    # limit passes, and what the call returns afterwards is dropped.
    release = threading.Event()
    finished = threading.Event()

    def tool_fn(name, params_json):
        release.wait(5)
        finished.set()
        return '"late"'

    start = time.perf_counter()
    try:
        result = run([{"id": "t", "type": "tool_call", "tool": "slow", "timeout_ms": 200}],
                     tools=["slow"], tool_fn=tool_fn)
        elapsed = time.perf_counter() - start
    finally:
        release.set()
    t = by_id(result)["t"]
    assert t["status"] == "failed"
    assert t["error"] == "action timed out after 200ms"
    assert "output" not in t or t["output"] is None
    assert elapsed < 2, elapsed
    assert finished.wait(5)


def test_interpreter_lock_is_released_while_execute_waits():
    counter = {"n": 0}
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter["n"] += 1

    seen = []

    def tool_fn(name, params_json):
        seen.append(counter["n"])
        if len(seen) == 1:
            raise RuntimeError("once")
        return "true"

    thread = threading.Thread(target=spin)
    thread.start()
    try:
        result = run([{"id": "t", "type": "tool_call", "tool": "x", "failure_behavior": "retry"}],
                     tools=["x"], tool_fn=tool_fn)
    finally:
        stop.set()
        thread.join()
    assert by_id(result)["t"]["status"] == "succeeded"
    # The other thread ran during the 100 ms back-off, while execute was blocked.
    assert seen[1] > seen[0]


def test_blocking_entry_inside_a_tool_is_refused():
    inner = json.dumps({"id": "inner", "actions": []})
    errors = []

    def tool_fn(name, params_json):
        try:
            kiv_runtime.execute(inner, [], tool_fn)
        except BaseException as e:  # the panic exception is not an Exception
            errors.append((isinstance(e, Exception), type(e).__name__))
            raise RuntimeError("nested call refused") from None
        return "1"

    result = run([{"id": "t", "type": "tool_call", "tool": "x"}], tools=["x"], tool_fn=tool_fn)
    assert errors == [(False, "PanicException")]
    assert by_id(result)["t"]["error"] == "Python tool error: RuntimeError: nested call refused"


@pytest.mark.parametrize("text, message", [
    ("not json", "expected ident at line 1 column 2"),
    ("{}", "missing field `actions` at line 1 column 2"),
    ('{"actions": 5}', "invalid type: integer `5`, expected a sequence at line 1 column 13"),
    ('{"actions": [{"type": "jump"}]}', "unknown variant `jump`, expected one of `tool_call`, `state_write`, "
                                        "`state_read`, `assertion` at line 1 column 28"),
])
def test_bad_proposal_raises_value_error_with_the_decoder_message(text, message):
    def tool_fn(name, params_json):
        raise AssertionError("never called")

    with pytest.raises(ValueError) as info:
        kiv_runtime.execute(text, [], tool_fn)
    assert str(info.value) == message


@pytest.mark.parametrize("call, message", [
    (lambda: kiv_runtime.execute(), "execute() missing 3 required positional arguments: "
                                    "'proposal_json', 'tool_names', and 'tool_fn'"),
    (lambda: kiv_runtime.execute("{}", []), "execute() missing 1 required positional argument: 'tool_fn'"),
    (lambda: kiv_runtime.execute("{}", [], None, 4), "execute() takes 3 positional arguments but 4 were given"),
    (lambda: kiv_runtime.execute("{}", [], None, extra=1), "execute() got an unexpected keyword argument 'extra'"),
    (lambda: kiv_runtime.execute("{}", [], None, proposal_json="{}"),
     "execute() got multiple values for argument 'proposal_json'"),
    (lambda: kiv_runtime.execute(1, [], None), "argument 'proposal_json': 'int' object cannot be converted to 'PyString'"),
    (lambda: kiv_runtime.execute("{}", "abc", None), "argument 'tool_names': Can't extract `str` to `Vec`"),
    (lambda: kiv_runtime.execute("{}", [1], None), "argument 'tool_names': 'int' object cannot be converted to 'PyString'"),
    (lambda: kiv_runtime.execute("{}", 5, None), "argument 'tool_names': 'int' object cannot be converted to 'Sequence'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keyword_arguments_and_tuple_of_names():
    out = kiv_runtime.execute(tool_fn=lambda n, p: "1", tool_names=("x",),
                              proposal_json=json.dumps({"id": "kw", "actions": [
                                  {"id": "t", "type": "tool_call", "tool": "x"}]}))
    assert json.loads(out)["results"][0]["output"] == 1


def test_execute_signature():
    assert kiv_runtime.execute.__text_signature__ == "(proposal_json, tool_names, tool_fn)"


def test_tool_fn_reference_is_released_by_the_time_execute_returns():
    import weakref

    class Tool:
        def __call__(self, name, params_json):
            return "1"

    tool = Tool()
    released = []
    weakref.finalize(tool, released.append, True)
    proposal = json.dumps({"id": "p", "actions": [{"id": "t", "type": "tool_call", "tool": "x"}]})
    kiv_runtime.execute(proposal, ["x"], tool)
    del tool
    assert released == [True]


def test_concurrent_execute_calls_from_two_threads_are_independent():
    results = {}

    def worker(n):
        results[n] = run([
            {"id": "w", "type": "state_write", "parameters": {"key": "k", "value": n}},
            {"id": "t", "type": "tool_call", "tool": "x", "state_dependencies": ["k"]},
            {"id": "a", "type": "assertion", "parameters": {"key": "k", "expected": n},
             "state_dependencies": ["k"]},
        ], tools=["x"], tool_fn=lambda name, p: str(n))

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for n in range(4):
        assert {r["status"] for r in results[n]["results"]} == {"succeeded"}
        assert by_id(results[n])["t"]["output"] == n
