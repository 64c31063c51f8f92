"""An agent flooding its log with 2 GiB, supervised through the module as a Python program has it
(logging left at its defaults): the agent (testing/stand-ins/agent, `yes | head -c`) writes as
fast as it can while the supervisor keeps its live log near its limit (16 MiB). Prints the
agent's throughput, the host's CPU seconds (this process, the agent left out) and the sizes the
logs end with. Meant to be timed as a whole process against another build of the module, the
same program run with each on PYTHONPATH.

    PYTHONPATH=build-bench/python python3 bench/log_flood.py [BYTES]   (after scripts/bench.sh)
"""
import json
import os
import resource
import shutil
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "python", "tests"))
from private_programs import private_program  # noqa: E402  (the supervisor refuses /tmp commands)

BYTES = int(sys.argv[1]) if len(sys.argv) > 1 else 2 << 30


def main():
    home = tempfile.mkdtemp(prefix="kiv-flood-")
    os.environ["HOME"] = home  # read by the supervisor on its first use
    import kiv_runtime
    agent = private_program(os.path.join(REPO, "testing", "stand-ins", "agent"))
    try:
        kiv_runtime.agents_upsert(json.dumps({"id": "flood", "name": "flood", "command": agent,
                                              "args": ["flood", str(BYTES)], "restart": "never"}))
        cpu0 = resource.getrusage(resource.RUSAGE_SELF)
        start = time.perf_counter()
        kiv_runtime.agents_start("flood")
        view = json.loads(kiv_runtime.agents_wait("flood", '["stopped", "errored"]', 600, 20))
        seconds = time.perf_counter() - start
        cpu1 = resource.getrusage(resource.RUSAGE_SELF)
        host_cpu = (cpu1.ru_utime - cpu0.ru_utime) + (cpu1.ru_stime - cpu0.ru_stime)
        log = os.path.join(home, ".kiv", "logs", "flood.stdout.log")
        print(f"agent:    {view['status']} (exit {view['last_exit_code']}), {BYTES / seconds / 1e6:.0f} MB/s "
              f"({seconds:.2f} s)")
        print(f"host cpu: {host_cpu:.2f} s")
        print(f"logs:     live {os.path.getsize(log) / 2**20:.1f} MiB, .1 {os.path.getsize(log + '.1') / 2**20:.1f} MiB")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
