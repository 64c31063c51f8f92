"""CRDT merges of LWW maps and claim registries, and the export of a snapshot."""
import itertools
import json

import pytest

import kiv_runtime as k


def reg(value, version, replica):
    return {"value": value, "version": version, "replica": replica}


def test_merge_of_nothing():
    assert k.crdt_merge("[]") == '{"registers":{},"state":{}}'
    assert k.crdt_merge_claims("[]") == '{"owners":{},"registry":{}}'


def test_merge_gives_the_same_answer_in_every_input_order():
    replicas = [
        {"k": reg("a", 4, "a"), "m": reg({"z": 1, "a": 2}, 1, "a")},
        {"k": reg("b", 4, "b"), "n": reg(None, 0, "b")},
        {"k": reg("c", 3, "c"), "m": ["m2", 1, "b"]},
        {"k": ["old", 1, "z"]},
    ]
    answers = {k.crdt_merge(json.dumps(list(order))) for order in itertools.permutations(replicas)}
    assert answers == {
        '{"registers":{"k":{"replica":"b","value":"b","version":4},"m":{"replica":"b","value":"m2","version":1},'
        '"n":{"replica":"b","value":null,"version":0}},"state":{"k":"b","m":"m2","n":null}}'
    }


def test_claims_first_claim_wins_in_every_order():
    registries = [
        {"t": {"claimant": "ann", "version": 2, "replica": "a"}},
        {"t": {"claimant": "bob", "version": 2, "replica": "b", "note": "ignored"}, "u": ["cy", 7, "b"]},
        {"u": {"claimant": "dee", "version": 8, "replica": "a"}},
    ]
    answers = {k.crdt_merge_claims(json.dumps(list(order))) for order in itertools.permutations(registries)}
    assert answers == {
        '{"owners":{"t":"ann","u":"cy"},"registry":{"t":{"claimant":"ann","replica":"a","version":2},'
        '"u":{"claimant":"cy","replica":"b","version":7}}}'
    }
    earlier = registries + [{"t": ["eve", 1, "z"]}]
    assert json.loads(k.crdt_merge_claims(json.dumps(earlier)))["owners"]["t"] == "eve"


def test_export_feeds_merge():
    exported = k.crdt_export('{"k":1,"obj":{"b":[],"a":null}}', '{"obj":3,"other":9}', "dev")
    assert json.loads(exported) == {"k": reg(1, 0, "dev"), "obj": reg({"a": None, "b": []}, 3, "dev")}
    assert '"obj":{"value":{"a":null,"b":[]},"version":3,"replica":"dev"}' in exported
    merged = json.loads(k.crdt_merge(json.dumps([json.loads(exported), {"k": reg(2, 1, "peer")}])))
    assert merged["state"] == {"k": 2, "obj": {"a": None, "b": []}}


@pytest.mark.parametrize("call,pattern", [
    (lambda: k.crdt_merge("{}"), r"invalid replicas JSON: invalid type: map, expected a sequence at line 1 column 0"),
    (lambda: k.crdt_merge('[["v",1,"r"]]'), r"invalid replicas JSON: invalid type: sequence, expected a map at .*"),
    (lambda: k.crdt_merge('[{"k":{"version":1,"replica":"r"}}]'), r"invalid replicas JSON: missing field `value` at .*"),
    (lambda: k.crdt_merge('[{"k":["v",3]}]'),
     r"invalid replicas JSON: invalid length 2, expected struct LwwRegister with 3 elements at .*"),
    (lambda: k.crdt_merge_claims('{"t":["a",1,"r"]}'), r"invalid registries JSON: invalid type: map, expected a sequence .*"),
    (lambda: k.crdt_merge_claims('[{"t":{"claimant":"a","version":1}}]'), r"invalid registries JSON: missing field `replica` .*"),
    (lambda: k.crdt_export("[1]", "{", "d"), r"invalid snapshot JSON: invalid type: sequence, expected a map .*"),
    (lambda: k.crdt_export("{}", '{"k":-1}', "d"), r"invalid versions JSON: invalid value: integer `-1`.*"),
    (lambda: k.crdt_export("{}", '{"k":1.5}', "d"), r"invalid versions JSON: invalid type: floating point `1.5`.*"),
])
def test_reading_errors(call, pattern):
    with pytest.raises(ValueError, match="^" + pattern + "$"):
        call()
