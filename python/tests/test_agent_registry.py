"""The local agent registry's five functions on a temporary registry directory."""
import json
import pathlib

import pytest

import kiv_runtime as k


def test_an_agent_registers_beats_and_leaves(tmp_path):
    reg = str(tmp_path / "registry")
    assert k.list_agents(reg) == "[]"
    assert k.register_agent(json.dumps({"name": "w", "dashboard_url": "http://127.0.0.1:9", "port": 9}), reg) == "null"
    [entry] = json.loads(k.list_agents(registry_path=reg))
    assert entry["name"] == "w" and entry["status"] == "idle" and entry["port"] == 9
    assert entry["registered_at"] == entry["last_heartbeat_at"] > 0
    assert k.agent_heartbeat("w", reg) == '{"refreshed":true}'
    assert k.agent_heartbeat("ghost", reg) == '{"refreshed":false}'
    assert not (tmp_path / "registry" / "ghost.json").exists()
    assert k.reap_stale_agents(3600, reg) == "[]"
    assert k.unregister_agent("w", reg) == "null"
    assert k.unregister_agent("w", reg) == "null"
    assert k.list_agents(reg) == "[]"


def test_reap_returns_the_removed_names(tmp_path):
    reg = str(tmp_path)
    k.register_agent('{"name":"old","dashboard_url":"u","registered_at":1,"last_heartbeat_at":1}', reg)
    k.register_agent('{"name":"new","dashboard_url":"u"}', reg)
    assert k.reap_stale_agents(60, reg) == '["old"]'
    assert [e["name"] for e in json.loads(k.list_agents(reg))] == ["new"]


def test_default_registry_under_home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    k.register_agent('{"name":"d","dashboard_url":"u"}')
    assert (tmp_path / ".kiv" / "registry" / "d.json").is_file()
    assert json.loads(k.list_agents())[0]["name"] == "d"


def test_errors(tmp_path):
    reg = tmp_path / "never"
    with pytest.raises(RuntimeError, match=r"^invalid AgentEntry JSON: missing field `dashboard_url`"):
        k.register_agent('{"name":"w"}', str(reg))
    assert not reg.exists()
    with pytest.raises(RuntimeError) as err:
        k.agent_heartbeat("a/b", str(tmp_path))
    assert str(err.value) == "invalid agent name (must be non-empty, alphanumeric + `-_.`): a/b"
    with pytest.raises(OverflowError):
        k.reap_stale_agents(-1, str(reg))
    with pytest.raises(OverflowError):
        k.reap_stale_agents(2**64, str(reg))
    assert not reg.exists()
    with pytest.raises(TypeError):
        k.list_agents(pathlib.Path(tmp_path))
    with pytest.raises(TypeError):
        k.unregister_agent(None, str(tmp_path))


def test_long_names_are_quoted_by_their_start_and_length(tmp_path):
    reg = str(tmp_path)
    bad = "/" * 4_000_000
    invalid = "invalid agent name (must be non-empty, alphanumeric + `-_.`): " + "/" * 200 + \
        " (first 200 of 4000000 bytes)"
    for call in (lambda: k.unregister_agent(bad, reg), lambda: k.agent_heartbeat(bad, reg),
                 lambda: k.register_agent(json.dumps({"name": bad, "dashboard_url": "u"}), reg)):
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == invalid


def test_no_home_directory(monkeypatch):
    monkeypatch.delenv("HOME", raising=False)
    monkeypatch.delenv("USERPROFILE", raising=False)
    with pytest.raises(RuntimeError, match="^could not resolve home directory$"):
        k.list_agents()


def test_signatures():
    assert k.register_agent.__text_signature__ == "(entry_json, registry_path=None)"
    assert k.reap_stale_agents.__text_signature__ == "(max_age_secs, registry_path=None)"
    assert k.list_agents.__text_signature__ == "(registry_path=None)"
