#!/usr/bin/env python3
"""Runs a share of a GoogleTest binary's cases in one process, and sums the results of a tree.

  gtest_shard.py run --index I --total N --results DIR [--case-timeout S] [--deadline S]
                     -- BINARY [ARGS...]
      Runs case number I, I+N, I+2N, ... of the binary's list in one process (a test process
      under the sanitizers costs a quarter of a second to start, more than most cases take).
      Each process writes GoogleTest's XML report into DIR. A case that crashes the process, or
      runs longer than --case-timeout, is recorded as failed (in a report of this script's own) and
      the cases after it go on in a new process; a process that fails after its cases passed (a
      leak found at exit) has each of its cases run again on its own, so the failure is put on the
      case that caused it. Exit status 0 when every case passed.

  gtest_shard.py summary DIR [--slowest K]
      Sums the reports in DIR: prints "N cases passed, M failed out of T", then the failed cases,
      and with --slowest the K slowest cases.
"""
import argparse
import ctypes
import os
import re
import signal
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import quoteattr

RUN = re.compile(r"^\[ RUN      \] (\S+)$")
SANITIZER = re.compile(r"ERROR: (LeakSanitizer|AddressSanitizer)|runtime error: ")
DONE = re.compile(r"^\[ +(OK|FAILED|SKIPPED) +\] (\S+) \((\d+) ms\)$")


def list_cases(cmd):
    out = subprocess.run(cmd + ["--gtest_list_tests"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, errors="replace")
    sys.stdout.write(out.stderr)
    if out.returncode != 0:
        sys.stdout.write(out.stdout)
        raise SystemExit(f"listing the cases of {cmd[0]} failed (exit status {out.returncode})")
    # "Suite." lines, each followed by its "  Case" lines (either may end in "  # parameter").
    cases, suite = [], None
    for line in out.stdout.splitlines():
        name = line.split("#", 1)[0].rstrip()
        if not name:
            continue
        if not line.startswith(" "):
            suite = name if name.endswith(".") else None
        elif suite:
            cases.append(suite + name.strip())
    return cases


def set_parent_death_signal():
    # The test process dies with this script (ctest's own time limit kills only the script).
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class Shard:
    def __init__(self, cmd, results, stem, case_timeout, deadline):
        self.cmd, self.results, self.stem = cmd, results, stem
        self.case_timeout, self.deadline = case_timeout, deadline
        self.reports = 0
        self.failed = []
        self.filter_limit = 100_000  # bytes of one --gtest_filter argument (Linux allows 128 KiB)

    def report_path(self):
        self.reports += 1
        return os.path.join(self.results, f"{self.stem}.{self.reports}.xml")

    def write_own(self, records):
        """records: (case, seconds, failure message or None, skipped)."""
        if not records:
            return
        lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<testsuites>"]
        for case, seconds, failure, skipped in records:
            suite, _, name = case.partition(".")
            result = "skipped" if skipped else "completed"
            lines.append(f"  <testsuite name={quoteattr(suite)}><testcase name={quoteattr(name)} "
                         f"classname={quoteattr(suite)} status=\"run\" result=\"{result}\" "
                         f"time=\"{seconds:.3f}\">")
            if failure:
                lines.append(f"    <failure message={quoteattr(failure)}/>")
            lines.append("  </testcase></testsuite>")
        lines.append("</testsuites>")
        with open(self.report_path(), "w") as f:
            f.write("\n".join(lines) + "\n")

    def run_process(self, cases):
        """Runs cases in one process. Returns (exit status, report path, finished records,
        the case that was running when it ended or None, whether it was killed for time)."""
        report = self.report_path()
        cmd = self.cmd + ["--gtest_filter=" + ":".join(cases), f"--gtest_output=xml:{report}"]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True, preexec_fn=set_parent_death_signal)
        state = {"running": None, "since": time.monotonic(), "finished": [], "outside": False}
        lock = threading.Lock()

        def read():
            for raw in iter(proc.stdout.readline, b""):
                sys.stdout.buffer.write(raw)
                sys.stdout.buffer.flush()
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                m = RUN.match(line)
                with lock:
                    if state["running"] is None and SANITIZER.search(line):
                        state["outside"] = True
                    if m:
                        state["running"], state["since"] = m.group(1), time.monotonic()
                        continue
                    m = DONE.match(line)
                    if m and m.group(2) == state["running"]:
                        failure = "failed" if m.group(1) == "FAILED" else None
                        state["finished"].append((m.group(2), int(m.group(3)) / 1000.0, failure,
                                                  m.group(1) == "SKIPPED"))
                        state["running"] = None

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        timed_out = None
        while proc.poll() is None:
            time.sleep(0.2)
            with lock:
                running, since = state["running"], state["since"]
            now = time.monotonic()
            if running and now - since > self.case_timeout:
                timed_out = f"timed out after {self.case_timeout:.0f} s"
            elif now > self.deadline:
                timed_out = "timed out: the shard ran out of time"
            if timed_out:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
                break
        reader.join(timeout=30)
        with lock:
            return (proc.returncode, report, list(state["finished"]), state["running"], timed_out,
                    state["outside"])

    def run(self, cases, alone=False):
        while cases:
            if time.monotonic() > self.deadline:
                self.write_own([(c, 0.0, "not run: the shard ran out of time", False) for c in cases])
                self.failed += cases
                return
            # One argument holds the filter: a long list goes in several processes.
            batch, length = [], 0
            for case in cases:
                if batch and length + len(case) + 1 > self.filter_limit:
                    break
                batch.append(case)
                length += len(case) + 1
            later = cases[len(batch):]
            rc, report, finished, running, timed_out, outside = self.run_process(batch)
            complete = os.path.exists(report) and not timed_out
            # A sanitizer's report outside any case (leaks are reported at exit) fails the process
            # whatever its status; no case owns it yet.
            if complete and not outside:
                failed = [c for c, _, failure, _ in finished if failure]
                if rc == 0 or (rc == 1 and failed):
                    self.failed += failed
                    cases = later
                    continue
            how = timed_out or describe_exit(rc) + (" after a sanitizer's report" if outside else "")
            if complete or running is None:
                # The process failed outside any case: at exit (a leak report) or before the
                # first one. Alone, a case owns its process's failure.
                if os.path.exists(report):
                    os.remove(report)
                done = {c for c, *_ in finished} if not complete else set()
                if not complete:
                    self.write_own(finished)
                    self.failed += [c for c, _, failure, _ in finished if failure]
                rest = [c for c in batch if c not in done]
                if alone or len(rest) == 1:
                    self.write_own([(c, 0.0, f"the process failed outside the case: {how}", False)
                                    for c in rest])
                    self.failed += rest
                else:
                    for case in rest:
                        self.run([case], alone=True)
                cases = later
                continue
            # A case crashed the process or ran out of time: it fails, the rest go on.
            self.write_own(finished + [(running, 0.0, how, False)])
            self.failed += [c for c, _, failure, _ in finished if failure] + [running]
            done = {c for c, *_ in finished} | {running}
            cases = [c for c in batch if c not in done] + later


def describe_exit(rc):
    if rc is not None and rc < 0:
        try:
            return f"killed by {signal.Signals(-rc).name}"
        except ValueError:
            return f"killed by signal {-rc}"
    return f"exit status {rc}"


def cmd_run(args):
    cmd = args.command[1:] if args.command[:1] == ["--"] else args.command
    os.makedirs(args.results, exist_ok=True)
    stem = f"{os.path.basename(cmd[0])}-{args.index}of{args.total}"
    for old in os.listdir(args.results):
        if old.startswith(stem + "."):
            os.remove(os.path.join(args.results, old))
    mine = list_cases(cmd)[args.index::args.total]
    with open(os.path.join(args.results, stem + ".list"), "w") as f:
        f.write("".join(c + "\n" for c in mine))
    shard = Shard(cmd, args.results, stem, args.case_timeout, time.monotonic() + args.deadline)
    shard.filter_limit = args.filter_limit
    shard.run(mine)
    print(f"\n{len(mine)} cases of {os.path.basename(cmd[0])} (share {args.index} of {args.total}), "
          f"{len(shard.failed)} failed")
    for case in shard.failed:
        print(f"  FAILED {case}")
    return 1 if shard.failed else 0


def read_reports(results):
    """Returns {case: (outcome, seconds, message)} and the cases listed but never reported."""
    cases, listed = {}, set()
    if not os.path.isdir(results):
        print(f"no reports in {results}", file=sys.stderr)
        return cases, listed
    for name in sorted(os.listdir(results)):
        path = os.path.join(results, name)
        # Two binaries may have cases of the same name: a case is named with its binary.
        binary = re.sub(r"-\d+of\d+\..*$", "", name)
        if name.endswith(".list"):
            with open(path) as f:
                listed.update(f"{binary} {line.strip()}" for line in f if line.strip())
            continue
        if not name.endswith(".xml"):
            continue
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError as e:
            print(f"unreadable report {path}: {e}")
            continue
        for tc in root.iter("testcase"):
            case = f"{binary} {tc.get('classname')}.{tc.get('name')}"
            failures = tc.findall("failure")
            if tc.get("status") == "notrun":
                outcome = "disabled"
            elif failures:
                outcome = "failed"
            elif tc.get("result") == "skipped":
                outcome = "skipped"
            else:
                outcome = "passed"
            message = (failures[0].get("message") or "").strip().splitlines() if failures else []
            message = message[0] if message else ""
            cases[case] = (outcome, float(tc.get("time") or 0), message)
    return cases, listed - set(cases)


def cmd_summary(args):
    cases, missing = read_reports(args.results)
    counts = {k: 0 for k in ("passed", "skipped", "failed", "disabled")}
    for outcome, _, _ in cases.values():
        counts[outcome] += 1
    failed = sorted(c for c, (o, _, _) in cases.items() if o == "failed") + sorted(missing)
    total = counts["passed"] + counts["skipped"] + counts["failed"] + len(missing)
    skipped = f" ({counts['skipped']} skipped)" if counts["skipped"] else ""
    print(f"{counts['passed'] + counts['skipped']} cases passed{skipped}, "
          f"{len(failed)} failed out of {total}")
    for case in failed:
        why = cases[case][2] if case in cases else "no result (its shard was stopped)"
        print(f"  FAILED {case}{': ' + why if why else ''}")
    if args.slowest:
        print(f"\n{args.slowest} slowest cases (seconds)")
        for case, (_, seconds, _) in sorted(cases.items(), key=lambda kv: -kv[1][1])[:args.slowest]:
            print(f"{seconds:8.2f} {case}")
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="what", required=True)
    run = sub.add_parser("run")
    run.add_argument("--index", type=int, required=True)
    run.add_argument("--total", type=int, required=True)
    run.add_argument("--results", required=True)
    run.add_argument("--case-timeout", type=float, default=300)
    run.add_argument("--deadline", type=float, default=1500)
    run.add_argument("--filter-limit", type=int, default=100_000, help=argparse.SUPPRESS)
    run.add_argument("command", nargs=argparse.REMAINDER)
    summary = sub.add_parser("summary")
    summary.add_argument("results")
    summary.add_argument("--slowest", type=int, default=0)
    args = parser.parse_args()
    return cmd_run(args) if args.what == "run" else cmd_summary(args)


if __name__ == "__main__":
    sys.exit(main())
