"""The stand-ins of testing/stand-ins write every file a test waits for whole: under another name
in the same directory, then renamed into place. A test that waits for such a file to appear and
then reads it must never find it empty or half written (a stand-in killed between its open and its
write used to leave an empty pid file behind). Seen through inotify: the file's name only ever
arrives by a rename, and never is created, written or closed after writing under its own name."""
import ctypes
import json
import os
import struct
import subprocess
import time

import pytest

STAND_INS = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "testing", "stand-ins"))

IN_MODIFY = 0x2
IN_CLOSE_WRITE = 0x8
IN_MOVED_TO = 0x80
IN_CREATE = 0x100
KINDS = {IN_MODIFY: "written", IN_CLOSE_WRITE: "closed after writing", IN_MOVED_TO: "renamed into place",
         IN_CREATE: "created"}


class DirectoryEvents:
    """What inotify tells of the entries of one directory, by name."""

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        mask = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE
        assert self.libc.inotify_add_watch(self.fd, os.fsencode(path), mask) >= 0, os.strerror(ctypes.get_errno())

    def kinds(self, name):
        """The kinds of event for `name` so far, in order."""
        seen = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return [kind for entry, kind in seen if entry == name]
            offset = 0
            while offset < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, offset)
                entry = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
                seen += [(entry, text) for bit, text in KINDS.items() if mask & bit]
                offset += 16 + length

    def close(self):
        os.close(self.fd)


def write(path, value):
    path.write_text(json.dumps(value))
    return str(path)


# Each case: the command, its environment and the file to wait for, in the directory "out"; the
# file holds the stand-in's pid and a line feed unless the case gives its text.
def osascript(d):
    env = {"KIV_OSASCRIPT_SCRIPT": write(d / "script.json", {"pid_file": str(d / "out" / "pid")})}
    return [os.path.join(STAND_INS, "osascript")], env, "pid"


def shortcuts(d):
    env = {"KIV_SHORTCUTS_SCRIPT": write(d / "script.json", {"pid_file": str(d / "out" / "pid")})}
    return [os.path.join(STAND_INS, "shortcuts"), "run", "S"], env, "pid"


def swift(d):
    env = {"KIV_SWIFT_FIXTURE": write(d / "fixture.json", {"accounts": {"pid_file": str(d / "out" / "pid")}})}
    return [os.path.join(STAND_INS, "swift"), "-e", "print(1)"], env, "pid"


def helper(d):
    """A helper program that the swiftc stand-in wrote."""
    subprocess.run([os.path.join(STAND_INS, "swiftc"), "helper.swift", "-o", str(d / "helper")], check=True)
    env = {"KIV_HELPER_FIXTURE": write(d / "fixture.json", {"*": {"pid_file": str(d / "out" / "pid")}})}
    return [str(d / "helper"), "status"], env, "pid"


def crontab(d):
    env = {"KIV_CRONTAB_STAND_IN_FILE": str(d / "out" / "table"), "KIV_CRONTAB_STAND_IN_MODE": "hang"}
    return [os.path.join(STAND_INS, "crontab"), "-l"], env, "table.pid"


def launchctl(d):
    env = {"KIV_LAUNCHCTL_STAND_IN_FILE": str(d / "out" / "jobs.json"), "KIV_LAUNCHCTL_STAND_IN_MODE": "hang"}
    return [os.path.join(STAND_INS, "launchctl"), "unload", "x.plist"], env, "jobs.json.pid"


def security(d):
    env = {"KIV_SECURITY_STAND_IN_DIR": str(d / "out"), "KIV_SECURITY_STAND_IN_MODE": "hang"}
    return [os.path.join(STAND_INS, "security"), "find-generic-password", "-s", "s", "-a", "a"], env, ".kiv-test-keychain.pid"


def chromium(d):
    """The browser stand-in hands on a DevTools endpoint's port file as a browser writes its own."""
    port = "9222\n/devtools/browser/x\n"
    (d / "port").write_text(port)
    return ([os.path.join(STAND_INS, "chromium"), "--user-data-dir=%s" % (d / "out")],
            {"FAKE_CHROMIUM_ACTIVE_PORT": str(d / "port")}, "DevToolsActivePort", port)


@pytest.mark.parametrize("stand_in", [osascript, shortcuts, swift, helper, crontab, launchctl, security, chromium])
def test_a_file_a_test_waits_for_appears_whole(tmp_path, stand_in):
    out = tmp_path / "out"
    out.mkdir()
    args, env, name, *text = stand_in(tmp_path)
    events = DirectoryEvents(out)
    process = subprocess.Popen(args, env=dict(os.environ, **env), stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not (out / name).exists() and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        found = (out / name).read_text()
    finally:
        process.kill()
        process.wait()
        kinds = events.kinds(name)
        events.close()
    assert kinds == ["renamed into place"]
    assert found == (text[0] if text else "%d\n" % process.pid)
