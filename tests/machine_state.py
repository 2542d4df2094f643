# SPDX-License-Identifier: MIT
"""Tests that change what the whole machine shares (the fs.protected_*
switches, the package database) run only when RAW2ZEL_MACHINE_TESTS=1 asks
for them, as .ci/run does; otherwise they skip and say how to run them.
While one runs it holds a lock that every such test on the machine takes,
from this suite or from another checkout's, so that two runs never change
the switches under each other; and a switch that another process changes
all the same fails the test rather than deciding its verdict."""

import contextlib
import fcntl
import os
import threading
import time

VARIABLE = "RAW2ZEL_MACHINE_TESTS"
LOCK = "/run/lock/raw2zel-machine-tests.lock"
# How long a test waits for another run's machine-wide tests to finish.
LOCK_TIMEOUT = 900

_lock_depth = 0
_lock_file = None


def machine_problem(what):
    """Why a test that changes `what` machine-wide does not run, or None."""
    if os.environ.get(VARIABLE) != "1":
        return (f"changes {what} for the whole machine; run with {VARIABLE}=1 to include it "
                "(.ci/run does)")
    if os.geteuid() != 0:
        return f"changing {what} needs root"
    return None


def sysctl_problem(name):
    problem = machine_problem(name)
    if problem:
        return problem
    if not os.access(_switch_path(name), os.W_OK):
        return f"setting {name} needs a writable {_switch_path(name)}"
    return None


@contextlib.contextmanager
def machine_lock():
    """Holds the machine-wide lock of these tests for the block; nested
    blocks of one process share it."""
    global _lock_depth, _lock_file
    if _lock_depth == 0:
        os.makedirs(os.path.dirname(LOCK), exist_ok=True)
        _lock_file = open(LOCK, "a")
        deadline = time.monotonic() + LOCK_TIMEOUT
        while True:
            try:
                fcntl.flock(_lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    _lock_file.close()
                    raise TimeoutError(f"{LOCK} stayed locked for {LOCK_TIMEOUT} s")
                time.sleep(0.1)
    _lock_depth += 1
    try:
        yield
    finally:
        _lock_depth -= 1
        if _lock_depth == 0:
            _lock_file.close()  # releases the lock
            _lock_file = None


def _switch_path(name):
    return "/proc/sys/" + name.replace(".", "/")


def _read(path):
    with open(path) as f:
        return f.read().strip()


class SwitchChanged(AssertionError):
    pass


@contextlib.contextmanager
def sysctl(name, value):
    """Sets the switch NAME to value for the block, under the lock, and
    restores it afterwards. A watcher reads it every few milliseconds
    meanwhile: should anything else change it, the block fails, since what
    it tested was not what it set."""
    path = _switch_path(name)
    with machine_lock():
        old = _read(path)
        changed = []
        done = threading.Event()

        def watch():
            while not done.wait(0.005):
                now = _read(path)
                if now != str(value):
                    changed.append(now)
                    return

        try:
            with open(path, "w") as f:
                f.write(str(value))
            watcher = threading.Thread(target=watch, daemon=True)
            watcher.start()
            try:
                yield
            finally:
                done.set()
                watcher.join()
        finally:
            with open(path, "w") as f:
                f.write(old)
        if changed:
            raise SwitchChanged(f"{name} was set to {changed[0]} by another process while the "
                                f"test relied on {value}: its verdict would mean nothing")
