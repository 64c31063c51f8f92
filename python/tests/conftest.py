import os
import signal
import sys

import pytest

from daemon_support import SETTINGS, FakeDaemon

build = os.environ.get("KIV_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
sys.path.insert(0, os.path.join(os.path.abspath(build), "python"))

# No test reaches the user's real crontab or launchd: both programs are the stand-ins.
_STAND_INS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "stand-ins")
os.environ["KIV_CRONTAB_BIN"] = os.path.abspath(os.path.join(_STAND_INS, "crontab"))
os.environ["KIV_LAUNCHCTL_BIN"] = os.path.abspath(os.path.join(_STAND_INS, "launchctl"))

# A child of fork() made while other threads of the parent allocate can wait for ever for a lock
# of the AddressSanitizer runtime's allocator that one of them held at the fork: GCC 12's runtime
# takes none of its locks around a fork, where glibc's malloc takes all of its own. Tests that fork
# beside running threads are marked `fork`; under the preloaded sanitizer runtime they are
# skipped, and the test command runs them in the optimised tree, with the system's allocator.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def pytest_configure(config):
    config.addinivalue_line("markers", "fork: forks beside other running threads (needs the system's allocator)")


def pytest_collection_modifyitems(config, items):
    if not UNDER_ASAN:
        return
    skip = pytest.mark.skip(reason="forks beside running threads: the sanitizer's allocator is not fork-safe "
                                   "(run in the optimised tree)")
    for item in items:
        if item.get_closest_marker("fork"):
            item.add_marker(skip)


@pytest.fixture
def default_sigint_handler():
    """Ctrl-C raises KeyboardInterrupt during the test, as in an interactive program. A process
    started in the background by a shell inherits SIGINT ignored, and Python then leaves it so."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture(scope="module")
def daemon_process():
    """One fake daemon per test module; `daemon` resets it before each test."""
    d = FakeDaemon()
    yield d
    d.close()


@pytest.fixture
def daemon(daemon_process, tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    for name in SETTINGS:
        monkeypatch.delenv(name, raising=False)
    daemon_process.reset()
    monkeypatch.setenv("KIV_DAEMON_URL", daemon_process.url)
    return daemon_process
