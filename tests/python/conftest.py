"""Shared fixtures of the Python tests: the golden interval table, the C++ oracle, and the
Ctrl-C helpers that stop a call at a chosen poll."""

import os
import pathlib
import subprocess
import time

import pytest
from hypothesis import settings
from qelt import _qelt

# No example database: a run leaves nothing behind in the tree it runs from.
settings.register_profile("qelt", database=None)
settings.load_profile("qelt")

HERE = pathlib.Path(__file__).resolve().parent
GOLDEN_TABLE = HERE.parent / "arena" / "winrate_golden.txt"

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1


def read_golden_table():
    """The rows (total, wins, lower bits, upper bits) of the golden interval table, checked
    against the row count in its header."""
    lines = GOLDEN_TABLE.read_text().splitlines()
    header = lines[1].split()
    assert header[:2] == ["#", "rows"], lines[1]
    rows = []
    for line in lines[2:]:
        total, wins, lower, upper = line.split()
        rows.append((int(total), int(wins), int(lower, 16), int(upper, 16)))
    assert len(rows) == int(header[2]), "the table was not read to its end"
    return rows


class Oracle:
    """The C++ library's own answers (tests/python/arena_oracle.cpp), one line a command."""

    def __init__(self, path):
        # A preloaded sanitizer runtime is for the interpreter; the oracle links its own.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self.process = subprocess.Popen(
            [path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8", env=env
        )

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        assert answer, "the oracle ended"
        return answer.rstrip("\n")

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


@pytest.fixture(scope="module")
def oracle():
    path = os.environ.get("QELT_ARENA_ORACLE")
    if not path:
        pytest.skip("QELT_ARENA_ORACLE is not set (ctest builds the C++ oracle and names it)")
    o = Oracle(path)
    yield o
    o.close()


# Ctrl-C at a chosen point. Every long call polls for signals between chunks of its work;
# the module's test hook (qelt._qelt._testing) counts those polls and makes a chosen one raise
# a real SIGINT in this process, so a test stops a call exactly where it means to, on any
# machine, at any load, with no clock deciding where the signal lands.
HOOK = _qelt._testing

# The bound on the process CPU time from a Ctrl-C to its KeyboardInterrupt: the promise is the
# optimised build's, and under AddressSanitizer the work between two polls runs several times
# slower. CPU time, not wall time: a loaded machine delays the process, not its work.
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")
CTRL_C_BOUND = 1.0 if UNDER_ASAN else 0.1


@pytest.fixture(autouse=True)
def disarmed_hook():
    """Every test starts and ends with the hook disarmed and its count at 0."""
    HOOK.reset()
    yield
    HOOK.reset()


def polls_of(call):
    """Runs `call` to its end and returns the number of polls it made."""
    HOOK.reset()
    try:
        call()
        return HOOK.polls()
    finally:
        HOOK.reset()


def _ctrl_c(arm, call):
    """Arms the hook with `arm()`, runs `call`, checks that it raised KeyboardInterrupt, and
    returns the process CPU seconds from the signal to the exception."""
    HOOK.reset()
    arm()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
        return time.process_time() - HOOK.signal_cpu()
    finally:
        HOOK.reset()


def ctrl_c_at_poll(k, call, at_once=True):
    """Runs `call` with a Ctrl-C at its poll k, checks that it raised KeyboardInterrupt, and
    returns the process CPU seconds from the signal to the exception. at_once=False leaves the
    signal to the poller's own period, as a Ctrl-C from outside is."""
    return _ctrl_c(lambda: HOOK.stop_at_poll(k, at_once), call)


def ctrl_c_after_cpu(seconds, call, at_once=True):
    """ctrl_c_at_poll at the first poll once the call has spent `seconds` of CPU: for a call
    whose poll count varies from run to run (its threads share out the work)."""
    return _ctrl_c(lambda: HOOK.stop_at_cpu(seconds, at_once), call)


def first_poll_cpu(call):
    """Runs `call` to its end and returns (process CPU seconds before its first poll, the
    call's CPU seconds): a call that polls from its start has the first a sliver of the second,
    whatever the machine's speed or load."""
    HOOK.reset()
    try:
        start = time.process_time()
        call()
        whole = time.process_time() - start
        assert HOOK.polls() > 0, "the call never polled"
        return HOOK.first_poll_cpu() - start, whole
    finally:
        HOOK.reset()
