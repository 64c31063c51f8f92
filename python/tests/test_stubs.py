"""The type stubs written from the entry tables (python/kiv_runtime.pyi in the build tree)
against the built module, with mypy's stubtest, and as a type checker reads them."""
import os
import subprocess
import sys
import textwrap

import kiv_runtime

STUBS_DIR = os.path.dirname(os.path.abspath(kiv_runtime.__file__))


def mypy_env(imports_module=True):
    env = dict(os.environ)
    if not imports_module:
        # The type checker only reads the stubs: no sanitizer runtime needed in its process.
        env.pop("LD_PRELOAD", None)
    env["MYPYPATH"] = STUBS_DIR
    env["PYTHONPATH"] = STUBS_DIR + os.pathsep + env.get("PYTHONPATH", "")
    return env


def test_stubs_match_the_module(tmp_path):
    # Every function and method of the module is in the stubs with its parameters (names, kinds,
    # defaults), and the stubs hold nothing the module lacks.
    assert os.path.exists(os.path.join(STUBS_DIR, "kiv_runtime.pyi"))
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "kiv_runtime", "--concise"],
                         cwd=tmp_path, env=mypy_env(), capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr


def test_a_type_checker_reads_the_stubs(tmp_path):
    program = tmp_path / "user.py"
    program.write_text(textwrap.dedent("""\
        import json
        import kiv_runtime

        report: str = kiv_runtime.verify(json.dumps({"id": "p", "actions": []}), tool_names=["add"])
        same: bool = kiv_runtime.equivalent("{}", "{}")
        version: int = kiv_runtime.protocol_version()
        rt = kiv_runtime.KivRuntime()
        keys: list[str] = rt.state_keys()
        kiv_runtime.verify(1)
        kiv_runtime.verify("{}", max_actions="many")
        rt.state_exists()
        """))
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
                          str(tmp_path / "cache"), str(program)],
                         cwd=tmp_path, env=mypy_env(imports_module=False), capture_output=True, text=True,
                         timeout=600)
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    # The last three calls are wrong, and only they.
    assert [line.split(":")[1] for line in errors] == ["9", "10", "11"], run.stdout + run.stderr
    assert 'incompatible type "int"; expected "str"' in errors[0]
    assert '"max_actions"' in errors[1]
    assert 'Missing positional argument "key"' in errors[2]
