"""The arguments at the edges of the API, one table of cases a fault: sequences read by index,
lists and strings converted with the argument named, sizes refused before they are reserved,
objects made by __new__ alone refused where a generator is taken, forged pickle states refused,
numbers in messages as the caller wrote them, the empty list, copies of subclasses."""

import copy
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import qelt

SURROGATE = "\udcff"  # a str UTF-8 cannot encode (os.fsdecode leaves such for bad bytes)


def test_a_placement_indexes_as_its_tuple():
    p = qelt.Placement(1, 2, 3, 4)
    as_tuple = (1, 2, 3, 4)
    for i in range(-4, 4):
        assert p[i] == as_tuple[i]
        assert p[np.int64(i)] == as_tuple[i]
    for s in (slice(None), slice(1, 3), slice(None, None, -1), slice(5, 9)):
        assert p[s] == as_tuple[s]
    for i in (4, -5, 2**63, -2**70):
        with pytest.raises((IndexError, OverflowError), match=r"Placement\[\]: index"):
            p[i]
    for bad in ("0", 0.0, None):
        with pytest.raises(TypeError, match=r"Placement\[\]: index"):
            p[bad]
    assert list(p) == list(as_tuple) and tuple(p) == as_tuple and len(p) == 4


# Each run in a child process: the fault was a read of freed memory, which could end the
# process at exit or at a later call rather than at the line itself.
SEQUENCE_CHILD = textwrap.dedent("""
    import gc
    import qelt
    p = qelt.Placement(1, 2, 3, 4)
    r = qelt.Result()
    for step in ("r.outcomes = p", "qelt.Result(outcomes=p)",
                 "qelt.MatchOutcome(scores=p)", "qelt.Result(outcomes=[p])"):
        try:
            exec(step)
        except TypeError as e:
            print(type(e).__name__, e)
        else:
            print("returned")
    for _ in range(1000):
        p[0], p[-1], list(p)
    gc.collect()
    print(p[0] + p[3], r.outcomes)
""")


def test_a_placement_read_as_a_sequence_is_refused_naming_the_argument_and_harms_nothing():
    run = subprocess.run([sys.executable, "-c", SEQUENCE_CHILD], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    lines = run.stdout.splitlines()
    assert lines[0].startswith("TypeError Result.outcomes must be a list of MatchOutcome"), lines
    assert lines[1].startswith("TypeError Result(): outcomes must be a list of MatchOutcome"), lines
    assert lines[2] == "returned", lines  # four ints: a valid list of scores
    assert lines[3].startswith("TypeError Result(): outcomes"), lines
    assert lines[4] == "5 []", lines


@pytest.mark.parametrize("call, name", [
    (lambda: qelt.MatchOutcome(scores=range(10**15)), "MatchOutcome(): scores"),
    (lambda: setattr(qelt.MatchOutcome(), "scores", range(2**62)), "MatchOutcome.scores"),
    (lambda: qelt.Result(outcomes=range(10**15)), "Result(): outcomes"),
    (lambda: setattr(qelt.Result(), "outcomes", range(10**15)), "Result.outcomes"),
    # A sequence numpy would make an array of: refused by its length before numpy allocates.
    (lambda: qelt.compute_nash(range(10**15)), "compute_nash(): win_rates"),
    (lambda: qelt.win_rates(range(2**62), [1]), "win_rates(): wins"),
])
def test_a_huge_list_is_refused_by_its_size_naming_the_argument(call, name):
    with pytest.raises(MemoryError) as e:
        call()
    assert str(e.value).startswith(name + ": ") and " items of " in str(e.value), e.value


def _result():
    return qelt.Result()


@pytest.mark.parametrize("call, error, name", [
    (lambda: qelt.pfsp_weights(np.ones(3, dtype=np.float16), SURROGATE), ValueError,
     "pfsp_weights(): weighting"),
    (lambda: qelt.Bot(SURROGATE, "b"), ValueError, "Bot(): bot_id"),
    (lambda: setattr(qelt.Bot("a", "b"), "secret", SURROGATE), ValueError, "Bot.secret"),
    (lambda: qelt.MatchOutcome(err=SURROGATE), ValueError, "MatchOutcome(): err"),
    (lambda: setattr(qelt.MatchOutcome(), "opponent_name", 3), TypeError,
     "MatchOutcome.opponent_name"),
    (lambda: qelt.Result(candidate_endpoint=SURROGATE), ValueError,
     "Result(): candidate_endpoint"),
    (lambda: qelt.Result(opponent_win_rates={SURROGATE: 0.5}), ValueError,
     "Result(): opponent_win_rates"),
    (lambda: setattr(_result(), "opponent_win_rates", {"a": "b"}), TypeError,
     "Result.opponent_win_rates"),
    (lambda: qelt.PayoffTable(3).ratings(draws=SURROGATE), ValueError, "ratings(): draws"),
    (lambda: qelt.PayoffTable(3).meta_nash(method=SURROGATE), ValueError, "meta_nash()"),
    (lambda: qelt.Grid(bins=4, ranges=(0, 1), outside=SURROGATE), ValueError, "outside"),
    (lambda: qelt.save_run("/nonexistent/run", **{SURROGATE: 1}), ValueError,
     "save_run(): a name"),
    (lambda: qelt.win_rate(**{SURROGATE: 1}), TypeError, "win_rate()"),
])
def test_a_str_utf8_cannot_encode_is_refused_naming_the_argument(call, error, name):
    with pytest.raises(error) as e:
        call()
    assert name in str(e.value), e.value


def test_an_unencodable_reason_is_in_no_batch():
    batch = qelt.Gate(qelt.GateConfig(), qelt.Grid(4)).evaluate_many(
        [8], [2], [0], [[0.6]], [7], [0.8], [[0.5] * 4])
    assert batch.reasons.count(SURROGATE) == 0
    assert batch.reasons != [SURROGATE]
    with pytest.raises(ValueError, match="not in the batch"):
        batch.reasons.index(SURROGATE)


def _elite_grid():
    grid = qelt.Grid(4)
    grid.try_place(1, 0.5, 0.1, 0.1, 0.1, 0.1)
    return grid


@pytest.mark.parametrize("draw", [
    lambda rng: qelt.sample_opponents([1.0, 2.0], 3, rng),
    lambda rng: _elite_grid().sample_elites(2, rng),
    lambda rng: qelt.select_diverse([qelt.Bot("a", "b"), qelt.Bot("c", "d")], 1, rng),
], ids=["sample_opponents", "sample_elites", "select_diverse"])
def test_a_generator_made_by_new_alone_is_refused_where_a_generator_is_taken(draw):
    with pytest.raises(TypeError, match="Generator.__new__ without __init__"):
        draw(qelt.Generator.__new__(qelt.Generator))
    draw(qelt.Generator(3))  # a made one draws


def _meta_nash():
    table = qelt.PayoffTable(3)
    table.record(0, 1, 3, 1, 0)
    table.record(1, 2, 2, 2, 1)
    table.record(0, 2, 1, 3, 0)
    return table.meta_nash()


def _forged(state, at, value):
    return state[:at] + (value,) + state[at + 1:]


ZERO_SUM = qelt.solve_zero_sum([[0.0, 1.0, -1.0], [-1.0, 0.0, 1.0], [1.0, -1.0, 0.0]])
META = _meta_nash()


@pytest.mark.parametrize("cls, state, fault", [
    (qelt.ZeroSum, _forged(ZERO_SUM.__getstate__(), 0, np.array([2.0, 2.0, 2.0])), "row_mix"),
    (qelt.ZeroSum, _forged(ZERO_SUM.__getstate__(), 1, np.array([0.6, 0.6, 0.6])),
     "col_mix sums to"),
    (qelt.ZeroSum, _forged(ZERO_SUM.__getstate__(), 0, np.array([np.nan, 0.5, 0.5])), "NaN"),
    (qelt.ZeroSum, _forged(ZERO_SUM.__getstate__(), 1, np.array([-0.5, 1.0, 0.5])), "-0.5"),
    (qelt.ZeroSum, _forged(ZERO_SUM.__getstate__(), 3, -1.0), "gap"),
    (qelt.ZeroSum, _forged(ZERO_SUM.__getstate__(), 2, np.inf), "value"),
    (qelt.MetaNash, _forged(META.__getstate__(), 1, np.array([2.0, 2.0, 2.0])), "mix"),
    (qelt.MetaNash, _forged(META.__getstate__(), 1, np.array([np.nan, 0.5, 0.5])), "NaN"),
    (qelt.MetaNash, _forged(META.__getstate__(), 1, np.array([-1.0, 1.0, 1.0])), r"mix\[0\] = -1"),
    (qelt.MetaNash, _forged(META.__getstate__(), 0, np.array([0, 2, 2])), "2 twice"),
    (qelt.MetaNash, _forged(META.__getstate__(), 0, np.array([-1, 1, 2])), "-1"),
    (qelt.MetaNash, _forged(META.__getstate__(), 2, np.array([np.nan, 0.0, 0.0])),
     "nash_average"),
    (qelt.MetaNash, _forged(META.__getstate__(), 4, 7.0), "entropy"),
])
def test_a_forged_equilibrium_state_is_refused(cls, state, fault):
    with pytest.raises(ValueError, match=f"{cls.__name__} state: .*{fault}"):
        cls.__new__(cls).__setstate__(state)
    for real in (ZERO_SUM, META):  # the states a solve gives load
        again = type(real).__new__(type(real))
        again.__setstate__(real.__getstate__())
        assert again == real


@pytest.mark.parametrize("call, message", [
    (lambda: qelt.PayoffTable(3).ratings(prior=1e-7), "not 1e-07"),
    (lambda: qelt.pfsp_weights([0.5, 1.25]), r"win rate 1 \(1.25\) is not within"),
    (lambda: qelt.Grid(4).heatmap_array(7, 1), "not x=7, y=1"),
    (lambda: qelt.Grid(4).heatmap_array(0, -2**40), f"not x=0, y={-2**40}"),
])
def test_numbers_in_messages_read_as_the_caller_wrote_them(call, message):
    with pytest.raises(ValueError, match=message) as e:
        call()
    assert "000000" not in str(e.value), e.value


def test_behaviour_to_cell_is_behavior_to_cell():
    grid = qelt.Grid(bins=(3, 4, 5, 6), ranges=(0, 1))
    for row in ([0.1, 0.5, 0.9, 1.0], [-1, 2, 0.5, 0.25]):
        assert grid.behaviour_to_cell(*row) == grid.behavior_to_cell(*row)
    with pytest.raises(TypeError, match="behavior_to_cell"):
        grid.behaviour_to_cell(0.5)


def _table():
    table = qelt.PayoffTable(3)
    table.record(0, 1, 2, 1, 0)
    return table


# An empty list is an empty batch wherever an empty input means something.
@pytest.mark.parametrize("call, check", [
    (lambda: qelt.Grid(4).add([], [], []), lambda r: r.status.shape == (0,)),
    (lambda: qelt.Grid(4).try_place_many([], [], []), lambda r: r.shape == (0,)),
    (lambda: qelt.Grid(4).get_many([]), lambda r: r.found.shape == (0,)),
    (lambda: qelt.Gate(qelt.GateConfig(), qelt.Grid(4)).evaluate_many([], [], [], [], [], [],
                                                                     []),
     lambda r: r.promoted.shape == (0,)),
    (lambda: _table().record_many([], [], [], [], []), lambda r: r is None),
    (lambda: _table().ratings(players=[]), lambda r: len(r.rating) == 0),
    (lambda: _table().win_rates(players=[]), lambda r: r.rate.shape == (0, 0)),
    (lambda: qelt.win_rates([], []), lambda r: r.rate.shape == (0,)),
])
def test_an_empty_list_is_an_empty_batch(call, check):
    assert check(call())


def test_an_empty_array_of_another_kind_is_still_refused():
    with pytest.raises(TypeError, match="not an array of float64"):
        _table().ratings(players=np.array([], dtype=np.float64))


class MyGrid(qelt.Grid):
    pass


class MyTable(qelt.PayoffTable):
    pass


@pytest.mark.parametrize("make", [lambda: MyGrid(4), lambda: MyTable(3)], ids=["Grid", "Table"])
def test_a_copy_of_a_subclass_is_of_the_subclass(make):
    original = make()
    original.tags = ["kept"]
    for how in (copy.copy, copy.deepcopy):
        again = how(original)
        assert type(again) is type(original) and again == original
        assert again.tags == ["kept"]
    for protocol in range(6):  # a pickle keeps the class and the value
        again = pickle.loads(pickle.dumps(original, protocol))
        assert type(again) is type(original) and again == original
    assert copy.copy(original).tags is original.tags
    assert copy.deepcopy(original).tags is not original.tags
    for base in (qelt.Grid(4), qelt.PayoffTable(3)):
        assert type(copy.copy(base)) is type(base) and type(copy.deepcopy(base)) is type(base)
