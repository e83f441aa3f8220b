"""The archive's batch operations from Python, each against a loop of the scalar calls:
Grid.add against try_place, get_many against get, sample_elites against Generator.below over
the key-sorted elites, stats against math.fsum over the elites, best_elite against a scan,
and Gate.evaluate_many against evaluate; pickling of the new value types."""

import copy
import math
import pickle
import struct

import numpy as np
import pytest

import qelt


def bits(x):
    return struct.pack("<d", x)


def random_candidates(seed, n):
    """Candidates that share niches of a small grid, with ties and infinite fitness (no NaN,
    which the batch calls refuse) and descriptors that are NaN, negative, infinite or on a
    bin's edge."""
    rng = np.random.default_rng(seed)
    ids = rng.integers(-5, 50, n)
    fitness = rng.choice([0.25, 0.5, 0.75, 0.9, math.inf, -0.0, 0.0, 0.1], n)
    behaviours = rng.choice([0.0, 0.2, 0.5, 0.99, 1.0, -0.01, math.nan, math.inf, -math.inf], (n, 4))
    return ids, fitness, behaviours


def loop_add(grid, ids, fitness, behaviours):
    status, value = [], []
    for i, f, b in zip(ids, fitness, behaviours):
        before = grid.get(*grid.behavior_to_cell(*b))
        placed = grid.try_place(int(i), float(f), *b)[1]
        if before is None:
            status.append(2)
            value.append(float(f))
        else:
            status.append(1 if placed else 0)
            value.append(float(f) - before.fitness)
    return status, value


@pytest.mark.parametrize("size", [1, 3, 10])
def test_add_is_try_place_in_order(size):
    ids, fitness, behaviours = random_candidates(size, 500)
    batch, loop, again = qelt.Grid(size), qelt.Grid(size), qelt.Grid(size)
    for g in (batch, loop, again):  # a NaN elite, which only try_place makes, to meet
        g.try_place(99, math.nan, 0.0, 0.0, 0.0, 0.0)
    status, value = batch.add(ids, fitness, behaviours)
    assert status.dtype == np.int8 and value.dtype == np.float64 and status.shape == (500,)
    want_status, want_value = loop_add(loop, ids, fitness, behaviours)
    assert status.tolist() == want_status
    assert [bits(v) for v in value] == [bits(v) for v in want_value]
    assert set(want_status) == {0, 1, 2}
    assert batch == loop and batch.to_bytes() == loop.to_bytes()
    # try_place_many keeps its bool answer: status > 0.
    assert again.try_place_many(ids, fitness, behaviours).tolist() == [s > 0 for s in want_status]


@pytest.mark.parametrize(
    "args, error, match",
    [
        (([1, 2], [0.5], [[0.5] * 4] * 2), ValueError, "add\\(\\): fitness: 1 values for 2"),
        (([1], [0.5], [[0.5] * 3]), ValueError, "behaviors must have shape \\(N, 4\\)"),
        (([[1]], [0.5], [[0.5] * 4]), ValueError, "program_ids"),
        (([1], ["a"], [[0.5] * 4]), TypeError, "fitness"),
        (([1, 2], [0.5, 0.6], [[0.5] * 4]), ValueError, "behaviors: 4 values for 2"),
        (([1, 2], [0.9, math.nan], [[0.5] * 4] * 2), ValueError, "add\\(\\): fitness: row 1 is NaN"),
        (([1, 2], [-math.nan, 0.9], [[0.2] * 4] * 2), ValueError, "fitness: row 0 is NaN"),
    ],
)
def test_add_refusals_place_nothing(args, error, match):
    g = qelt.Grid(10)
    g.try_place(1, 0.1, 0.1, 0.1, 0.1, 0.1)
    before = g.to_bytes()
    with pytest.raises(error, match=match):
        g.add(*args)
    assert g.to_bytes() == before


def test_get_many_is_get_of_each_row():
    ids, fitness, behaviours = random_candidates(4, 300)
    g = qelt.Grid(3)
    g.add(ids[:100], fitness[:100], behaviours[:100])
    found, program_ids, fit = g.get_many(behaviours)
    assert found.dtype == np.bool_ and program_ids.dtype == np.int64 and fit.dtype == np.float64
    for i, b in enumerate(behaviours):
        cell = g.get(*g.behavior_to_cell(*b))
        assert found[i] == (cell is not None)
        assert (program_ids[i], bits(fit[i])) == ((cell.program_id, bits(cell.fitness)) if cell else (0, bits(0.0)))
    assert 0 < found.sum() < 300
    assert [a.shape for a in g.get_many(np.empty((0, 4)))] == [(0,), (0,), (0,)]
    with pytest.raises(ValueError, match="get_many\\(\\): behaviors"):
        g.get_many([0.5, 0.5, 0.5, 0.5])


def test_sample_elites_draws_positions_of_the_sorted_order():
    ids, fitness, behaviours = random_candidates(5, 400)
    g = qelt.Grid(4)
    g.add(ids, fitness, behaviours)
    g.try_place(77, math.nan, 0.6, 0.6, 0.6, 0.6)  # a NaN elite, never drawn
    keys, program_ids, fit = g.sample_elites(300, qelt.Generator(9))
    assert keys.shape == (300, 4) and program_ids.shape == (300,) and fit.shape == (300,)
    elites = g.elites()
    # The elites that stats() counts: inside the box, fitness a number.
    counted = [(k, c) for k, c in elites if all(0 <= b < 4 for b in k) and not math.isnan(c.fitness)]
    assert 0 < len(counted) < len(elites)
    twin = qelt.Generator(9)
    for i in range(300):
        key, cell = counted[twin.below(len(counted))]
        assert tuple(keys[i]) == key and program_ids[i] == cell.program_id
        assert bits(fit[i]) == bits(cell.fitness)
    # Equal grids built in another order, or parsed from bytes, draw the same.
    rebuilt = qelt.Grid(4)
    for key, cell in reversed(elites):
        rebuilt.try_place(cell.program_id, cell.fitness, *[(k + 0.5) / 4 if k != 4 else math.nan for k in key])
    assert rebuilt == g
    for other in (rebuilt, qelt.Grid.from_bytes(g.to_bytes()), pickle.loads(pickle.dumps(g))):
        got = other.sample_elites(300, qelt.Generator(9))
        assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip(got, (keys, program_ids, fit)))


def test_sample_elites_refusals():
    empty = qelt.Grid(10)
    assert [a.shape for a in empty.sample_elites(0, qelt.Generator(1))] == [(0, 4), (0,), (0,)]
    rng = qelt.Generator(1)
    with pytest.raises(ValueError, match="sample_elites\\(\\): n: 2 draws from a grid with no elite"):
        empty.sample_elites(2, rng)
    outside_only = qelt.Grid(10)
    outside_only.try_place(1, 0.5, -0.5, 0.5, 0.5, 0.5)
    with pytest.raises(ValueError, match="no elite \\(1 niches"):
        outside_only.sample_elites(2, rng)
    with pytest.raises(ValueError, match="n: -1 draws"):
        empty.sample_elites(-1, rng)
    assert rng.next() == qelt.Generator(1).next()  # untouched
    with pytest.raises(TypeError, match="rng must be a qelt.Generator or an int seed, not numpy"):
        empty.sample_elites(1, np.random.default_rng(7))


def test_stats_against_fsum_and_a_scan():
    ids, fitness, behaviours = random_candidates(6, 500)
    fitness = np.where(fitness == math.inf, 1e16, fitness)
    g = qelt.Grid(4)
    g.add(ids, fitness, behaviours)
    g.try_place(7, math.nan, 0.6, 0.6, 0.6, 0.6)
    elites = g.elites()
    inside = [(k, c) for k, c in elites if all(0 <= b < 4 for b in k)]
    numbers = [c.fitness for _, c in inside if not math.isnan(c.fitness)]
    assert len(inside) < len(elites) and len(numbers) < len(inside)  # outside and NaN niches too
    for offset in (0.0, 0.3, -2.0):
        s = g.stats(offset)
        assert s.num_elites == len(numbers)
        assert s.num_outside == len(elites) - len(inside)
        assert s.num_nan == len(inside) - len(numbers)
        assert bits(s.coverage) == bits(len(numbers) / 4**4)
        assert bits(s.qd_score) == bits(math.fsum(f - offset for f in numbers))
        assert bits(s.norm_qd_score) == bits(s.qd_score / 4**4)
        assert bits(s.obj_max) == bits(max(numbers))
        assert bits(s.obj_mean) == bits(math.fsum(numbers) / len(numbers))
    assert g.stats() == g.stats(qd_offset=0.0)
    best_key, best_cell = g.best_elite()
    assert best_cell.fitness == max(numbers)
    ties = sorted((c.program_id, k) for k, c in inside if c.fitness == max(numbers))
    assert (best_cell.program_id, best_key) == ties[0]


def test_stats_exact_sum_and_empty_grids():
    g = qelt.Grid(10)
    for i, f in enumerate([1e16, 1.0, -1e16, 3.0]):
        g.try_place(i, f, (i + 0.5) / 10, 0.5, 0.5, 0.5)
    assert g.stats().qd_score == 4.0 == math.fsum([1e16, 1.0, -1e16, 3.0])
    empty = qelt.Grid(10).stats()
    assert (empty.num_elites, empty.coverage, empty.qd_score) == (0, 0.0, 0.0)
    assert math.isnan(empty.obj_max) and math.isnan(empty.obj_mean)
    assert qelt.Grid(10).best_elite() is None
    nan_only = qelt.Grid(10)
    nan_only.try_place(1, math.nan, 0.5, 0.5, 0.5, 0.5)
    assert nan_only.best_elite() is None and nan_only.stats().num_elites == 0
    assert nan_only.stats().num_nan == 1


def test_archive_stats_pickles():
    g = qelt.Grid(10)
    g.try_place(1, 0.5, 0.5, 0.5, 0.5, 0.5)
    s = g.stats(0.25)
    for other in (pickle.loads(pickle.dumps(s)), copy.copy(s), copy.deepcopy(s)):
        assert other == s and repr(other) == repr(s)
    assert repr(s) == (
        "ArchiveStats(num_elites=1, coverage=0.0001, qd_score=0.25, norm_qd_score=2.5e-05, "
        "obj_max=0.5, obj_mean=0.5, num_outside=0, num_nan=0)"
    )


def random_batch(seed, n, k, d):
    rng = np.random.default_rng(seed)
    wins = rng.integers(-1, 12, n)
    losses = rng.integers(0, 12, n)
    draws = rng.integers(0, 3, n)
    rates = rng.choice([0.0, 0.3, 0.5, 0.6, 0.8, 1.0, math.nan, -math.inf, 1.5], (n, k), p=[0.15] * 6 + [0.04, 0.03, 0.03])
    ids = rng.integers(0, 100, n)
    fitness = rng.choice([0.1, 0.4, 0.8, -0.0, 0.9], n)
    behaviours = rng.choice([0.0, 0.5, 0.9, -0.3, math.nan], (n, d))
    return wins, losses, draws, rates, ids, fitness, behaviours


@pytest.mark.parametrize("n, k, d", [(300, 5, 4), (200, 1, 2), (100, 0, 0), (150, 3, 6), (0, 2, 4)])
def test_evaluate_many_is_evaluate_in_order(n, k, d):
    wins, losses, draws, rates, ids, fitness, behaviours = random_batch(n + k + d, n, k, d)
    config = qelt.GateConfig(0.3, 0.2)
    batch_grid, loop_grid = qelt.Grid(3), qelt.Grid(3)
    got = qelt.Gate(config, batch_grid).evaluate_many(wins, losses, draws, rates, ids, fitness, behaviours)
    gate = qelt.Gate(config, loop_grid)
    assert len(got) == n and got.placement.shape == (n, 4)
    for i in range(n):
        result = qelt.Result(wins=int(wins[i]), losses=int(losses[i]), draws=int(draws[i]), win_rate_vec=list(rates[i]))
        r = gate.evaluate(result, int(ids[i]), float(fitness[i]), list(behaviours[i]))
        assert got.reasons[i] == r.reason
        assert (got.promoted[i], got.placed[i], got.improved[i]) == (
            r.promoted, r.map_elites_placed, r.map_elites_improved)
        assert tuple(got.placement[i]) == tuple(r.placement)
        assert bits(got.nash_value[i]) == bits(r.nash.value)
        assert [bits(x) for x in (got.rate[i], got.lower[i], got.upper[i])] == [
            bits(x) for x in (r.win_rate.rate, r.win_rate.lower, r.win_rate.upper)]
    assert batch_grid == loop_grid
    back = pickle.loads(pickle.dumps(got))
    assert back.reasons == got.reasons and np.array_equal(back.placement, got.placement)
    assert np.array_equal(back.nash_value, got.nash_value, equal_nan=True)


@pytest.mark.parametrize(
    "spoil, match",
    [
        (lambda a: a.__setitem__(1, a[1][:-1]), "losses: 2 entries for the 3 candidates"),
        (lambda a: a.__setitem__(3, a[3][:-1]), "win_rates has shape \\(2, 2\\), want 3 rows"),
        (lambda a: a.__setitem__(3, a[3].ravel()), "win_rates must"),
        (lambda a: a.__setitem__(5, a[5][:1]), "fitness: 1 entries"),
        (lambda a: a.__setitem__(6, a[6][:2]), "behaviors has shape"),
        (lambda a: a.__setitem__(4, a[4].astype(float)), "program_ids"),
    ],
)
def test_evaluate_many_refusals_change_nothing(spoil, match):
    args = list(random_batch(1, 3, 2, 4))
    spoil(args)
    g = qelt.Grid(10)
    g.try_place(1, 0.5, 0.5, 0.5, 0.5, 0.5)
    before = g.to_bytes()
    with pytest.raises((ValueError, TypeError), match=match):
        qelt.Gate(qelt.GateConfig(0.5, 0.4), g).evaluate_many(*args)
    assert g.to_bytes() == before


@pytest.mark.parametrize("rates", [[math.nan], [0.9, math.nan], [math.nan, 0.9], [0.9, 0.8, math.nan]])
def test_nan_anywhere_fails_the_nash_criterion(rates):
    g, h = qelt.Grid(10), qelt.Grid(10)
    config = qelt.GateConfig(0.5, 0.4)
    r = qelt.Gate(config, g).evaluate(qelt.Result(wins=8, losses=2, win_rate_vec=rates), 1, 0.8, [0.5, 0.5])
    assert not r.promoted
    first = next(i for i, x in enumerate(rates) if math.isnan(x))
    assert r.reason == f"rejected: Nash=NaN < 0.500 (corrupt win-rate list: entry {first} is NaN)"
    assert math.isnan(r.nash.value) and list(r.nash.mix) == [0.0] * len(rates)
    b = qelt.Gate(config, h).evaluate_many([8], [2], [0], [rates], [1], [0.8], [[0.5, 0.5]])
    assert b.reasons == [r.reason] and not b.promoted[0] and math.isnan(b.nash_value[0])
    assert qelt.compute_nash([0.9, math.nan]).value == 0.9  # compute_nash keeps its answer
