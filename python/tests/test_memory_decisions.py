"""Memory-evolution decisions and governed harness evolution through the module functions."""
import json
import math

import pytest

import kiv_runtime as k

U64_MAX = 2**64 - 1


def episodes(*items):
    return json.dumps([dict(zip(("id", "kind", "tokens", "persisted", "pinned", "recency"), it)) for it in items])


# ---- plan_context_eviction -------------------------------------------------------------------

@pytest.mark.parametrize("eps,budget,evicted,retained,pinned,within", [
    # already within the budget
    ([("a", "user_turn", 10), ("b", "observation", 5)], 15, [], 15, 0, True),
    # pinned and constraint tokens alone exceed the budget: every candidate goes
    ([("c", "constraint", 50), ("p", "observation", 40, True, True), ("u", "user_turn", 5),
      ("r", "agent_reasoning", 5)], 60, ["r", "u"], 90, 90, False),
    # class order: persisted observation (recency 90) before an unpersisted action result (recency 1),
    # then reasoning, then user turns
    ([("u", "user_turn", 10, False, False, 0), ("r", "agent_reasoning", 10, False, False, 0),
      ("a", "action_result", 10, False, False, 1), ("o", "observation", 10, True, False, 90)], 0,
     ["o", "a", "r", "u"], 0, 0, True),
    # same class and recency: ascending id, a proper prefix first
    ([("ab", "observation", 1), ("b", "observation", 1), ("a", "observation", 1)], 0, ["a", "ab", "b"], 0, 0, True),
    # a zero-token episode is still evicted while over; the last one overshoots
    ([("z", "observation", 0), ("big", "agent_reasoning", 500), ("keep", "user_turn", 10)], 500,
     ["z", "big"], 10, 0, True),
    ([], 0, [], 0, 0, True),
])
def test_eviction_plans(eps, budget, evicted, retained, pinned, within):
    out = json.loads(k.plan_context_eviction(episodes(*eps), budget))
    assert list(out) == ["evicted", "retained_tokens", "pinned_tokens", "within_budget"]
    assert out == {"evicted": evicted, "retained_tokens": retained, "pinned_tokens": pinned, "within_budget": within}


def test_eviction_sums_saturate_and_stay_exact_below():
    # Two huge pinned episodes saturate; evicting the candidate then must not wrap.
    eps = episodes(("c1", "constraint", U64_MAX), ("c2", "constraint", U64_MAX), ("x", "observation", U64_MAX))
    out = json.loads(k.plan_context_eviction(eps, U64_MAX))
    assert out == {"evicted": ["x"], "retained_tokens": U64_MAX, "pinned_tokens": U64_MAX, "within_budget": False}
    # One huge candidate beside a small one: after its eviction the small sum is exact.
    eps = episodes(("a", "observation", U64_MAX), ("b", "user_turn", 7))
    out = json.loads(k.plan_context_eviction(eps, 10))
    assert out["evicted"] == ["a"] and out["retained_tokens"] == 7 and out["within_budget"] is True


@pytest.mark.parametrize("text", [
    '[{"kind": "observation"}]', '[{"id": "a", "kind": "memo"}]', '[{"id": "a", "kind": "observation", "tokens": -1}]',
    '[{"id": "a", "kind": "observation", "recency": 1.5}]', '[{"id": "a", "id": "b", "kind": "observation"}]', "nope",
])
def test_eviction_refuses_unreadable_episodes(text):
    with pytest.raises(ValueError, match=r"^invalid episodes JSON: "):
        k.plan_context_eviction(text, 1)


@pytest.mark.parametrize("budget", [-1, 2**64])
def test_eviction_budget_out_of_range_is_an_argument_error(budget):
    with pytest.raises(OverflowError):
        k.plan_context_eviction("[]", budget)


# ---- utility_rank ----------------------------------------------------------------------------

def rank(cands, exploration, weight):
    return json.loads(k.utility_rank(json.dumps(cands), exploration, weight))


def test_utility_of_cold_start_and_track_record():
    cold = rank([{"id": "n", "relevance": 0.3}], 1, 1)[0]
    assert cold["utility"] == pytest.approx(0.5 + math.sqrt(1 / 12))
    assert cold["score"] == cold["utility"] and cold["relevance"] == 0.3
    good = rank([{"id": "g", "relevance": 0.0, "success": 9}], 0, 1)[0]
    assert good["utility"] == pytest.approx(10 / 11)
    assert list(good) == ["id", "score", "relevance", "utility"]


@pytest.mark.parametrize("weight,order", [(1.5, ["good", "fresh", "bad"]), (-0.2, ["bad", "fresh", "good"])])
def test_utility_weight_is_clamped(weight, order):
    cands = [{"id": "bad", "relevance": 0.9, "fail": 20}, {"id": "good", "relevance": 0.1, "success": 20},
             {"id": "fresh", "relevance": 0.5}]
    out = rank(cands, 0, weight)
    assert [c["id"] for c in out] == order
    if weight < 0:
        assert [c["score"] for c in out] == [0.9, 0.5, 0.1]


def test_equal_and_nan_scores_fall_back_to_id_order():
    cands = [{"id": "b", "relevance": 0.4}, {"id": "ab", "relevance": 0.4}, {"id": "a", "relevance": 0.4}]
    assert [c["id"] for c in rank(cands, 0.5, 0.5)] == ["a", "ab", "b"]
    out = rank([{"id": "z", "relevance": 0.9}, {"id": "y", "relevance": 0.1}], float("nan"), 0.5)
    assert [c["id"] for c in out] == ["y", "z"]
    assert out[0]["score"] is None and out[0]["utility"] is None
    assert k.utility_rank("[]", 1, 0.5) == "[]"
    with pytest.raises(ValueError, match=r"^invalid candidates JSON: "):
        k.utility_rank('[{"id": "a"}]', 1, 0.5)


# ---- cascade_decide --------------------------------------------------------------------------

TIERS = [{"tier": "self_reflect", "cost": 1, "expected_confidence": 0.6},
         {"tier": "tool_verify", "cost": 2, "expected_confidence": 0.85},
         {"tier": "human_expert", "cost": 10, "expected_confidence": 0.99}]


@pytest.mark.parametrize("current,target,budget,tiers,answer", [
    (1.3, 0.9, 0, [], '{"decision":"already_confident","confidence":1.0}'),
    (0.5, 0.8, 5, TIERS, '{"decision":"accept","tier":"tool_verify","confidence":0.85,"cost_spent":3.0}'),
    (0.5, 0.8, 2.5, TIERS, '{"decision":"exhausted","best_tier":"self_reflect","confidence":0.6,"cost_spent":1.0}'),
    (0.5, 0.8, 100, [], '{"decision":"exhausted","best_tier":null,"confidence":0.5,"cost_spent":0.0}'),
    (0.7, 0.8, 100, TIERS[:1], '{"decision":"exhausted","best_tier":null,"confidence":0.7,"cost_spent":0.0}'),
    # an unaffordable first tier ends the walk though a later one is cheap
    (0.1, 0.5, 3, [{"tier": "human_expert", "cost": 4, "expected_confidence": 0.9},
                   {"tier": "self_reflect", "cost": 0, "expected_confidence": 0.9}],
     '{"decision":"exhausted","best_tier":null,"confidence":0.1,"cost_spent":0.0}'),
    # the first tier in list order that reaches the target wins over a cheaper later one
    (0.1, 0.5, 100, [{"tier": "human_expert", "cost": 9, "expected_confidence": 0.9},
                     {"tier": "self_reflect", "cost": 1, "expected_confidence": 0.9}],
     '{"decision":"accept","tier":"human_expert","confidence":0.9,"cost_spent":9.0}'),
])
def test_cascade_decisions(current, target, budget, tiers, answer):
    policy = json.dumps({"confidence_target": target, "budget": budget, "tiers": tiers})
    assert k.cascade_decide(current, policy) == answer


def test_cascade_accepts_an_integer_confidence_and_refuses_bad_policy():
    assert json.loads(k.cascade_decide(1, '{"confidence_target": 1, "budget": 0, "tiers": []}'))["confidence"] == 1.0
    with pytest.raises(ValueError, match=r"^invalid policy JSON: "):
        k.cascade_decide(0.5, '{"confidence_target": 1, "budget": 0}')


# ---- plan_evolution --------------------------------------------------------------------------

def plan(components, policy=None, with_policy=True):
    request = {"components": components}
    if with_policy:
        request["policy"] = policy
    return json.loads(k.plan_evolution(json.dumps(request)))


def test_evolution_plan_worked_example():
    out = k.plan_evolution(json.dumps({
        "components": [{"component": "memory", "pressure": 0.8, "cost": 0.8},
                       {"component": "skills", "pressure": 0.45, "cost": 0.5},
                       {"component": "tools", "pressure": 0.1, "cost": 0.2}],
        "policy": {"pressure_threshold": 0, "budget": 1.0}}))
    assert out == (
        '{"decisions":[{"component":"memory","action":"evolve_now","priority":1.0,'
        '"reason":"pressure 0.80, evidence sufficient, priority 1.000 \u2014 evolve now"},'
        '{"component":"skills","action":"defer","priority":0.9,"defer_reason":"budget_exhausted",'
        '"reason":"priority 0.900 but cost 0.50 exceeds remaining budget 0.20 \u2014 deferring"},'
        '{"component":"tools","action":"evolve_now","priority":0.5,'
        '"reason":"pressure 0.10, evidence sufficient, priority 0.500 \u2014 evolve now"}],'
        '"spent":1.0,"evolve_now":["memory","tools"]}')


def test_evolution_skip_and_evidence_deferral():
    out = plan([{"component": "harness"}, {"component": "context", "pressure": 0.9, "evidence": 3, "min_evidence": 5},
                {"component": "tools", "pressure": 0.2}], with_policy=False)
    skip, deferred, at_threshold = out["decisions"]
    assert skip == {"component": "harness", "action": "skip", "priority": 0.0,
                    "reason": "pressure 0.00 below threshold 0.20 \u2014 no cause to evolve"}
    assert deferred["defer_reason"] == "insufficient_evidence"
    assert deferred["reason"] == "under pressure (0.90) but only 3 of 5 evidence \u2014 deferring to avoid overfitting"
    assert at_threshold["action"] == "evolve_now"
    assert out["evolve_now"] == ["tools"]


@pytest.mark.parametrize("cost", [0, -3])
def test_evolution_non_positive_cost_counts_as_one(cost):
    out = plan([{"component": "memory", "pressure": 0.5, "cost": cost}], {"budget": 0.5})
    d = out["decisions"][0]
    assert d["priority"] == 0.5 and d["action"] == "defer"
    assert d["reason"] == "priority 0.500 but cost 1.00 exceeds remaining budget 0.50 \u2014 deferring"


def test_evolution_policy_defaults_and_ties():
    parts = [{"component": c, "pressure": 0.5} for c in ("tools", "memory", "skills")]
    for policy, with_policy in ((None, False), (None, True)):
        out = plan(parts, policy, with_policy)
        assert out["evolve_now"] == ["tools", "memory", "skills"] and out["spent"] == 3.0
    out = plan([{"component": "memory", "pressure": 0.1}], {"budget": 5})
    assert out["decisions"][0]["action"] == "skip"  # threshold stays 0.2
    assert plan([], None) == {"decisions": [], "spent": 0.0, "evolve_now": []}
    with pytest.raises(ValueError, match=r"^invalid request JSON: .*missing field `component`"):
        k.plan_evolution('{"components": [{"pressure": 1}]}')


# ---- maintenance_decide and memory_system_diagnose -------------------------------------------

def test_maintenance_decisions():
    assert k.maintenance_decide("{}") == (
        '{"strategy":"no_op","localized_cost":0.0,"global_cost":0.0,"global_extra_value":0.0,'
        '"global_net_advantage":0.0,"rationale":"No dirty regions \u2014 maintenance is unnecessary."}')
    base = {"dirty_regions": 3, "total_regions": 100, "localized_cost_per_region": 2, "global_cost_per_region": 0.1,
            "global_structural_gain": 0.5, "gain_value": 20}
    g = json.loads(k.maintenance_decide(json.dumps(base)))
    assert (g["strategy"], g["localized_cost"], g["global_cost"], g["global_extra_value"]) == ("global", 6, 10, 10)
    assert g["global_net_advantage"] == pytest.approx(6)
    assert g["rationale"] == ("Global reorganization: its store-wide structural gain (value 10.000) clears the extra "
                              "cost of touching all 100 regions (net +6.000).")
    loc = json.loads(k.maintenance_decide(json.dumps({**base, "gain_value": 2})))
    assert loc["strategy"] == "localized"
    assert loc["rationale"] == ("Localized maintenance: patching 3 dirty region(s) is more cost-efficient than a "
                                "global reorg (global net -3.000 \u2264 0).")
    # gain above 1 counts as 1, a negative cost as 0; a net advantage of exactly 0 stays local
    tie = json.loads(k.maintenance_decide(json.dumps({"dirty_regions": 1, "total_regions": 4,
                                                      "localized_cost_per_region": -5, "global_cost_per_region": 1,
                                                      "global_structural_gain": 7, "gain_value": 4})))
    assert (tie["localized_cost"], tie["global_extra_value"], tie["global_net_advantage"]) == (0, 4, 0)
    assert tie["strategy"] == "localized"
    with pytest.raises(ValueError, match=r"^invalid input JSON: "):
        k.maintenance_decide('{"dirty_regions": -1}')


@pytest.mark.parametrize("stats,scores,bottleneck", [
    ({}, [0.5, 0.5, 0.5, 0.5], "none"),
    ({"facts_created": 10, "facts_superseded": 4}, [0.5, 0.5, 0.5, 0.6], "long_horizon_stability"),
    ({"total_facts": 10, "structured_facts": 10, "total_edges": 60}, [1.0, 0.5, 0.5, 0.5], "representation"),
    ({"total_retrievals": 2, "helpful_retrievals": 5}, [0.5, 1.0, 0.5, 0.5], "retrieval"),
    ({"total_facts": 10, "structured_facts": 5, "total_edges": 0, "total_retrievals": 10, "helpful_retrievals": 3},
     [0.3, 0.3, 0.5, 0.5], "representation"),
    ({"conflicts_resolved": 1, "outstanding_outdated": 3}, [0.5, 0.5, 0.25, 0.5], "update_correctness"),
])
def test_memory_diagnosis(stats, scores, bottleneck):
    out = json.loads(k.memory_system_diagnose(json.dumps(stats)))
    assert list(out) == ["representation_fidelity", "retrieval_precision", "update_correctness",
                         "long_horizon_stability", "overall", "bottleneck", "recommendation", "evaluated"]
    got = [out["representation_fidelity"], out["retrieval_precision"], out["update_correctness"],
           out["long_horizon_stability"]]
    assert got == pytest.approx(scores)
    assert out["overall"] == pytest.approx(sum(scores) / 4)
    assert out["bottleneck"] == bottleneck
    assert out["evaluated"] is (bottleneck != "none")
    if bottleneck == "none":
        assert out["recommendation"] == "No evidence yet \u2014 exercise the store before diagnosing."


# ---- evolution_diagnose / evaluate / apply ---------------------------------------------------

def metrics(succeeded=0, retries=0, tokens=0, failed=0, rejected=0, denials=0, replan_exhausted=0, rate=None):
    te = {"actions_succeeded": succeeded, "total_tokens": tokens, "failed_attempts": failed}
    if rate is not None:
        te["success_rate"] = rate
    return json.dumps({"trajectory_efficiency": te, "verification_strength": {"actions_rejected": rejected},
                       "recovery": {"retries": retries, "replan_exhausted": replan_exhausted},
                       "safety": {"denials": denials}})


def diagnose(**kw):
    return json.loads(k.evolution_diagnose(metrics(**kw)))


@pytest.mark.parametrize("kw,ids", [
    ({"succeeded": 10, "retries": 6}, ["mut-retry-1d6726c9"]),
    ({"succeeded": 10, "retries": 5}, []),
    ({"rate": 0.5, "replan_exhausted": 1}, ["mut-planning-ef668b9c"]),
    ({"replan_exhausted": 9}, []),  # no success rate: the planning rule never fires
    ({"failed": 2}, ["mut-validator-"]),
    ({"failed": 1}, []),
    ({"denials": 1}, ["mut-permission-a98cc9db"]),
    ({"retries": 50, "tokens": 10**9}, []),  # zero successes
    ({"succeeded": 10, "retries": 6, "tokens": 10**6, "failed": 3, "denials": 2, "rate": 0.1, "replan_exhausted": 1},
     ["mut-retry-", "mut-planning-", "mut-retrieval-", "mut-validator-", "mut-permission-"]),
])
def test_diagnosis_rules(kw, ids):
    got = [m["id"] for m in diagnose(**kw)]
    assert len(got) == len(ids)
    for g, want in zip(got, ids):
        assert g.startswith(want) and len(g) == len(want) + (8 if want.endswith("-") else 0)


def test_diagnosed_mutations_in_full():
    retry = diagnose(succeeded=10, retries=6)[0]
    assert list(retry) == ["id", "contract", "rationale", "patch"]
    assert retry["rationale"] == "retries/success = 0.60 exceeds 0.50"
    assert retry["patch"] == {"max_retries": 2, "retry_backoff_ms": 100}
    assert retry["contract"]["component"] == "retry_config"
    tokens = diagnose(succeeded=2, tokens=12000)[0]
    assert tokens["rationale"] == "tokens/success = 6000 exceeds 5000" and tokens["patch"] is None
    assert tokens["contract"]["invariants"] == ["success rate must not drop", "verification strength must hold"]
    assert k.evolution_diagnose("{}") == "[]"
    with pytest.raises(ValueError, match=r"^invalid harness metrics JSON: "):
        k.evolution_diagnose("[")
    with pytest.raises(ValueError, match=r"^invalid evolution config JSON: "):
        k.evolution_diagnose("{}", '{"high_retry_ratio": "x"}')
    assert diagnose(succeeded=10, retries=6) != json.loads(k.evolution_diagnose(metrics(succeeded=10, retries=6),
                                                                                '{"high_retry_ratio": 0.7}'))


def mutation(component, patch=None, mid=None):
    return json.dumps({"id": mid or f"mut-{component}", "rationale": "r", "patch": patch,
                       "contract": {"component": component, "target_failure": "t", "predicted_improvement": "p",
                                    "invariants": [], "falsifying_eval": "f", "rollback": "b"}})


@pytest.mark.parametrize("component,base,cand,decision,reason", [
    ("planning_config", metrics(rate=0.80), metrics(rate=0.77), "reject",
     "success rate regressed 0.800 -> 0.770 (beyond tolerance 0.020)"),
    ("planning_config", metrics(rate=0.60), metrics(rate=0.66), "promote",
     "target improved and no guarded metric regressed on held-out telemetry"),
    ("planning_config", metrics(rate=0.60), metrics(rate=0.64), "reject",
     "target metric did not improve by the required margin on held-out telemetry"),
    ("planning_config", metrics(rate=0.80), metrics(rate=0.79), "reject",
     "target metric did not improve by the required margin on held-out telemetry"),
    ("retry_config", metrics(retries=0), metrics(succeeded=5), "reject",
     "target metric did not improve by the required margin on held-out telemetry"),
    ("retry_config", metrics(retries=10), metrics(succeeded=5, retries=9), "promote", None),
    ("context_budget", metrics(tokens=1000), metrics(succeeded=1, tokens=940), "promote", None),
    ("context_budget", metrics(tokens=1000), metrics(tokens=100), "reject", None),
    ("permission_rule", metrics(denials=3), metrics(denials=2), "needs_approval",
     "mutation passed the regression gate but targets a safety-affecting component (PermissionRule); "
     "human approval required"),
    ("validator", metrics(), metrics(rejected=1), "needs_approval",
     "mutation passed the regression gate but targets a safety-affecting component (Validator); "
     "human approval required"),
])
def test_regression_gate(component, base, cand, decision, reason):
    out = k.evolution_evaluate(mutation(component), base, cand)
    got = json.loads(out)
    assert list(got) == ["decision", "reason"]
    assert got["decision"] == decision
    if reason:
        assert got["reason"] == reason


@pytest.mark.parametrize("args,message", [
    (("nope", "{}", "{}"), r"^invalid mutation JSON: "),
    ((mutation("prompt"), "[", "{}"), r"^invalid baseline metrics JSON: "),
    ((mutation("prompt"), "{}", "["), r"^invalid candidate metrics JSON: "),
    ((mutation("prompt"), "{}", "{}", "["), r"^invalid evolution config JSON: "),
])
def test_gate_argument_errors(args, message):
    with pytest.raises(ValueError, match=message):
        k.evolution_evaluate(*args)


CONFIG = json.dumps({"max_retries": 3, "retry_backoff_ms": 50, "planning_max_replans": 1, "prompt_overlay": "old"})
PROMOTE = json.dumps({"decision": "promote", "reason": "ok"})


def test_apply_answers_config_and_rollback_in_key_order():
    out = k.evolution_apply(CONFIG, mutation("retry_config", {"max_retries": 5}), PROMOTE)
    assert out == ('{"config":{"max_retries":5,"planning_max_replans":1,"prompt_overlay":"old","retry_backoff_ms":50},'
                   '"rollback":{"max_retries":3}}')


def test_blank_overlay_clears_and_rollback_restores():
    approve = json.dumps({"mutation_id": "m1"})
    out = json.loads(k.evolution_apply(CONFIG, mutation("prompt", {"prompt_overlay": "   "}, "m1"), approve, True))
    assert "prompt_overlay" not in out["config"] and out["rollback"] == {"prompt_overlay": "old"}
    bare = json.dumps({"max_retries": 3, "retry_backoff_ms": 50, "planning_max_replans": 1})
    out = json.loads(k.evolution_apply(bare, mutation("prompt", {"prompt_overlay": "be brief"}, "m1"), approve, True))
    assert out["config"]["prompt_overlay"] == "be brief" and out["rollback"] == {"prompt_overlay": ""}
    back = json.loads(k.evolution_apply(json.dumps(out["config"]), mutation("prompt", out["rollback"], "m1"),
                                        approve, True))
    assert back["config"] == json.loads(bare)


NO_DECISION = "non-approved apply requires a decision_json (a PromotionDecision)"
NO_PATCH = "mutation has no concrete config patch to apply"
NOT_PROMOTED = "mutation was not promoted by the regression gate; refusing to apply"
SAFETY = "safety-affecting mutation cannot be auto-applied; requires human approval"


@pytest.mark.parametrize("config,mut,decision,approved,message", [
    ("{}", mutation("retry_config", {"max_retries": 1}), PROMOTE, False, r"^invalid config JSON: .*max_retries"),
    (CONFIG, "[", PROMOTE, False, r"^invalid mutation JSON: "),
    (CONFIG, mutation("retry_config"), None, False, NO_DECISION),  # before the patch check
    (CONFIG, mutation("retry_config", {"max_retries": 1}), "x", False, r"^invalid decision JSON: "),
    (CONFIG, mutation("retry_config"), PROMOTE, False, NO_PATCH),
    (CONFIG, mutation("retry_config", {}), PROMOTE, True, NO_PATCH),
    (CONFIG, mutation("retry_config", {"max_retries": 1}), '{"decision":"needs_approval","reason":"r"}', False,
     NOT_PROMOTED),
    (CONFIG, mutation("retry_config", {"max_retries": 1}), '{"decision":"reject","reason":"r"}', False, NOT_PROMOTED),
    (CONFIG, mutation("prompt", {"prompt_overlay": "x"}), PROMOTE, False, SAFETY),
    (CONFIG, mutation("workflow_topology", {"max_retries": 1}), PROMOTE, False, SAFETY),
])
def test_apply_refusals_in_order(config, mut, decision, approved, message):
    with pytest.raises(ValueError, match=message if message.startswith("^") else "^" + message.replace("(", r"\(")
                       .replace(")", r"\)") + "$"):
        k.evolution_apply(config, mut, decision, approved)


@pytest.mark.parametrize("component", ["prompt", "validator", "permission_rule", "workflow_topology", "retry_config"])
@pytest.mark.parametrize("decision", [None, '{"mutation_id": "other"}', "not json", "true", '"reject"',
                                      '{"decision": "promote", "reason": "r"}', '{"mutation_id": 7}'])
def test_human_approval_must_name_the_mutation(component, decision):
    mut = mutation(component, {"max_retries": 9, "prompt_overlay": "x"}, "mut-1")
    with pytest.raises(ValueError, match="mutation_id") as info:
        k.evolution_apply(CONFIG, mut, decision, True)
    assert "mut-1" in str(info.value)
    out = json.loads(k.evolution_apply(CONFIG, mut, '{"mutation_id": "mut-1", "note": 1}', True))
    assert out["config"]["max_retries"] == 9 and out["rollback"]["max_retries"] == 3


def test_human_approved_accepts_only_a_boolean():
    with pytest.raises(TypeError):
        k.evolution_apply(CONFIG, mutation("retry_config", {"max_retries": 1}), PROMOTE, 1)
