"""The module's fast paths against the paths they stand in front of: win_rate's builtin
against the pybind11 function that takes every other call, the value types' fields as
getset descriptors, and the gate batch's reasons, written only when read."""

import copy
import inspect
import math
import pickle
import struct

import numpy as np
import pytest

import qelt
from conftest import INT64_MAX, INT64_MIN


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def fields(r):
    return (r.wins, r.total, bits(r.rate), bits(r.lower), bits(r.upper))


COUNTS = [(0, 0), (3, 0), (7, 10), (-1, 5), (11, 10), (5, -3), (INT64_MAX, INT64_MAX),
          (INT64_MIN, 4), (1, INT64_MAX), (2**53 + 1, 2**53 + 3)]


@pytest.mark.parametrize("wins, total", COUNTS)
def test_every_call_shape_gives_the_same_summary(wins, total):
    # Exact ints take the builtin's own path; numpy integers, int subclasses and other shapes
    # go through the pybind11 function; all must give the same doubles.
    class Count(int):
        pass

    want = fields(qelt.win_rate(wins, total))
    for call in (
        lambda: qelt.win_rate(wins=wins, total=total),
        lambda: qelt.win_rate(total=total, wins=wins),
        lambda: qelt.win_rate(wins, total=total),
        lambda: qelt.win_rate(np.int64(wins), np.int64(total)),
        lambda: qelt.win_rate(Count(wins), Count(total)),
        lambda: qelt.win_rate(*[wins, total]),
    ):
        assert fields(call()) == want


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda: qelt.win_rate(1.0, 2), TypeError, "win_rate(): wins must be an integer, not float"),
        (lambda: qelt.win_rate(1, True), TypeError, "win_rate(): total must be an integer, not bool"),
        (lambda: qelt.win_rate(2**63, 3), OverflowError, "win_rate(): wins = 9223372036854775808 is outside"),
        (lambda: qelt.win_rate(1, -(2**63) - 1), OverflowError, "win_rate(): total = "),
        (lambda: qelt.win_rate(1), TypeError, "missing argument 'total'"),
        (lambda: qelt.win_rate(1, 2, 3), TypeError, "positional argument"),
        (lambda: qelt.win_rate(1, wins=2), TypeError, "argument 'wins' given twice"),
        (lambda: qelt.win_rate(wins=1, totals=2), TypeError, "unexpected keyword argument 'totals'"),
        (lambda: qelt.win_rate(None, 2), TypeError, "wins must be an integer"),
    ],
)
def test_calls_the_builtin_hands_on_keep_their_errors(call, error, words):
    with pytest.raises(error) as info:
        call()
    assert words in str(info.value)


def test_the_builtin_keeps_the_signature_and_docs():
    assert str(inspect.signature(qelt.win_rate)) == "(wins, total)"
    assert qelt.win_rate.__doc__.startswith("The summary of `wins` out of `total` counted games")
    assert qelt.win_rate.__name__ == "win_rate"


def value_objects():
    grid = qelt.Grid(10)
    grid.try_place(4, 0.25, 0.1, 0.2, 0.3, 0.4)
    gate = qelt.Gate(qelt.GateConfig(0.5, 0.4), qelt.Grid(10))
    verdict = gate.evaluate(qelt.Result(wins=8, losses=2, win_rate_vec=[0.6, 0.9]), 1, 0.8, [0.5])
    return {
        "WinRate": (qelt.win_rate(7, 10), {"wins": 7, "total": 10, "rate": 0.7}),
        "Cell": (grid.get(1, 2, 3, 4), {"program_id": 4, "fitness": 0.25}),
        "Placement": (qelt.Placement(-1, 2, 3, 2**62), {"x": -1, "y": 2, "z": 3, "w": 2**62}),
        "ArchiveStats": (grid.stats(0.25), {"num_elites": 1, "qd_score": 0.0, "obj_max": 0.25}),
        "Nash": (qelt.compute_nash([0.3, 0.2]), {"value": 0.2}),
        "GateResult": (verdict, {"promoted": True, "map_elites_placed": True, "map_elites_improved": False,
                                 "reason": "promoted: Nash=0.600 ≥ 0.500, WR=0.800 (95% CI 0.490–0.943), "
                                           "fills new niche [5,5,5,5]"}),
    }


@pytest.mark.parametrize("name", ["WinRate", "Cell", "Placement", "ArchiveStats", "Nash", "GateResult"])
def test_fields_read_their_values_and_refuse_writes(name):
    obj, want = value_objects()[name]
    for field, value in want.items():
        got = getattr(obj, field)
        assert type(got) is type(value) and got == value, field
        with pytest.raises(AttributeError):
            setattr(obj, field, value)
        assert getattr(type(obj), field).__doc__ is None or isinstance(getattr(type(obj), field).__doc__, str)
    # A copy and a pickled copy read the same fields.
    for other in (copy.copy(obj), pickle.loads(pickle.dumps(obj))):
        assert {f: getattr(other, f) for f in want} == want


@pytest.mark.parametrize("cls, field", [(qelt.WinRate, "rate"), (qelt.Cell, "fitness"), (qelt.Placement, "x"),
                                        (qelt.ArchiveStats, "coverage"), (qelt.Nash, "value"),
                                        (qelt.GateResult, "reason")])
def test_a_field_of_an_uninitialized_object_is_a_type_error(cls, field):
    obj = cls.__new__(cls)
    with pytest.raises(TypeError, match="not initialized"):
        getattr(obj, field)
    # The descriptor checks the type before it reads: another object is refused, not read.
    with pytest.raises(TypeError):
        getattr(cls, field).__get__(object())


def test_fields_of_subclasses_and_nested_values():
    class Named(qelt.Cell):
        pass

    assert Named(3, 0.5).fitness == 0.5 and Named(3, 0.5).program_id == 3
    gate = qelt.Gate(qelt.GateConfig(), qelt.Grid(4))
    verdict = gate.evaluate(qelt.Result(wins=1, losses=1, win_rate_vec=[0.25]), 1, 0.5, [])
    nash = verdict.nash  # a value held by the verdict, read through a reference
    del verdict
    assert nash.value == 0.25 and verdict_rate(gate) == 0.5


def verdict_rate(gate):
    return gate.evaluate(qelt.Result(wins=1, losses=1), 2, 0.1, []).win_rate.rate


def batch_of_every_kind():
    grid = qelt.Grid(10)
    grid.try_place(99, 0.4, 0.5, 0.5, 0.5, 0.5)
    gate = qelt.Gate(qelt.GateConfig(0.5, 0.4), grid)
    n = 6
    wins = np.array([8, 8, 7, 0, 8, 8])
    losses = np.array([2, 2, 3, 0, 2, 2])
    rates = np.array([[0.6, 0.9], [0.6, 0.9], [0.2, 0.9], [0.6, 0.9], [math.nan, 0.9], [0.6, 0.9]])
    fitness = np.array([0.8, 0.8, 0.9, 0.3, 0.95, 0.1])
    behaviours = np.array([[0.5], [0.5], [0.1], [0.2], [0.3], [0.3]])
    return gate.evaluate_many(wins, losses, np.zeros(n, np.int64), rates, np.arange(n), fitness, behaviours)


def test_reasons_are_a_sequence_written_when_read():
    b = batch_of_every_kind()
    want = [
        "promoted: Nash=0.600 ≥ 0.500, WR=0.800 (95% CI 0.490–0.943), beats niche [5,5,5,5] champion (0.400→0.800)",
        "rejected: niche [5,5,5,5] occupied by fitter bot (fitness=0.800)",
        "rejected: Nash=0.200 < 0.500; WR CI lower=0.397 < 0.400",
        "rejected: WR CI lower=0.000 < 0.400",
        "rejected: Nash=NaN < 0.500 (corrupt win-rate list: entry 0 is NaN)",
        "rejected: niche [3,5,5,5] occupied by fitter bot (fitness=0.950)",
    ]
    r = b.reasons
    assert len(r) == len(b) == 6
    assert [r[i] for i in range(6)] == want and list(r) == want
    assert [r[i] for i in range(-6, 0)] == want and [b.reason(i) for i in range(-6, 6)] == want * 2
    assert r[1:5:2] == want[1:5:2] and r[::-1] == want[::-1] and r[7:] == []
    assert r == want and r == tuple(want) and r == b.reasons and not r == want[:-1] and r != "x"
    for index in (6, -7, 2**70):
        with pytest.raises((IndexError, OverflowError)):
            r[index]
    with pytest.raises(TypeError):
        r["0"]
    assert "GateReasons([" in repr(r) and repr(b) == "GateBatch(candidates=6, promoted=1)"
    # The list methods the reasons had: count and index.
    assert [r.count(text) for text in want] == [want.count(text) for text in want] and r.count(7) == 0
    assert [r.index(text) for text in want] == [want.index(text) for text in want]
    assert want[4] in r and "promoted" not in r
    with pytest.raises(ValueError, match="not in the batch"):
        r.index("rejected: nothing")


def test_a_batch_pickles_with_its_reasons_and_refuses_a_forged_state():
    b = batch_of_every_kind()
    for other in (pickle.loads(pickle.dumps(b, protocol=p)) for p in (2, pickle.HIGHEST_PROTOCOL)):
        assert other.reasons == list(b.reasons)
        for name in ("promoted", "placed", "improved", "placement", "nash_value", "rate", "lower", "upper"):
            assert np.array_equal(getattr(other, name), getattr(b, name), equal_nan=True), name
    state = b.__getstate__()
    short = tuple(list(state[:-1]) + [list(state[-1])[:-1]])
    with pytest.raises(TypeError, match="GateBatch: cannot unpickle"):
        type(b).__new__(type(b)).__setstate__(short)
    with pytest.raises(TypeError, match="GateBatch: cannot unpickle"):
        type(b).__new__(type(b)).__setstate__(state[:5])
    wrong_kind = tuple(list(state[:2]) + ["not a list"] + list(state[3:]))
    with pytest.raises(TypeError, match="GateBatch: cannot unpickle"):
        type(b).__new__(type(b)).__setstate__(wrong_kind)
