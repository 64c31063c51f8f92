"""Programs that tests hand to the agent supervisor, which refuses to run a command that lives
under a world-writable scratch directory (/tmp, /private/tmp, /var/tmp, /dev/shm): copied into a
directory of the test process's own, outside them, so that the tests run wherever the checkout
sits (a clone under /tmp included).

The directory is "kiv-test-programs/<pid>" under the user's cache directory (the home directory
of the password database, not $HOME, which tests point at scratch homes), mode 0700, removed
when the process exits; those of processes that are gone are removed when the next one makes its
own. The C++ tests do the same (testing/cpp/kiv/testing/private_programs.hpp)."""

import atexit
import os
import pwd
import shutil

_dir = None
_copies = {}


def _remove(path, owner):
    if os.getpid() == owner:
        shutil.rmtree(path, ignore_errors=True)


def private_dir():
    global _dir
    if _dir is None:
        parent = os.path.join(pwd.getpwuid(os.getuid()).pw_dir, ".cache", "kiv-test-programs")
        os.makedirs(parent, exist_ok=True)
        for name in os.listdir(parent):
            if not name.isdigit():
                continue
            try:
                os.kill(int(name), 0)
            except ProcessLookupError:
                shutil.rmtree(os.path.join(parent, name), ignore_errors=True)
            except PermissionError:
                pass
        path = os.path.join(parent, str(os.getpid()))
        shutil.rmtree(path, ignore_errors=True)
        os.mkdir(path, 0o700)
        atexit.register(_remove, path, os.getpid())
        _dir = path
    return _dir


def private_program(program):
    """A copy of `program` (its mode kept) in private_dir(), made once per process."""
    program = os.path.abspath(program)
    if program not in _copies:
        copy = os.path.join(private_dir(), os.path.basename(program))
        n = 2
        while os.path.exists(copy):
            copy = os.path.join(private_dir(), "%s-%d" % (os.path.basename(program), n))
            n += 1
        shutil.copy2(program, copy)
        _copies[program] = copy
    return _copies[program]
