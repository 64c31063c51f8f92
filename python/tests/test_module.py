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


MODULE_FUNCTIONS = [
    "execute",
    "permission_classify",
    "permission_evaluate",
    "permission_record_decision",
    "permission_record_for_fingerprint",
    "gate_skill_deployment",
    "harness_metrics",
    "diagnose_harness_interventions",
    "verify_tool_receipts",
    "crdt_merge",
    "crdt_export",
    "crdt_merge_claims",
    "protocol_version",
]


def test_module_shape():
    assert kiv_runtime.__doc__ == ""
    assert kiv_runtime.__all__ == MODULE_FUNCTIONS
    assert len(kiv_runtime.__all__) == len(set(kiv_runtime.__all__))
    fn = kiv_runtime.protocol_version
    assert fn.__self__ is kiv_runtime
    assert fn.__module__ == "kiv_runtime"
    assert kiv_runtime.__file__.endswith("kiv_runtime.abi3.so")


@pytest.mark.parametrize("name,signature", [
    ("permission_evaluate", "(proposal_json, granted_tier, ledger_path=None)"),
    ("permission_record_decision", "(action_json, approve, reviewer, reason, ledger_path, evidence=None)"),
    ("permission_record_for_fingerprint",
     "(fingerprint, required_tier, approve, reviewer, reason, ledger_path, evidence=None)"),
    ("diagnose_harness_interventions", "(events_jsonl, min_occurrences)"),
    ("verify_tool_receipts", "(claims_json, receipts_json, window_complete=True)"),
    ("crdt_export", "(snapshot_json, versions_json, replica)"),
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
