"""Shared fixtures of the Python tests: the golden interval table and the C++ oracle."""

import os
import pathlib
import subprocess

import pytest
from hypothesis import settings

# No example database: a run leaves nothing behind in the tree it runs from.
settings.register_profile("qelt", database=None)
settings.load_profile("qelt")

HERE = pathlib.Path(__file__).resolve().parent
GOLDEN_TABLE = HERE.parent / "winrate_golden.txt"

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
