"""The one translation from the library's refusal codes to Python exceptions agrees with what
the module documents: every exception the table raises is a row of docs/python.md's exception
table, that table names exactly the exceptions test_any_call.py accepts from any call, and
the codes the docs tie to an exception (an unknown player, memory that cannot be had) raise it
in every enum."""

import builtins
import importlib.util
import pathlib
import re

import pytest

import qelt
from qelt import _qelt

HERE = pathlib.Path(__file__).resolve().parent
DOCS = HERE.parents[1] / "docs" / "python.md"


def _docs_exceptions():
    """The exceptions of the table under "Every refusal is one of these exceptions"."""
    text = DOCS.read_text(encoding="utf-8")
    start = text.index("| exception | when |")
    rows = []
    for line in text[start:].splitlines()[2:]:
        if not line.startswith("|"):
            break
        rows.append(re.match(r"\| `(\w+)` \|", line).group(1))
    return {getattr(builtins, name) for name in rows}


def _accepted_by_any_call():
    spec = importlib.util.spec_from_file_location("_any_call", HERE / "test_any_call.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return set(module.DOCUMENTED)


def test_the_error_table_raises_only_documented_exceptions():
    table = _qelt._error_table
    assert table, "the error table is empty"
    documented = _docs_exceptions()
    assert documented == _accepted_by_any_call()
    for code, exception in table.items():
        assert exception in documented, f"{code} raises {exception.__name__}, not in the docs"


@pytest.mark.parametrize("suffix, exception", [
    ("OutOfMemory", MemoryError),
    ("UnknownPlayer", IndexError),
])
def test_a_cause_is_one_exception_in_every_enum(suffix, exception):
    codes = {c: e for c, e in _qelt._error_table.items() if c.endswith("." + suffix)}
    assert len(codes) >= 2, codes  # the table and at least one more enum
    assert all(e is exception for e in codes.values()), codes


def test_a_refusal_raises_the_tables_exception():
    # One code of each enum through a call that refuses with it.
    table = qelt.PayoffTable(2)
    with pytest.raises(_qelt._error_table["TableError.UnknownPlayer"], match=r"^record\(\): "):
        table.record(0, 5, 1, 0)
    with pytest.raises(_qelt._error_table["TableError.InvalidArgument"],
                       match=r"^PayoffTable\(\): n_players is negative \(-1\)$"):
        qelt.PayoffTable(-1)
    with pytest.raises(_qelt._error_table["RatingsError.UnknownPlayer"], match=r"^ratings\(\): "):
        table.ratings(players=[0, 7])
    with pytest.raises(_qelt._error_table["ZeroSumStatus.InvalidInput"],
                       match=r"^solve_zero_sum\(\): the payoff matrix has a non-finite entry"):
        qelt.solve_zero_sum([[float("nan")]])
