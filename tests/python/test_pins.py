"""The Python layer's conversions at their exact limits: integers at the int64 and uint64
edges and one past them, floats past the double range, dtypes that are refused (bool,
complex, float for integers), uint64 arrays on both sides of the int64 limit, and views
(strided, transposed, broadcast) that must give what a contiguous copy gives. Also the
grid's equality by every field of its elites."""
# Needs: numpy

import numpy as np
import pytest

import qelt

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1


@pytest.mark.parametrize("program_id", [INT64_MIN, INT64_MAX, 0, np.int64(INT64_MAX),
                                        np.uint64(INT64_MAX), np.int8(-3)])
def test_integers_within_int64_are_taken_exactly(program_id):
    g = qelt.Grid(4)
    g.try_place(program_id, 0.5, 0.1, 0.1, 0.1, 0.1)
    assert g.get(0, 0, 0, 0).program_id == int(program_id)


@pytest.mark.parametrize("program_id, error", [
    (INT64_MAX + 1, OverflowError), (INT64_MIN - 1, OverflowError),
    (np.uint64(INT64_MAX + 1), OverflowError), (2**64, OverflowError),
    (True, TypeError), (1.0, TypeError), (np.float64(1.0), TypeError), ("1", TypeError),
    (None, TypeError)])
def test_integers_past_int64_or_of_other_types_are_refused(program_id, error):
    g = qelt.Grid(4)
    with pytest.raises(error, match="program_id"):
        g.try_place(program_id, 0.5, 0.1, 0.1, 0.1, 0.1)
    assert len(g) == 0


@pytest.mark.parametrize("fitness, error", [
    (10**400, OverflowError), (-(10**400), OverflowError), (True, TypeError),
    (1 + 0j, TypeError), ("0.5", TypeError), (None, TypeError)])
def test_floats_past_the_double_range_or_of_other_types_are_refused(fitness, error):
    g = qelt.Grid(4)
    with pytest.raises(error, match="fitness"):
        g.try_place(1, fitness, 0.1, 0.1, 0.1, 0.1)
    assert len(g) == 0


def test_doubles_from_ints_and_numpy_scalars_are_exact():
    g = qelt.Grid(4)
    g.try_place(1, 2**53 + 1, 0.1, 0.1, 0.1, 0.1)  # rounds as float() does
    assert g.get(0, 0, 0, 0).fitness == float(2**53 + 1)
    g.try_place(2, np.float32(2.5), 0.9, 0.1, 0.1, 0.1)
    assert g.get(3, 0, 0, 0).fitness == 2.5


def _add(grid, ids, fitness, behaviours):
    status, value = grid.add(ids, fitness, behaviours)
    return np.asarray(status).tolist(), np.asarray(value).tolist()


def test_uint64_program_ids_on_both_sides_of_the_int64_limit():
    b = np.full((2, 4), 0.25)
    g = qelt.Grid(4)
    _add(g, np.array([INT64_MAX, 1], dtype=np.uint64), [0.5, 0.25], b)
    assert g.get(1, 1, 1, 1).program_id == INT64_MAX
    g = qelt.Grid(4)
    with pytest.raises(OverflowError, match="program_ids"):
        g.add(np.array([1, INT64_MAX + 1], dtype=np.uint64), [0.5, 0.25], b)
    assert len(g) == 0


@pytest.mark.parametrize("ids, fitness, behaviours, argument", [
    (np.array([True, False]), [0.5, 0.25], np.full((2, 4), 0.25), "program_ids"),
    (np.array([1.0, 2.0]), [0.5, 0.25], np.full((2, 4), 0.25), "program_ids"),
    ([1, 2], np.array([0.5, 0.25], dtype=complex), np.full((2, 4), 0.25), "fitness"),
    ([1, 2], np.array([True, False]), np.full((2, 4), 0.25), "fitness"),
    ([1, 2], [0.5, 0.25], np.full((2, 4), "x"), "behaviors"),
])
def test_dtypes_that_are_refused(ids, fitness, behaviours, argument):
    g = qelt.Grid(4)
    with pytest.raises(TypeError, match=argument):
        g.add(ids, fitness, behaviours)
    assert len(g) == 0


@pytest.mark.parametrize("n_fitness, rows, argument", [
    (2, 3, "fitness"), (4, 3, "fitness"), (3, 2, "behaviors"), (3, 4, "behaviors")])
def test_lengths_one_short_and_one_too_many(n_fitness, rows, argument):
    g = qelt.Grid(4)
    with pytest.raises(ValueError, match=argument):
        g.add([1, 2, 3], np.full(n_fitness, 0.5), np.full((rows, 4), 0.25))
    assert len(g) == 0


def test_views_give_what_a_contiguous_copy_gives():
    rng = np.random.default_rng(7)
    base_ids = np.arange(40, dtype=np.int64)
    base_fitness = rng.random(40)
    base_b = rng.random((40, 8))
    views = [
        (base_ids[::2], base_fitness[::2], base_b[::2, ::2]),        # strided
        (base_ids[:20][::-1], base_fitness[:20][::-1], base_b[:20, 4:][::-1]),  # reversed
        (base_ids[:20].astype(np.int32), base_fitness[:20].astype(np.float32),
         np.asfortranarray(base_b[:20, :4])),                        # other dtypes, Fortran order
        (np.broadcast_to(np.int64(5), (20,)), np.broadcast_to(0.5, (20,)),
         np.broadcast_to(base_b[0, :4], (20, 4))),                    # broadcast, no copy
    ]
    for ids, fitness, b in views:
        viewed, copied = qelt.Grid(3), qelt.Grid(3)
        got = _add(viewed, ids, fitness, b)
        want = _add(copied, np.ascontiguousarray(ids).astype(np.int64),
                    np.ascontiguousarray(fitness).astype(np.float64),
                    np.ascontiguousarray(b).astype(np.float64))
        assert got == want
        assert viewed == copied
        assert viewed.to_bytes() == copied.to_bytes()


def test_grid_equality_by_every_field():
    def grid(program_id=1, fitness=0.5, where=(0.1, 0.1, 0.1, 0.1), size=4):
        g = qelt.Grid(size)
        g.try_place(program_id, fitness, *where)
        return g

    assert grid() == grid()
    assert grid(fitness=float("nan")) == grid(fitness=float("nan"))
    for other in (grid(program_id=2), grid(fitness=0.25), grid(where=(0.9, 0.1, 0.1, 0.1)),
                  grid(size=5), qelt.Grid(4)):
        assert not grid() == other
        assert grid() != other
    assert grid(fitness=0.0) != grid(fitness=-0.0)
