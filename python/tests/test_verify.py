"""The plan verification functions: verify, simulate, optimize, equivalent, check_plan,
evaluate_goal, simulate_monte_carlo and rank_proposals."""
import json

import pytest

import kiv_runtime as k

PLAN = json.dumps({"id": "p", "actions": [
    {"id": "a", "type": "state_write", "parameters": {"key": "k", "value": 1}},
    {"id": "b", "type": "tool_call", "tool": "search", "parameters": {"q": "x"},
     "state_dependencies": ["k"]},
]})


@pytest.mark.parametrize("fn,signature", [
    (k.verify, "(proposal_json, initial_state_json=None, tool_names=None, max_actions=None, tool_schemas_json=None)"),
    (k.simulate, "(proposal_json, initial_state_json=None)"),
    (k.simulate_monte_carlo, "(proposal_json, initial_state_json=None, tool_success_rates_json=None, goal_json=None, config_json=None)"),
    (k.optimize, "(proposal_json)"),
    (k.equivalent, "(p1_json, p2_json)"),
    (k.check_plan, "(request_json)"),
    (k.evaluate_goal, "(request_json)"),
    (k.rank_proposals, "(candidates_json, tools=None, cost_weight=None)"),
])
def test_signatures(fn, signature):
    assert fn.__text_signature__ == signature


def test_verify_report_and_defaults():
    report = json.loads(k.verify(PLAN))
    assert list(report) == ["conflicts", "evidence", "execution_levels", "issues",
                            "simulated_state", "valid"]
    assert report["valid"] is True
    assert report["simulated_state"] == {"k": 1}
    assert report["execution_levels"] == [["a"], ["b"]]
    assert k.verify(PLAN) == k.verify(PLAN, max_actions=30)
    limited = json.loads(k.verify(PLAN, max_actions=0))
    assert limited["issues"] == [{"action_id": "a", "message": "excessive actions: 2 (limit 0)",
                                  "severity": "warning"}]
    assert limited["valid"] is True


def test_verify_tool_names_and_schemas():
    unknown = json.loads(k.verify(PLAN, tool_names=[]))
    assert unknown["valid"] is False
    assert json.loads(k.verify(PLAN, tool_names=["search"]))["valid"] is True
    schemas = json.dumps([{"name": "search", "parameters": {"type": "object", "required": ["q"]}}])
    assert json.loads(k.verify(PLAN, tool_names=[], tool_schemas_json=schemas))["valid"] is True


@pytest.mark.parametrize("call,error,text", [
    (lambda: k.verify("{"), ValueError, "invalid proposal JSON: EOF while parsing an object at line 1 column 1"),
    (lambda: k.verify(PLAN, initial_state_json="[]"), ValueError, "invalid state JSON: "),
    (lambda: k.verify(PLAN, tool_schemas_json="{}"), ValueError, "invalid tool schemas JSON: "),
    (lambda: k.verify(PLAN, tool_names="search"), TypeError, "argument 'tool_names': Can't extract `str` to `Vec`"),
    (lambda: k.verify(PLAN, max_actions=-1), OverflowError, ""),
    (lambda: k.equivalent(PLAN, "x"), ValueError, "invalid proposal2 JSON: "),
    (lambda: k.check_plan('"x"'), ValueError, "invalid request JSON: "),
    (lambda: k.simulate_monte_carlo(PLAN, goal_json="{}"), ValueError, "invalid goal JSON: "),
    (lambda: k.simulate_monte_carlo(PLAN, config_json='{"trials":4294967295,"retry_attempts":4294967295}'),
     ValueError, "monte carlo run too large: "),
    (lambda: k.rank_proposals("{"), ValueError, "invalid type: map, expected a sequence"),
    (lambda: k.rank_proposals("[]", tools="t"), TypeError, ""),
])
def test_errors(call, error, text):
    with pytest.raises(error) as e:
        call()
    assert str(e.value).startswith(text)


def test_simulate_optimize_equivalent():
    assert json.loads(k.simulate(PLAN, '{"z": 0}')) == {"k": 1, "z": 0}
    optimized = json.loads(k.optimize(json.dumps({"id": "p", "actions": [
        {"id": "r", "type": "state_read", "parameters": {"key": "other"},
         "state_dependencies": ["unwritten"]}]})))
    assert optimized["actions"][0]["state_dependencies"] == []
    assert k.equivalent(PLAN, PLAN) is True
    one = json.dumps({"id": "x", "actions": [
        {"id": "w", "type": "state_write", "parameters": {"key": "x", "value": 1}}]})
    one_float = one.replace('"value": 1', '"value": 1.0')
    assert k.equivalent(one, one_float) is False


def test_goal_and_plan_check():
    verdict = json.loads(k.evaluate_goal(json.dumps({
        "condition": {"kind": "state_predicate", "key": "k", "equals": 1},
        "inputs": {"state": {"k": 1}}})))
    assert verdict["met"] is True and verdict["grounded"] is True
    report = json.loads(k.check_plan(json.dumps({"initial": ["a"], "steps": [
        {"id": "s", "preconditions": ["a"], "add_effects": ["b"]}], "goal": ["b"]})))
    assert report == {"valid": True, "defects": [], "final_state": ["a", "b"]}


def test_monte_carlo_is_reproducible_and_defaults():
    first = k.simulate_monte_carlo(PLAN, tool_success_rates_json='{"search": 0.3}')
    assert first == k.simulate_monte_carlo(PLAN, tool_success_rates_json='{"search": 0.3}')
    report = json.loads(first)
    assert report["trials"] == 1000 and report["seed"] == 910022485546699937
    assert report["p_goal_reached"] is None
    other_seed = k.simulate_monte_carlo(PLAN, tool_success_rates_json='{"search": 0.3}',
                                        config_json='{"seed": 7}')
    assert json.loads(other_seed)["seed"] == 7


def test_rank_proposals_orders_best_first():
    small = {"id": "s", "actions": [{"id": "a", "type": "tool_call", "tool": "t"}]}
    big = {"id": "b", "actions": [{"id": f"a{i}", "type": "tool_call", "tool": "t", "parameters": {"i": i}}
                               for i in range(6)]}
    bad = {"id": "x", "actions": [{"id": "a", "type": "tool_call", "tool": "missing"}]}
    ranked = json.loads(k.rank_proposals(json.dumps([big, bad, small]), tools=["t"]))
    assert [r["index"] for r in ranked] == [2, 0, 1]
    assert ranked[2]["score"] == 0 and ranked[2]["error_count"] == 1
    assert k.rank_proposals("[]") == "[]"
    assert list(ranked[0]) == ["index", "score", "validity", "cost_efficiency", "error_count",
                               "warning_count", "action_count", "tool_call_count",
                               "parallelism_levels", "valid", "state_keys_written",
                               "has_write_conflicts", "historical_confidence", "token_estimate",
                               "quality_per_token", "outcome_value"]
    by_validity = json.loads(k.rank_proposals(json.dumps([big, small]), cost_weight=0.0))
    assert by_validity[0]["score"] == by_validity[1]["score"] == 1.0
    assert by_validity[0]["index"] == 1  # fewer actions first
