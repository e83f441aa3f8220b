"""The module as a Python library: its stub matches it, every value type pickles and copies
to an equal value, help() and inspect.signature show each call's keywords, and a call whose
arguments do not fit says which argument is at fault."""

# Needs: mypy

import copy
import inspect
import math
import os
import pathlib
import pickle
import subprocess
import sys
import threading

import numpy as np
import pytest

import qelt
from conftest import CTRL_C_BOUND, HOOK, ctrl_c_at_poll, first_poll_cpu, polls_of

HERE = pathlib.Path(__file__).resolve().parent


def test_the_stub_matches_the_module():
    # stubtest imports the module as this interpreter finds it (the build folder under ctest,
    # the installed package in a virtual environment) and compares every name, signature and
    # default with _qelt.pyi: the command docs/python.md gives, as it gives it, no allowlist.
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "qelt._qelt"],
        capture_output=True, text=True, env={**os.environ, "MYPY_CACHE_DIR": os.devnull},
        timeout=280,
    )
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.parametrize("name", ["Cell", "Placement", "ArchiveStats"])
def test_the_stub_lists_each_value_types_fields_in_their_order(name):
    # The classes' properties, repr, pickle state and fast getters come from one field list in
    # C++ (exposed as _fields); the stub is written by hand, so it is checked against it here,
    # order included (the order of the repr, the pickle state and the byte form).
    import ast
    tree = ast.parse((pathlib.Path(qelt.__file__).parent / "_qelt.pyi").read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == name)
    props = [f.name for f in cls.body if isinstance(f, ast.FunctionDef)
             and any(isinstance(d, ast.Name) and d.id == "property" for d in f.decorator_list)]
    fields_ = getattr(qelt, name)._fields
    assert props == list(fields_)
    # Each field is a fast getter of its own, with the repr naming the fields in that order.
    assert all(type(getattr(getattr(qelt, name), f)).__name__ == "getset_descriptor"
               for f in fields_)


def fields(value):
    """The public state of a value, recursively, with doubles by their bits (NaN == NaN)."""
    if isinstance(value, float):
        return ("float", value.hex())
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, (list, tuple)):
        return tuple(fields(v) for v in value)
    if isinstance(value, dict):
        return tuple(sorted((k, fields(v)) for k, v in value.items()))
    if type(value).__module__.startswith("qelt"):
        names = sorted(n for n in dir(type(value)) if not n.startswith("_")
                       and not callable(getattr(type(value), n)))
        return (type(value).__name__, tuple((n, fields(getattr(value, n))) for n in names))
    return value


def _gate_result():
    grid = qelt.Grid(10)
    gate = qelt.Gate(qelt.GateConfig(0.5, 0.4), grid)
    return gate.evaluate(qelt.Result(wins=8, losses=2, win_rate_vec=[0.6, float("nan")]),
                         7, 0.8, [0.5, 0.5])


def _gate_batch():
    gate = qelt.Gate(qelt.GateConfig(0.5, 0.4), qelt.Grid(10))
    return gate.evaluate_many([8, 1], [2, 9], [0, 0], [[0.6, 0.7], [0.9, float("nan")]], [7, 8],
                              [0.8, -0.0], [[0.5, 0.5, 0.5], [0.1, 0.2, 0.3]])


def _archive_stats():
    grid = qelt.Grid(10)
    grid.try_place(1, 0.75, 0.5, 0.5, 0.5, 0.5)
    grid.try_place(2, float("nan"), -0.5, 0.5, 0.5, 0.5)
    return grid.stats(qd_offset=-0.25)


def _rated_table():
    table = qelt.PayoffTable(3)
    table.record(0, 2, 5, 1, 2)
    table.record(1, 0, 3, 4)
    return table


VALUES = [
    qelt.win_rate(8, 10),
    qelt.win_rate(-1, 3),
    qelt.MatchOutcome(opponent_bot_id="b1", opponent_name="rock", candidate_slot=1, winner=2,
                      scores=[3, -4], turns=17, err="timeout"),
    qelt.Result(wins=3, losses=2, draws=1, errors=4, win_rate_vec=[0.25, -0.0, float("nan")],
                candidate_endpoint="http://c", outcomes=[qelt.MatchOutcome(winner=1)],
                opponent_win_rates={"a": 0.5, "b": float("inf")}),
    qelt.compute_nash([0.7, 0.3, 0.3]),
    qelt.Cell(2**63 - 1, float("-inf")),
    qelt.Cell(-5, float("nan")),
    qelt.Placement(-(2**63), 0, 3, 10),
    qelt.GateConfig(nash_threshold=0.55, win_rate_lower_bound=-1e-300),
    _gate_result(),
    _gate_batch(),
    _archive_stats(),
    qelt.Grid(10).stats(),
    qelt.Bot("b7", "paper", endpoint_url="http://p", secret="s3cret", rating_mu=1500.25),
    qelt.solve_zero_sum([[0.0, -1.5, 1.0], [1.0, 0.0, -1.0]]),
    _rated_table().ratings(players=[2, 0], draws="loss", prior=0.5),
]


def _meta_nash():
    table = qelt.PayoffTable(4)
    for k in range(3):
        table.record(k, (k + 1) % 3, 6, 2, 2)
    table.retire(3)
    return table.meta_nash()


VALUES.append(_meta_nash())


def _table():
    table = qelt.PayoffTable(3)
    table.record(0, 2, 5, 1, 2)
    table.record(1, 0, 0, 2**62)
    return table


def test_a_payoff_table_pickles_and_copies_to_the_same_counts():
    table = _table()
    for back in (pickle.loads(pickle.dumps(table)), copy.copy(table), copy.deepcopy(table)):
        assert back is not table and len(back) == len(table)
        assert fields(back.counts()) == fields(table.counts())
    before = fields(table.counts())
    back = copy.copy(table)
    back.record(0, 1, 1, 0)
    assert fields(table.counts()) == before  # a copy, not a view


@pytest.mark.parametrize("value", VALUES, ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("how", ["pickle", "copy", "deepcopy"])
def test_every_value_type_round_trips(value, how):
    if how == "pickle":
        back = pickle.loads(pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL))
    else:
        back = getattr(copy, how)(value)
    assert type(back) is type(value)
    assert back is not value
    assert fields(back) == fields(value)


@pytest.mark.parametrize("value", VALUES, ids=lambda v: type(v).__name__)
def test_equality_is_by_value_and_false_against_other_kinds(value):
    twin = copy.deepcopy(value)
    assert value == twin and not (value != twin)
    for other in (3, None, "x", object(), qelt.Grid(2)):
        assert (value == other) is False and value != other
    assert type(value).__hash__ is None or isinstance(value, qelt.Placement)


def test_equality_compares_every_field_doubles_by_their_bits():
    cell = qelt.Cell(1, float("nan"))
    assert cell == qelt.Cell(1, float("nan")) and cell != qelt.Cell(2, float("nan"))
    assert qelt.GateConfig(0.0, 0.5) != qelt.GateConfig(-0.0, 0.5)
    assert qelt.GateConfig(0.25, 0.5) != qelt.GateConfig(0.25, 0.75)
    assert qelt.compute_nash([0.5, 0.5]) != qelt.compute_nash([0.5, 0.25])
    assert qelt.compute_nash([0.5, float("nan")]) == qelt.compute_nash([0.5, float("nan")])
    assert qelt.MatchOutcome(err="x") != qelt.MatchOutcome(err=None)
    assert qelt.Result(outcomes=[qelt.MatchOutcome(turns=2)]) != \
        qelt.Result(outcomes=[qelt.MatchOutcome(turns=3)])
    assert qelt.Bot("a", "b", secret="s") != qelt.Bot("a", "b", secret="t")


def test_a_pickled_bot_keeps_its_secret_and_its_repr_still_hides_it():
    bot = pickle.loads(pickle.dumps(qelt.Bot("b", "n", secret="hunter2")))
    assert bot.secret == "hunter2"
    assert "hunter2" not in repr(bot)


def test_unpickled_nash_arrays_are_owned_and_read_only():
    nash = pickle.loads(pickle.dumps(qelt.compute_nash([0.2, 0.2])))
    assert not nash.mix.flags.writeable and nash.mix.flags.owndata
    assert nash.mix.tolist() == [0.5, 0.5]


@pytest.mark.parametrize("cls, state", [
    (qelt.WinRate, (1, 2)),
    (qelt.Cell, "not a tuple"),
    (qelt.Placement, (1, 2, 3, 4, 5)),
    (qelt.Grid, (b"QELTGRID",)),
    (qelt.ZeroSum, ([1.0], [1.0], 0.0)),
    (qelt.PayoffTable, (np.zeros((2, 2), np.int64), np.eye(2, dtype=np.int64), np.zeros((2, 2), np.int64))),
    (qelt.PayoffTable, (np.zeros((2, 3), np.int64),) * 3),
    (qelt.PayoffTable, (b"QELTPTAB" + bytes(40),)),
    (qelt.PayoffTable, ("not bytes",)),
    (qelt.MetaNash, ([0], [1.0], [0.0], 0.0, 0.0, "maxent", "half")),
    (qelt.MetaNash, ([0, 1], [1.0], [0.0], 0.0, 0.0, "maxent", "half", True)),
    (qelt.ArchiveStats, (1, 0.5)),
    (qelt.GateBatch, ([True],)),
])
def test_a_forged_pickle_state_is_refused(cls, state):
    obj = cls.__new__(cls)
    with pytest.raises((TypeError, ValueError), match=cls.__name__):
        obj.__setstate__(state)


# Made only by the module: pybind11's __init__ refuses every call, and has no signature.
MODULE_MADE = (qelt.WinRate, qelt.Nash, qelt.GateResult, qelt.ZeroSum, qelt.ArchiveStats,
               qelt.GateBatch, qelt.MetaNash, qelt.Ratings)


def test_every_public_call_has_a_signature_with_its_keywords():
    for name in qelt.__all__:
        obj = getattr(qelt, name)
        if not isinstance(obj, type):
            inspect.signature(obj)  # raises ValueError when there is none
            continue
        if obj not in MODULE_MADE:
            inspect.signature(obj)
        for member_name, member in vars(obj).items():
            if not member_name.startswith("_") and callable(member):
                inspect.signature(getattr(obj, member_name))
    assert str(inspect.signature(qelt.Result)) == (
        "(wins=0, losses=0, draws=0, errors=0, win_rate_vec=[], *, candidate_endpoint='', "
        "outcomes=[], opponent_win_rates={})")
    assert str(inspect.signature(qelt.GateConfig)) == "(nash_threshold=0.0, win_rate_lower_bound=0.0)"
    assert list(inspect.signature(qelt.Grid.try_place).parameters) == [
        "self", "program_id", "fitness", "aggression", "economy", "exploration", "formation",
        "count", "variance"]
    assert list(inspect.signature(qelt.Grid(2).get).parameters) == ["x", "y", "z", "w"]
    assert str(inspect.signature(qelt.fictitious_play_nash)) == "(win_rates, iterations=1000)"
    # help() shows the signature, derived from the binding's keywords, then the contract.
    assert qelt.Grid.get.__text_signature__ == "(self, x, y, z, w)"
    assert qelt.Grid.get.__doc__.startswith("The elite stored at (x, y, z, w)")


GRID = qelt.Grid(3)
GRID_WITH_ELITE = qelt.Grid(3)
GRID_WITH_ELITE.try_place(1, 0.5, 0.5, 0.5, 0.5, 0.5)

ERRORS = [
    (lambda: GRID.get(1, 2, 3), TypeError, r"^get\(\): missing argument 'w'$"),
    (lambda: GRID.get(1, 2, 3, 4, 5), TypeError, r"^get\(\): takes 4 positional arguments but 5"),
    (lambda: GRID.get(1, 2, 3, 4, x=1), TypeError, r"^get\(\): argument 'x' given twice$"),
    (lambda: GRID.get(1, 2, 3, 4, q=1), TypeError, r"^get\(\): unexpected keyword argument 'q'$"),
    (lambda: GRID.get(1, 2, 3, 2.5), TypeError, r"^get\(\): w must be an integer, not float$"),
    (lambda: qelt.Grid.from_bytes("abc"), TypeError,
     r"^Grid\.from_bytes\(\): data must be bytes, not str$"),
    (lambda: qelt.Grid.from_bytes(b"abc"), ValueError, r"^Grid\.from_bytes\(\): data: "),
    (lambda: GRID.merge(None), TypeError, r"^merge\(\): other must be a Grid, not NoneType$"),
    (lambda: qelt.Grid(), TypeError, r"^Grid\(\): missing size, or bins and ranges for a boxed grid$"),
    (lambda: qelt.Gate(None, GRID), TypeError, r"^Gate\(\): config must be a GateConfig"),
    (lambda: qelt.Gate(qelt.GateConfig(), None), TypeError, r"^Gate\(\): grid must be a Grid"),
    (lambda: qelt.Gate(qelt.GateConfig(), GRID).evaluate([], 1, 0.5, [0.5]), TypeError,
     r"^evaluate\(\): result must be a Result, not list$"),
    (lambda: qelt.compute_from_result(3), TypeError,
     r"^compute_from_result\(\): result must be a Result, not int$"),
    (lambda: qelt.win_rate(1, 2, 3), TypeError, r"^win_rate\(\): takes 2 positional arguments"),
    (lambda: qelt.MatchOutcome(opponent_bot_id=3), TypeError,
     r"^MatchOutcome\(\): opponent_bot_id must be a str, not int$"),
    (lambda: qelt.MatchOutcome("x"), TypeError, r"^MatchOutcome\(\): takes 0 positional"),
    (lambda: qelt.select_diverse(None, 1, qelt.Generator(1)), TypeError,
     r"^select_diverse\(\): pool must be a list, not NoneType$"),
    (lambda: qelt.select_diverse([], 1, "42"), TypeError,
     r"^select_diverse\(\): rng must be a qelt.Generator or an int seed, not str$"),
    (lambda: qelt.Generator(1).below(), TypeError, r"^below\(\): missing argument 'bound'$"),
    (lambda: qelt.Cell(1), TypeError, r"^Cell\(\): missing argument 'fitness'$"),
    (lambda: qelt.Placement(1, 2, 3, "4"), TypeError, r"^Placement\(\): w must be an integer"),
    (lambda: qelt.sample_opponents([1.0], 1, np.random.default_rng(42)), TypeError,
     r"^sample_opponents\(\): rng must be a qelt.Generator or an int seed, not numpy\.random"
     r"\._generator\.Generator \(.*pass qelt\.Generator\(seed\), or the seed itself\)$"),
    (lambda: qelt.PayoffTable(2).record(0, 1), TypeError, r"^record\(\): missing argument 'wins'$"),
    (lambda: qelt.pfsp_weights([0.5], weighting=3), TypeError,
     r"^pfsp_weights\(\): weighting must be a str, not int$"),
    # Memory that cannot be had, refused by size before anything is allocated, naming the
    # argument: a broadcast view is never materialised, a count never turned into memory.
    (lambda: qelt.solve_zero_sum(np.broadcast_to(1.0, (10**5, 10**5))), MemoryError,
     r"^solve_zero_sum\(\): payoff: 10000000000 items of 8 bytes need 74\.5 GiB, more than "
     r"the [0-9.]+ GiB this process can have$"),
    (lambda: qelt.win_rates(np.broadcast_to(1, (10**6, 10**6)), [[1]]), MemoryError,
     r"^win_rates\(\): wins: 1000000000000 items of 8 bytes"),
    (lambda: qelt.Grid(3).get_many(np.broadcast_to(0.5, (10**11, 4))), MemoryError,
     r"^get_many\(\): behaviors: 400000000000 items of 8 bytes"),
    (lambda: GRID_WITH_ELITE.sample_elites(10**10, 1), MemoryError,
     r"^sample_elites\(\): n: 10000000000 items"),
    (lambda: qelt.sample_opponents([1.0], 2**62, 1), MemoryError, r"^sample_opponents\(\): n: "),
    (lambda: qelt.Generator(1).permutation(2**62), MemoryError, r"^permutation\(\): k: "),
    (lambda: qelt.PayoffTable(2**24), MemoryError, r"^PayoffTable\(\): n_players: "),
    (lambda: qelt.PayoffTable(2**24 + 1), ValueError, r"^PayoffTable\(\): n_players = 16777217"),
    # An object made by __new__ alone holds nothing and is refused, never read.
    (lambda: len(qelt.Grid.__new__(qelt.Grid)), TypeError,
     r"^this Grid was made by Grid\.__new__ without __init__ and holds nothing to use$"),
    (lambda: qelt.Gate(qelt.GateConfig(), qelt.Grid.__new__(qelt.Grid)), TypeError,
     r"^this Grid was made by Grid\.__new__"),
    (lambda: qelt.Result(outcomes=[qelt.MatchOutcome.__new__(qelt.MatchOutcome)]), TypeError,
     r"^this MatchOutcome was made by"),
    (lambda: qelt.WinRate(), TypeError,
     r"^WinRate objects are made by the module's calls, not by WinRate\(\)$"),
    (lambda: pickle.dumps(qelt.Gate(qelt.GateConfig(), GRID), protocol=0), TypeError,
     r"^cannot pickle 'Gate' object$"),
    # A numpy generator draws other numbers: the error says what to pass.
    (lambda: GRID_WITH_ELITE.sample_elites(1, np.random.default_rng(1)), TypeError,
     r"pass qelt\.Generator\(seed\), or the seed itself\)$"),
    (lambda: GRID_WITH_ELITE.sample_elites(1, -1), OverflowError,
     r"^sample_elites\(\): rng = -1 is outside the uint64 range$"),
    (lambda: GRID_WITH_ELITE.sample_elites(1, True), TypeError,
     r"^sample_elites\(\): rng must be a qelt\.Generator or an int seed, not bool$"),
    # Both spellings of a keyword at once are one argument given twice over.
    (lambda: GRID.add([1], [0.5], behaviors=[[0.5] * 4], behaviours=[[0.5] * 4]), TypeError,
     r"^add\(\): unexpected keyword argument 'behaviours'$"),
]


@pytest.mark.parametrize("call, error, pattern", ERRORS)
def test_a_call_that_does_not_fit_names_the_argument(call, error, pattern):
    with pytest.raises(error, match=pattern):
        call()


def test_a_refused_call_changes_nothing():
    grid = qelt.Grid(3)
    grid.try_place(1, 0.5, 0.5, 0.5, 0.5, 0.5)
    before = grid.to_bytes()
    with pytest.raises(TypeError):
        grid.merge(None)
    with pytest.raises(TypeError):
        grid.try_place(2, 0.9, 0.5, 0.5, 0.5)
    assert grid.to_bytes() == before
    assert math.isclose(grid.get(1, 1, 1, 1).fitness, 0.5)


def test_the_other_spelling_of_a_keyword_is_the_same_argument():
    ids, fitness, rows = [1, 2, 3], [0.5, 0.7, 0.6], [[0.1] * 4, [0.1] * 4, [0.9] * 4]
    for old, new in [("behaviours", "behaviors")]:
        a, b = qelt.Grid(4), qelt.Grid(4)
        got = a.add(ids, fitness, **{old: rows})
        want = b.add(ids, fitness, **{new: rows})
        assert fields(got) == fields(want) and a == b
        assert fields(a.get_many(**{old: rows})) == fields(b.get_many(**{new: rows}))
        assert a.try_place_many(ids, fitness, **{old: rows}).tolist() == \
            b.try_place_many(ids, fitness, **{new: rows}).tolist()
    result = qelt.Result(wins=8, losses=2, win_rate_vec=[0.6])
    gates = [qelt.Gate(qelt.GateConfig(0.5, 0.4), qelt.Grid(4)) for _ in range(2)]
    assert fields(gates[0].evaluate(result, 1, 0.8, behaviour=[0.5])) == \
        fields(gates[1].evaluate(result, 1, 0.8, behavior=[0.5]))
    batch = dict(wins=[8], losses=[2], draws=[0], win_rates=[[0.6]], program_ids=[2],
                 fitness=[0.9])
    assert fields(gates[0].evaluate_many(**batch, behaviours=[[0.2]])) == \
        fields(gates[1].evaluate_many(**batch, behaviors=[[0.2]]))
    assert gates[0].grid == gates[1].grid


def test_a_seed_draws_what_a_generator_of_that_seed_draws():
    grid = qelt.Grid(4)
    grid.add(np.arange(20), np.linspace(0, 1, 20), np.linspace(0, 1, 80).reshape(20, 4))
    pool = [qelt.Bot(str(i), "b", rating_mu=float(i % 5)) for i in range(9)]
    calls = [
        lambda rng: fields(grid.sample_elites(5, rng)),
        lambda rng: fields(qelt.sample_opponents([0.5, 0.0, 2.0, 1.0], 7, rng)),
        lambda rng: [b.bot_id for b in qelt.select_diverse(list(pool), 4, rng)],
    ]
    for call in calls:
        for seed in (0, 7, 2**64 - 1, np.uint64(2**63)):
            generator = qelt.Generator(int(seed))
            assert call(seed) == call(generator)
            # A generator advances; a seed starts afresh each time.
            assert call(seed) == call(seed)
            assert call(generator) != call(qelt.Generator(int(seed)))


def test_named_results_still_unpack_as_the_tuples_they_were():
    grid = qelt.Grid(4)
    status, value = grid.add([1, 2], [0.5, 0.25], [[0.1] * 4, [0.1] * 4])
    assert status.tolist() == [2, 0] and value.tolist() == [0.5, -0.25]
    result = grid.add([3], [0.75], [[0.1] * 4])
    assert (result.status.tolist(), result.value.tolist()) == ([1], [0.25])
    assert result == (result.status, result.value) and len(result) == 2
    placement, placed = grid.try_place(4, 0.1, 0.9, 0.9, 0.9, 0.9)
    assert placed and placement == qelt.Placement(3, 3, 3, 3)
    key, cell = grid.best_elite()
    assert key == (0, 0, 0, 0) and cell == qelt.Cell(3, 0.75)
    keys, ids, fitness = grid.to_arrays()
    assert ids.tolist() == [3, 4] and grid.to_arrays().keys.shape == (2, 4)
    rate, lower, upper = qelt.win_rates([8], [10])
    assert qelt.win_rates([8], [10]).rate.tolist() == rate.tolist() == [0.8]


def small_table(n=200):
    t = qelt.PayoffTable(n)
    i, j = np.triu_indices(n, 1)
    rng = np.random.default_rng(1)
    t.record_many(i, j, rng.integers(0, 4, i.size), rng.integers(0, 4, i.size),
                  np.zeros(i.size, dtype=np.int64))
    return t


# Calls that run long, each made long by its input (0.3-0.5 s of CPU here, optimised), with
# what must hold after a Ctrl-C: the module works, and what the call read is unchanged.
def long_fictitious_play():
    return (lambda: qelt.fictitious_play_nash([0.5, 0.6], iterations=10**8)), lambda: None


def long_win_rates():
    w = np.ones(2**24, np.int64)
    return (lambda: qelt.win_rates(w, w)), lambda: None


def long_get_many():
    g = qelt.Grid(9)
    g.try_place(1, 0.5, 0.5, 0.5, 0.5, 0.5)
    before = g.to_bytes()
    b = np.zeros((2**23, 4))
    return (lambda: g.get_many(b)), lambda: g.to_bytes() == before


def long_table_win_rates():
    t = small_table(2000)
    before = t.to_bytes()
    return t.win_rates, lambda: t.to_bytes() == before


LONG_CALLS = [("fictitious_play_nash", long_fictitious_play), ("win_rates", long_win_rates),
              ("get_many", long_get_many), ("PayoffTable.win_rates", long_table_win_rates)]


@pytest.mark.parametrize("name, make", LONG_CALLS, ids=[c[0] for c in LONG_CALLS])
def test_ctrl_c_stops_a_long_call_within_a_tenth_of_a_second(name, make):
    # A Ctrl-C raised at the call's first poll and at its middle one, answered when the
    # poller's period makes the handlers due, as one from outside is: the KeyboardInterrupt
    # follows within the bound and within a quarter of the call's own work (a call that
    # stopped polling would run on to its end), in CPU time, which load does not stretch.
    call, unchanged = make()
    first, whole = first_poll_cpu(call)
    assert first < whole / 4, f"{name} first polled after {first:.3f} of its {whole:.3f} CPU s"
    polls = polls_of(call)
    assert polls >= 16, polls
    for k in (1, polls // 2):
        latency = ctrl_c_at_poll(k, call, at_once=False)
        assert latency < min(CTRL_C_BOUND, whole / 4), (name, k, polls, latency, whole)
        assert unchanged() is not False
    assert qelt.fictitious_play_nash([0.5, 0.6], iterations=10).value == 0.5


# Calls that change what they are given (a grid, a generator), each made by a function that
# returns the object, the call on it and the object's state. A call cut short must take back
# what it did. The grid's rows spread over its 81 niches and grow fitter every 8192 rows, above
# every fitness the grid holds, so each part of a batch replaces elites: a call stopped at any
# poll has placements to undo.
def grid_rows(n=2**18):
    g = qelt.Grid(3)
    ids = np.arange(n)
    f = np.repeat(np.arange(n // 8192.0), 8192)
    b = np.random.default_rng(2).random((n, 4))
    g.add(ids, f, b)
    return g, ids, f + 1000.0, b


def changing_add():
    g, ids, f, b = grid_rows()
    return g, lambda o: o.add(ids, f, b), lambda o: o.to_bytes()


def changing_try_place_many():
    g, ids, f, b = grid_rows()
    return g, lambda o: o.try_place_many(ids, f, b), lambda o: o.to_bytes()


def changing_evaluate_many():
    g, ids, f, b = grid_rows()
    n = ids.size
    cfg = qelt.GateConfig(nash_threshold=0.5, win_rate_lower_bound=0.1)
    wins, losses, r = np.full(n, 8), np.full(n, 2), np.full((n, 2), 0.7)
    return (g, lambda o: qelt.Gate(cfg, o).evaluate_many(wins, losses, losses, r, ids, f, b),
            lambda o: o.to_bytes())


def changing_sample_elites():
    g, _, _, _ = grid_rows()
    return qelt.Generator(1), lambda o: g.sample_elites(2**20, o), copy.copy


def changing_sample_opponents():
    w = np.ones(10)
    return qelt.Generator(1), lambda o: qelt.sample_opponents(w, 2**20, o), copy.copy


CHANGING_CALLS = [("Grid.add", changing_add), ("Grid.try_place_many", changing_try_place_many),
                  ("Gate.evaluate_many", changing_evaluate_many),
                  ("Grid.sample_elites", changing_sample_elites),
                  ("sample_opponents", changing_sample_opponents)]


@pytest.mark.parametrize("name, make", CHANGING_CALLS, ids=[c[0] for c in CHANGING_CALLS])
def test_ctrl_c_stops_a_changing_call_and_undoes_it(name, make):
    obj, call, state = make()
    before = state(obj)
    finished = copy.copy(obj)
    polls = polls_of(lambda: call(finished))
    assert state(finished) != before  # a whole call changes it: a stopped one has work to undo
    assert polls >= 16, polls
    # Stopped at its first polls, in its middle and at its last poll: undone each time.
    for k in (1, 2, polls // 2, polls):
        ctrl_c_at_poll(k, lambda: call(obj))
        assert state(obj) == before, f"{name} stopped at poll {k} of {polls} kept its work"
    latency = ctrl_c_at_poll(polls // 2, lambda: call(obj), at_once=False)
    assert state(obj) == before
    assert latency < CTRL_C_BOUND, latency
    # And the object still works: the call on it now gives what the whole call gave.
    call(obj)
    assert state(obj) == state(finished)


# Calls that run their C++ work without the GIL, each with at least 3 polls.
GIL_FREE_CALLS = [
    ("sample_opponents", lambda: (lambda g: lambda: qelt.sample_opponents(
        np.ones(10), 2**16, g))(qelt.Generator(1))),
    ("win_rates", lambda: (lambda w: lambda: qelt.win_rates(w, w))(np.ones(2**20, np.int64))),
    ("fictitious_play_nash",
     lambda: lambda: qelt.fictitious_play_nash([0.5, 0.6], iterations=10**6)),
    ("solve_zero_sum", lambda: (lambda a: lambda: qelt.solve_zero_sum(a - a.T))(
        np.random.default_rng(1).random((200, 200)))),
    ("PayoffTable.meta_nash", lambda: small_table().meta_nash),
    ("PayoffTable.ratings", lambda: small_table().ratings),
]


@pytest.mark.parametrize("name, make", GIL_FREE_CALLS, ids=[c[0] for c in GIL_FREE_CALLS])
def test_a_long_call_lets_other_threads_run(name, make):
    # The call's second poll waits until another thread, which must take the GIL to do so,
    # lets it go: a call that kept the GIL would wait out the hook's time-out instead.
    call = make()
    assert polls_of(call) >= 3
    HOOK.reset()
    HOOK.wait_at_poll(2)
    outcome = []
    other = threading.Thread(target=lambda: outcome.append(HOOK.release()))
    other.start()
    call()
    other.join()
    assert outcome == [True] and HOOK.let_go(), f"{name} kept the GIL"
