"""The niche grid from Python: placement, the archive read out, try_place_many against a
loop of try_place, and the errors."""

import copy
import math
import pickle

import numpy as np
import pytest

import qelt
from conftest import INT64_MIN


def test_place_replace_and_read_back():
    g = qelt.Grid(10)
    assert (len(g), g.size, repr(g)) == (0, 10, "Grid(size=10, niches=0)")
    placement, placed = g.try_place(1, 0.4, 0.5, 0.5, 0.5, 0.5)
    assert placed and tuple(placement) == (5, 5, 5, 5)
    assert repr(placement) == "Placement(x=5, y=5, z=5, w=5)" and placement.w == 5
    assert g.try_place(2, 0.9, 0.5, 0.5, 0.5, 0.5) == (placement, True)
    assert g.try_place(3, 0.9, 0.5, 0.5, 0.5, 0.5)[1] is False  # a tie keeps the elite
    assert g.try_place(4, math.nan, 0.5, 0.5, 0.5, 0.5)[1] is False
    assert g.try_place(5, 0.7, 0.05, 1.0, -0.2, 0.3)[1]
    assert len(g) == 2
    cell = g.get(5, 5, 5, 5)
    assert (cell.program_id, cell.fitness) == (2, 0.9)
    assert repr(cell) == "Cell(program_id=2, fitness=0.9)"
    assert g.get(0, 0, 0, 0) is None
    assert g.elites() == [((0, 9, -2, 3), g.get(0, 9, -2, 3)), ((5, 5, 5, 5), cell)]


def test_behavior_to_cell_edges():
    g = qelt.Grid(10)
    assert g.behavior_to_cell(0.0, 0.999, 1.0, -0.05) == (0, 9, 9, -1)
    assert g.behavior_to_cell(math.inf, -math.inf, math.nan, -1e300) == (9, INT64_MIN, 10, INT64_MIN)
    assert qelt.Grid(0).size == 1 and qelt.Grid(-5).size == 1


def test_to_arrays_in_key_order():
    g = qelt.Grid(4)
    g.try_place(7, 0.5, 0.9, 0.0, 0.0, 0.0)
    g.try_place(8, 0.25, 0.0, 0.9, 0.0, 0.0)
    g.try_place(9, 1.5, 0.0, 0.0, 0.0, -3.0)
    keys, ids, fitness = g.to_arrays()
    assert keys.dtype == np.int64 and keys.shape == (3, 4)
    assert keys.tolist() == [[0, 0, 0, -12], [0, 3, 0, 0], [3, 0, 0, 0]]
    assert ids.tolist() == [9, 8, 7] and fitness.tolist() == [1.5, 0.25, 0.5]
    assert [key for key, _ in g.elites()] == [tuple(k) for k in keys.tolist()]
    empty_keys, empty_ids, empty_fitness = qelt.Grid(3).to_arrays()
    assert empty_keys.shape == (0, 4) and empty_ids.shape == (0,) and empty_fitness.shape == (0,)


def random_stream(rng, n):
    """Candidates that collide often (few niches, repeated fitness, NaNs, out-of-range
    descriptors), so that every rule of try_place is exercised."""
    ids = rng.integers(-(2**62), 2**62, n)
    fitness = rng.choice([0.1, 0.5, 0.9, -1.0, math.nan, math.inf], n)
    fitness = np.where(rng.random(n) < 0.5, rng.random(n), fitness)
    behaviours = rng.choice([0.0, 0.3, 0.99, 1.0, 1.7, -0.2, math.nan, -math.inf], (n, 4))
    return ids, fitness, behaviours


def test_try_place_many_is_a_loop_of_try_place():
    rng = np.random.default_rng(11)
    for size in (1, 3, 10):
        ids, fitness, behaviours = random_stream(rng, 3000)
        many, loop = qelt.Grid(size), qelt.Grid(size)
        placed = many.try_place_many(ids, fitness, behaviours)
        want = [loop.try_place(int(i), f, *b)[1] for i, f, b in zip(ids, fitness, behaviours)]
        assert placed.dtype == np.bool_ and placed.tolist() == want
        assert many.elites() == loop.elites()
        assert 0 < placed.sum() < len(want)


def test_try_place_many_converts_layouts():
    rng = np.random.default_rng(3)
    ids, fitness, behaviours = random_stream(rng, 50)
    want_grid = qelt.Grid(5)
    want = want_grid.try_place_many(ids, fitness, behaviours)
    g = qelt.Grid(5)
    got = g.try_place_many(
        ids.astype(">i8"), fitness.astype(">f8"), np.asfortranarray(behaviours)
    )
    assert got.tolist() == want.tolist() and g.elites() == want_grid.elites()
    g2 = qelt.Grid(5)
    g2.try_place_many(ids.tolist(), fitness.tolist(), behaviours[:, [0, 1, 2, 3]].tolist())
    assert g2.elites() == want_grid.elites()


@pytest.mark.parametrize(
    "args, error, words",
    [
        (([1, 2], [0.5], [[0.5] * 4] * 2), ValueError, "want (N,), (N,) and (N, 4)"),
        (([1], [0.5], [[0.5] * 3]), ValueError, "behaviors must have shape (N, 4), not (1, 3)"),
        (([1], [0.5], [0.5] * 4), ValueError, "behaviors must have shape (N, 4), not (4,)"),
        (([[1]], [0.5], [[0.5] * 4]), ValueError, "program_ids must have shape (N,), not (1, 1)"),
        (([1.0], [0.5], [[0.5] * 4]), TypeError, "program_ids must be an array of integers"),
        (([1], ["x"], [[0.5] * 4]), TypeError, "fitness must be an array of numbers"),
    ],
)
def test_try_place_many_refuses_bad_shapes_and_places_nothing(args, error, words):
    g = qelt.Grid(10)
    with pytest.raises(error) as info:
        g.try_place_many(*args)
    assert words in str(info.value)
    assert len(g) == 0


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda g: g.try_place(1.5, 0.5, 0, 0, 0, 0), TypeError, "program_id must be an integer"),
        (lambda g: g.try_place(1, "0.5", 0, 0, 0, 0), TypeError, "fitness must be a number, not str"),
        (lambda g: g.try_place(1, 0.5, None, 0, 0, 0), TypeError, "aggression must be a number"),
        (lambda g: g.get(0, 0, 0.0, 0), TypeError, "get(): z must be an integer"),
        (lambda g: g.behavior_to_cell(0, 0, 0, 10**400), OverflowError, "formation"),
        (lambda g: qelt.Grid(2.0), TypeError, "Grid(): size must be an integer"),
    ],
)
def test_scalar_errors_name_the_argument(call, error, words):
    with pytest.raises(error) as info:
        call(qelt.Grid(3))
    assert words in str(info.value)


def filled(size, seed, n=200):
    g = qelt.Grid(size)
    g.try_place_many(*random_stream(np.random.default_rng(seed), n))
    return g


def test_merge_keeps_the_fitter_elite_and_refuses_other_sizes():
    a, b = qelt.Grid(4), qelt.Grid(4)
    a.try_place(1, 0.5, 0.1, 0.1, 0.1, 0.1)
    b.try_place(2, 0.7, 0.1, 0.1, 0.1, 0.1)
    b.try_place(3, 0.2, 0.9, 0.9, 0.9, 0.9)
    a.try_place(4, 0.3, 0.6, 0.6, 0.6, 0.6)
    a.merge(b)
    assert [(k, c.program_id) for k, c in a.elites()] == [((0, 0, 0, 0), 2), ((2, 2, 2, 2), 4), ((3, 3, 3, 3), 3)]
    before = a.to_bytes()
    with pytest.raises(ValueError, match=r"sizes differ \(4 and 5\); nothing was merged"):
        a.merge(qelt.Grid(5))
    assert a.to_bytes() == before
    x, y = filled(3, 1), filled(3, 2)
    xy, yx = copy.copy(x), copy.copy(y)
    xy.merge(y)
    yx.merge(x)
    assert xy == yx and xy != x
    x.merge(x)
    assert x == filled(3, 1)


def test_bytes_and_pickle_round_trip_exactly():
    for g in (qelt.Grid(1), filled(3, 5), filled(10, 6, 2000)):
        data = g.to_bytes()
        assert isinstance(data, bytes) and len(data) == 28 + 48 * len(g)
        assert data[:8] == b"QELTGRID"
        back = qelt.Grid.from_bytes(data)
        assert back == g and back.to_bytes() == data and back.size == g.size
        assert pickle.loads(pickle.dumps(g)) == g
        assert copy.deepcopy(g) == g and copy.deepcopy(g) is not g
    assert filled(3, 5) != filled(4, 5)


@pytest.mark.parametrize(
    "data, words",
    [
        (b"", "truncated"),
        (b"QELTGRID", "truncated"),
        (b"NOTAGRID" + bytes(20), "magic"),
        (qelt.Grid(2).to_bytes()[:8] + b"\x03\x00\x00\x00" + qelt.Grid(2).to_bytes()[12:], "version 3"),
        (qelt.Grid(2).to_bytes()[:8] + b"\x02\x00\x00\x00" + qelt.Grid(2).to_bytes()[12:], "boxed grid's header"),
        (qelt.Grid(2).to_bytes() + b"\x00", "trailing"),
    ],
)
def test_from_bytes_names_what_is_wrong(data, words):
    with pytest.raises(ValueError) as info:
        qelt.Grid.from_bytes(data)
    assert str(info.value).startswith("Grid.from_bytes(): ") and words in str(info.value)


def test_from_bytes_of_damaged_bytes_is_an_error_or_the_same_bytes():
    rng = np.random.default_rng(9)
    good = filled(4, 3, 100).to_bytes()
    for _ in range(300):
        damaged = bytearray(good)
        for at in rng.integers(0, len(damaged), rng.integers(1, 4)):
            damaged[at] = int(rng.integers(0, 256))
        cut = bytes(damaged[: int(rng.integers(0, len(damaged) + 1))] if rng.random() < 0.3 else damaged)
        try:
            g = qelt.Grid.from_bytes(cut)
        except ValueError:
            continue
        assert g.to_bytes() == cut
