"""win_rate and win_rates: the golden table bit for bit, arrays against the scalar function,
conversions of every integer layout, and the errors."""

import struct

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import qelt
from conftest import INT64_MAX, INT64_MIN, read_golden_table


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def test_golden_table_bit_for_bit_scalar_and_arrays():
    rows = read_golden_table()
    totals = np.array([r[0] for r in rows], dtype=np.int64)
    wins = np.array([r[1] for r in rows], dtype=np.int64)
    _, lower, upper = qelt.win_rates(wins, totals)
    lower_bits = lower.view(np.uint64)
    upper_bits = upper.view(np.uint64)
    wrong = []
    for i, (total, w, want_lower, want_upper) in enumerate(rows):
        r = qelt.win_rate(w, total)
        if (bits(r.lower), bits(r.upper)) != (want_lower, want_upper):
            wrong.append(("win_rate", w, total))
        if (int(lower_bits[i]), int(upper_bits[i])) != (want_lower, want_upper):
            wrong.append(("win_rates", w, total))
    assert wrong == []


def scalar_arrays(wins, totals):
    """The three arrays built one element at a time from win_rate."""
    shape = np.shape(wins)
    out = [np.empty(shape), np.empty(shape), np.empty(shape)]
    for index in np.ndindex(shape):
        r = qelt.win_rate(int(wins[index]), int(totals[index]))
        out[0][index], out[1][index], out[2][index] = r.rate, r.lower, r.upper
    return out


def assert_same_bits(got, want, label=""):
    for g, w in zip(got, want):
        assert g.dtype == np.float64 and g.shape == w.shape, label
        assert np.array_equal(g.view(np.uint64), w.view(np.uint64)), label


EDGES = [0, 1, -1, 2, 7, 10, 19, INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1, 2**53 + 1]


def test_arrays_match_the_scalar_on_edges_and_random_pairs():
    rng = np.random.default_rng(5)
    edges = np.array(EDGES, dtype=np.int64)
    pairs = np.array(np.meshgrid(edges, edges)).reshape(2, -1)
    totals = np.concatenate([pairs[1], rng.integers(-5, 1000, 3000), rng.integers(INT64_MIN, INT64_MAX, 500, endpoint=True)])
    wins = np.concatenate([pairs[0], rng.integers(-5, 1000, 3000), rng.integers(INT64_MIN, INT64_MAX, 500, endpoint=True)])
    # Many consistent pairs too: wins a fraction of a positive total.
    consistent = totals > 0
    wins[consistent & (rng.random(totals.size) < 0.5)] = 0
    wins = np.where(consistent & (rng.random(totals.size) < 0.5), totals // 3, wins)
    got = qelt.win_rates(wins, totals)
    assert_same_bits(got, scalar_arrays(wins, totals))
    neutral = got[0] == 0.5
    assert 0 < neutral.sum() < totals.size


@pytest.mark.parametrize(
    "wins, totals",
    [
        (np.arange(12).reshape(3, 4), np.full((3, 4), 10)),  # 2-D
        (np.arange(24).reshape(2, 3, 4) - 3, np.arange(24).reshape(2, 3, 4)),  # 3-D
        (np.zeros((0,), np.int64), np.zeros((0,), np.int64)),  # empty
        (np.zeros((3, 0), np.int64), np.zeros((3, 0), np.int64)),  # empty, 2-D
        (np.int64(4), np.int64(9)),  # 0-d
    ],
)
def test_any_one_shape_in_the_same_shape_out(wins, totals):
    got = qelt.win_rates(wins, totals)
    assert all(a.shape == np.shape(wins) for a in got)
    assert_same_bits(got, scalar_arrays(np.asarray(wins), np.asarray(totals)))


def test_every_integer_layout_converts_exactly():
    wins = np.array([[3, 0, 12], [5, 7, 1]], dtype=np.int64)
    totals = np.array([[10, 0, 11], [5, 9, 2]], dtype=np.int64)
    want = qelt.win_rates(wins, totals)
    layouts = {
        "int32": (wins.astype(np.int32), totals.astype(np.int32)),
        "uint8": (wins.astype(np.uint8), totals.astype(np.uint8)),
        "uint64": (wins.astype(np.uint64), totals.astype(np.uint64)),
        "big-endian": (wins.astype(">i8"), totals.astype(">i8")),
        "Fortran order": (np.asfortranarray(wins), np.asfortranarray(totals)),
        "strided": (np.repeat(wins, 2, axis=1)[:, ::2], np.repeat(totals, 2, axis=1)[:, ::2]),
        "lists": (wins.tolist(), totals.tolist()),
    }
    for name, (w, t) in layouts.items():
        assert_same_bits(qelt.win_rates(w, t), want, name)
    big_endian_full = np.array([INT64_MAX, 5], dtype=">i8")
    assert_same_bits(
        qelt.win_rates(big_endian_full, big_endian_full),
        qelt.win_rates(np.array([INT64_MAX, 5]), np.array([INT64_MAX, 5])),
    )


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda: qelt.win_rate(1.0, 2), TypeError, "wins must be an integer, not float"),
        (lambda: qelt.win_rate(1, "2"), TypeError, "total must be an integer, not str"),
        (lambda: qelt.win_rate(True, 2), TypeError, "wins must be an integer, not bool"),
        (lambda: qelt.win_rate(None, 2), TypeError, "wins must be an integer"),
        (lambda: qelt.win_rate(1, 2**63), OverflowError, "total = 9223372036854775808"),
        (lambda: qelt.win_rate(-(2**63) - 1, 2), OverflowError, "wins = "),
        (lambda: qelt.win_rates([1.5], [2]), TypeError, "wins must be an array of integers"),
        (lambda: qelt.win_rates([1], [True]), TypeError, "totals must be an array of integers"),
        (lambda: qelt.win_rates(["a"], [2]), TypeError, "wins must be an array of integers"),
        (lambda: qelt.win_rates([1, 2], [[1, 2]]), ValueError, "wins has shape (2,) but totals has shape (1, 2)"),
        (lambda: qelt.win_rates([1, 2, 3], [4, 5]), ValueError, "shape (3,) but totals has shape (2,)"),
        (lambda: qelt.win_rates(np.array([2**63], np.uint64), [1]), OverflowError, "wins = 9223372036854775808"),
    ],
)
def test_bad_input_names_the_argument(call, error, words):
    with pytest.raises(error) as info:
        call()
    assert words in str(info.value)


def test_numpy_integer_scalars_are_counts():
    assert qelt.win_rate(np.int32(3), np.uint64(4)) == qelt.win_rate(3, 4)


def test_compute_from_result_excludes_errors_and_neutralises_corrupt_records():
    r = qelt.compute_from_result(qelt.Result(wins=7, losses=2, draws=1, errors=5))
    assert (r.wins, r.total, r.rate) == (7, 10, 0.7)
    assert r == qelt.win_rate(7, 10)
    neutral = qelt.win_rate(0, 0)
    for record in [
        qelt.Result(wins=3, losses=5, draws=-1),
        qelt.Result(wins=3, losses=-1, draws=5),
        qelt.Result(wins=INT64_MAX, losses=1),
    ]:
        assert qelt.compute_from_result(record) == neutral, record
    assert repr(neutral) == "WinRate(wins=0, total=0, rate=0.5, lower=0.0, upper=1.0)"


int64s = st.integers(INT64_MIN, INT64_MAX)


@settings(max_examples=300, deadline=None)
@given(hnp.arrays(np.int64, hnp.array_shapes(min_dims=0, max_dims=3, max_side=6), elements=int64s), st.data())
def test_property_arrays_equal_the_scalar_bit_for_bit(wins, data):
    # Totals of the same shape: often consistent with the wins, often anything at all.
    totals = data.draw(hnp.arrays(np.int64, wins.shape, elements=st.one_of(int64s, st.integers(0, 50))))
    assert_same_bits(qelt.win_rates(wins, totals), scalar_arrays(wins, totals))


@settings(max_examples=300, deadline=None)
@given(st.integers(0, 2**40), st.integers(0, 2**40))
def test_property_counted_pairs_are_ordered_within_zero_and_one(a, b):
    wins, total = min(a, b), max(a, b)
    r = qelt.win_rate(wins, total)
    if total == 0:
        assert (r.rate, r.lower, r.upper) == (0.5, 0.0, 1.0)
    else:
        assert 0.0 <= r.lower <= r.upper <= 1.0
        assert r.rate == wins / total
