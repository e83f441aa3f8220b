"""The league from Python: the zero-sum solver (known games, random games checked by their
gap and against scipy's HiGHS, layouts, errors, pickling), the payoff table against the
arena's win rates, PFSP weights against their formulas, and opponent draws."""

# Needs: numpy scipy

import copy
import math
import pickle

import numpy as np
import pytest

import qelt
from conftest import CTRL_C_BOUND, ctrl_c_after_cpu, ctrl_c_at_poll, first_poll_cpu, polls_of

INT64_MAX = 2**63 - 1


def gap_of(a, x, y):
    """max_i (A y)_i - min_j (x A)_j, in long double where numpy has it."""
    a = np.asarray(a, dtype=np.longdouble)
    return float(np.max(a @ np.asarray(y, np.longdouble)) - np.min(np.asarray(x, np.longdouble) @ a))


def check_equilibrium(a, z):
    a = np.asarray(a, dtype=float)
    assert z.row_mix.shape == (a.shape[0],) and z.col_mix.shape == (a.shape[1],)
    for mix in (z.row_mix, z.col_mix):
        assert mix.dtype == np.float64 and np.all(mix >= 0)
        assert math.isclose(mix.sum(), 1.0, abs_tol=1e-12)
    scale = np.max(np.abs(a))
    gap = gap_of(a, z.row_mix, z.col_mix)
    assert gap <= 1e-9 * scale
    assert z.gap >= 0 and math.isclose(z.gap, gap, abs_tol=1e-12 * scale)
    assert np.min(z.row_mix @ a) - 1e-12 * scale <= z.value <= np.max(a @ z.col_mix) + 1e-12 * scale


def population_game(n, seed, levels=None):
    rng = np.random.default_rng(seed)
    rate = rng.random((n, n))
    if levels:
        rate = np.round(rate * levels) / levels
    return rate - rate.T


@pytest.mark.parametrize(
    "payoff, row, col, value",
    [
        ([[1, -1], [-1, 1]], [0.5, 0.5], [0.5, 0.5], 0.0),
        ([[0, -1, 1], [1, 0, -1], [-1, 1, 0]], [1 / 3] * 3, [1 / 3] * 3, 0.0),
        ([[3, 1], [4, 2]], [0, 1], [0, 1], 2.0),
        ([[3, 0], [0, 3], [1, 1]], [0.5, 0.5, 0], [0.5, 0.5], 1.5),
        ([[5.5]], [1], [1], 5.5),
        ([[2, 2, 2], [2, 2, 2]], [0.5, 0.5], [1 / 3] * 3, 2.0),
    ],
    ids=["matching pennies", "rock-paper-scissors", "saddle point", "dominated row", "1x1", "all equal"],
)
def test_known_games(payoff, row, col, value):
    z = qelt.solve_zero_sum(payoff)
    check_equilibrium(payoff, z)
    np.testing.assert_allclose(z.row_mix, row, atol=1e-15)
    np.testing.assert_allclose(z.col_mix, col, atol=1e-15)
    assert z.row_mix[np.asarray(row) == 0].tolist() == [0.0] * (np.asarray(row) == 0).sum()
    assert math.isclose(z.value, value, abs_tol=1e-15)


@pytest.mark.parametrize("shape", [(1, 6), (6, 1), (3, 8), (8, 3), (25, 25), (60, 90)])
@pytest.mark.parametrize("scale", [1e-6, 1.0, 1e6])
def test_random_games_by_their_gap(shape, scale):
    rng = np.random.default_rng(shape[0] * 1000 + shape[1])
    a = (2 * rng.random(shape) - 1) * scale
    check_equilibrium(a, qelt.solve_zero_sum(a))


@pytest.mark.parametrize("n, levels", [(10, None), (50, None), (50, 4), (120, 10), (30, 1)])
def test_population_games_have_value_zero(n, levels):
    a = population_game(n, n, levels)
    z = qelt.solve_zero_sum(a)
    check_equilibrium(a, z)
    assert abs(z.value) <= 1e-12


def highs_solve(a):
    """The row player's mix and the value by scipy's HiGHS: max v s.t. xᵀA >= v, sum x = 1."""
    from scipy.optimize import linprog

    m, n = a.shape
    c = np.zeros(m + 1)
    c[-1] = -1.0
    a_ub = np.hstack([-a.T, np.ones((n, 1))])
    a_eq = np.hstack([np.ones((1, m)), np.zeros((1, 1))])
    res = linprog(c, A_ub=a_ub, b_ub=np.zeros(n), A_eq=a_eq, b_eq=[1.0],
                  bounds=[(0, None)] * m + [(None, None)], method="highs")
    assert res.status == 0, res.message
    return res.x[:m], res.x[-1]


@pytest.mark.parametrize("shape", [(5, 5), (20, 30), (40, 15), (100, 100)])
def test_agrees_with_highs_where_it_is_accurate(shape):
    rng = np.random.default_rng(sum(shape))
    a = 2 * rng.random(shape) - 1
    z = qelt.solve_zero_sum(a)
    x, v = highs_solve(a)
    # HiGHS's tolerances are absolute (about 1e-7); at this scale its value is that close.
    assert math.isclose(z.value, v, abs_tol=1e-7)
    assert gap_of(a, z.row_mix, z.col_mix) <= 1e-9
    # Its own mix is no better an equilibrium strategy than ours.
    assert np.min(z.row_mix @ a) >= np.min(x @ a) - 1e-12


def test_same_bits_for_every_layout_and_type():
    a = population_game(40, 3)
    z = qelt.solve_zero_sum(a)
    for same in (np.asfortranarray(a), a.astype(">f8"), np.repeat(a, 2, axis=1)[:, ::2], a.tolist()):
        w = qelt.solve_zero_sum(same)
        assert w.row_mix.tobytes() == z.row_mix.tobytes()
        assert w.col_mix.tobytes() == z.col_mix.tobytes()
        assert (w.value, w.gap) == (z.value, z.gap)
    ints = [[3, -1, 0], [-2, 4, 1]]
    assert qelt.solve_zero_sum(ints).row_mix.tobytes() == qelt.solve_zero_sum(np.array(ints, float)).row_mix.tobytes()


@pytest.mark.parametrize(
    "payoff, error, text",
    [
        ([[1.0, math.nan]], ValueError, "row 0, column 1"),
        ([[1.0], [-math.inf]], ValueError, "row 1, column 0"),
        (np.zeros((0, 3)), ValueError, "empty dimension"),
        (np.zeros((2, 0)), ValueError, "empty dimension"),
        ([1.0, 2.0], ValueError, "(m, n)"),
        (np.zeros((2, 2, 2)), ValueError, "(m, n)"),
        ([["a", "b"]], TypeError, "payoff"),
        ([[True, False]], TypeError, "payoff"),
    ],
)
def test_solver_errors(payoff, error, text):
    with pytest.raises(error, match=None) as info:
        qelt.solve_zero_sum(payoff)
    assert text in str(info.value)


def test_zero_sum_pickles_and_is_read_only():
    z = qelt.solve_zero_sum([[0, -1, 1], [1, 0, -1], [-1, 1, 0]])
    back = pickle.loads(pickle.dumps(z))
    assert back.row_mix.tobytes() == z.row_mix.tobytes() and back.col_mix.tobytes() == z.col_mix.tobytes()
    assert (back.value, back.gap) == (z.value, z.gap)
    with pytest.raises(ValueError):
        z.row_mix[0] = 1.0
    assert "ZeroSum(value=" in repr(z)


def test_table_mirrors_records_and_refuses_without_change():
    t = qelt.PayoffTable(2)
    assert t.add_player() == 2 and len(t) == 3
    t.record(0, 1, 3, 2, 1)
    t.record(2, 0, wins=4, losses=0)
    wins, losses, draws = t.counts()
    assert wins.dtype == np.int64 and wins.shape == (3, 3)
    assert (wins[0, 1], losses[0, 1], draws[0, 1]) == (3, 2, 1)
    assert (wins[1, 0], losses[1, 0], draws[1, 0]) == (2, 3, 1)
    assert (wins[2, 0], losses[0, 2]) == (4, 4)
    before = [c.copy() for c in t.counts()]
    for args, error in [
        ((0, 3, 1, 1), IndexError),
        ((-1, 0, 1, 1), IndexError),
        ((1, 1, 1, 1), ValueError),
        ((0, 1, -1, 1), ValueError),
        ((0, 1, 1, 1, -2), ValueError),
        ((0, 1, INT64_MAX, 0), ValueError),
    ]:
        with pytest.raises(error):
            t.record(*args)
        assert all((a == b).all() for a, b in zip(t.counts(), before))
    with pytest.raises(TypeError):
        t.record(0, 1, 1.5, 0)
    with pytest.raises(ValueError):
        qelt.PayoffTable(-1)


def test_record_many_is_all_or_nothing():
    t = qelt.PayoffTable(4)
    before = [c.copy() for c in t.counts()]
    with pytest.raises(IndexError, match="record 2"):
        t.record_many([0, 1, 2], [1, 2, 7], [1, 1, 1], [0, 0, 0], [0, 0, 0])
    with pytest.raises(ValueError, match="record 1"):
        t.record_many([2, 2], [3, 3], [2**62, 2**62], [0, 0], [0, 0])
    with pytest.raises(ValueError, match="length"):
        t.record_many([0], [1, 2], [1], [1], [1])
    assert all((a == b).all() for a, b in zip(t.counts(), before))
    t.record_many(np.array([0, 1, 0]), [1, 0, 3], [2, 1, 5], [1, 0, 0], [0, 3, 1])
    one = qelt.PayoffTable(4)
    for k in range(3):
        one.record([0, 1, 0][k], [1, 0, 3][k], [2, 1, 5][k], [1, 0, 0][k], [0, 3, 1][k])
    assert all((a == b).all() for a, b in zip(t.counts(), one.counts()))


def test_win_rates_are_the_arenas_bit_for_bit():
    rng = np.random.default_rng(4)
    t = qelt.PayoffTable(12)
    i = rng.integers(0, 12, 300)
    j = (i + rng.integers(1, 12, 300)) % 12
    t.record_many(i, j, rng.integers(0, 9, 300), rng.integers(0, 9, 300), rng.integers(0, 3, 300))
    t.add_player()
    wins, losses, draws = t.counts()
    rate, lower, upper = t.win_rates(draws="loss")
    want = qelt.win_rates(wins.ravel(), (wins + losses + draws).ravel())
    for got, w in zip((rate, lower, upper), want):
        assert got.shape == (13, 13) and got.ravel().tobytes() == np.asarray(w).tobytes()
    assert (rate[12] == 0.5).all() and (lower.diagonal() == 0).all() and (upper.diagonal() == 1).all()
    z = t.meta_nash(method="any", draws="loss")
    direct = qelt.solve_zero_sum(rate - rate.T)
    assert z.mix.tobytes() == direct.row_mix.tobytes()
    assert gap_of(rate - rate.T, z.mix, z.mix) <= 1e-12
    with pytest.raises(ValueError, match="no players"):
        qelt.PayoffTable().meta_nash()


RATES = np.array([0.0, 0.25, 0.5, 0.9, 1.0])


@pytest.mark.parametrize(
    "weighting, f",
    [
        ("squared", lambda x: (1 - x) ** 2),
        ("variance", lambda x: x * (1 - x)),
        ("linear", lambda x: 1 - x),
        ("linear_capped", lambda x: np.minimum(0.5, 1 - x)),
    ],
)
def test_pfsp_weights_follow_their_formulas(weighting, f):
    w = qelt.pfsp_weights(RATES, weighting)
    np.testing.assert_allclose(w, f(RATES) / f(RATES).sum(), rtol=1e-15)
    assert math.isclose(w.sum(), 1.0, abs_tol=1e-15)


def test_pfsp_defaults_uniform_and_errors():
    np.testing.assert_array_equal(qelt.pfsp_weights([0.3, 0.6]), qelt.pfsp_weights([0.3, 0.6], "squared"))
    assert qelt.pfsp_weights([1.0, 1.0, 1.0, 1.0]).tolist() == [0.25] * 4
    for rates, weighting, error in [
        ([], "squared", ValueError),
        ([0.5, math.nan], "linear", ValueError),
        ([1.5], "linear", ValueError),
        ([-0.1], "variance", ValueError),
        ([0.5], "cubic", ValueError),
        ([0.5], 3, TypeError),
        ([[0.5]], "linear", ValueError),
    ]:
        with pytest.raises(error):
            qelt.pfsp_weights(rates, weighting)


def test_sampling_frequencies_chi_square():
    weights = np.array([1.0, 2.0, 0.0, 3.5, 0.5, 3.0])
    draws = qelt.sample_opponents(weights, 200_000, qelt.Generator(99))
    assert draws.dtype == np.int64 and draws.shape == (200_000,)
    counts = np.bincount(draws, minlength=6)
    assert counts[2] == 0
    expected = 200_000 * weights / weights.sum()
    keep = weights > 0
    chi2 = float((((counts - expected) ** 2)[keep] / expected[keep]).sum())
    assert chi2 < 18.47  # 4 degrees of freedom, p = 0.001


def test_sampling_is_deterministic_and_scale_invariant():
    w = [3, 0, 1, 4, 1, 5, 9, 2, 6]
    first = qelt.sample_opponents(w, 3000, qelt.Generator(5))
    assert (qelt.sample_opponents(w, 3000, qelt.Generator(5)) == first).all()
    for factor in (2.0**-700, 2.0**40, 7.0, 1000.0):
        scaled = np.array(w, float) * factor
        assert (qelt.sample_opponents(scaled, 3000, qelt.Generator(5)) == first).all(), factor
    assert qelt.sample_opponents(w, 0, qelt.Generator(5)).shape == (0,)


@pytest.mark.parametrize(
    "weights, n, error",
    [
        ([1.0, -1.0], 3, ValueError),
        ([1.0, math.nan], 3, ValueError),
        ([math.inf], 3, ValueError),
        ([0.0, 0.0], 3, ValueError),
        ([], 3, ValueError),
        ([1.0], -1, ValueError),
        ([1.0], 1.5, TypeError),
    ],
)
def test_sampling_errors_leave_the_generator_alone(weights, n, error):
    rng = qelt.Generator(8)
    with pytest.raises(error):
        qelt.sample_opponents(weights, n, rng)
    assert rng.next() == qelt.Generator(8).next()


def league_table(n, seed, unplayed=0.0, games=40, draws=False):
    """A league of n whose pairs played `games` games each (a fraction `unplayed` of the pairs
    none), with draws when asked."""
    rng = np.random.default_rng(seed)
    t = qelt.PayoffTable(n)
    for i in range(n):
        for j in range(i + 1, n):
            if rng.random() < unplayed:
                continue
            d = int(rng.integers(0, games // 4)) if draws else 0
            w = int(rng.integers(0, games - d + 1))
            t.record(i, j, w, games - d - w, d)
    return t


def rps_table(hands):
    """Rock-paper-scissors among players with these hands (0, 1, 2): 9-1 for the winner."""
    t = qelt.PayoffTable(len(hands))
    for i in range(len(hands)):
        for j in range(i + 1, len(hands)):
            d = (hands[i] - hands[j]) % 3
            if d == 1:
                t.record(i, j, 9, 1)
            elif d == 2:
                t.record(i, j, 1, 9)
            else:
                t.record(i, j, 0, 0, 10)
    return t


def check_maxent(table, z, players=None, draws="half"):
    """The mixture is an equilibrium (A x <= 1e-12), and no other equilibrium (the simplex's
    vertices for the game in shuffled orders) lies in a direction where the entropy rises or
    outside its support: the first-order condition of the maximum-entropy problem."""
    rate = table.win_rates(players, draws)[0]
    a = rate - rate.T
    x = z.mix
    assert z.verified and z.method == "maxent"
    assert np.all(x >= 0) and math.isclose(x.sum(), 1.0, abs_tol=1e-14)
    assert float(np.max(np.asarray(a, np.longdouble) @ x)) <= 1e-12
    np.testing.assert_allclose(z.nash_average, a @ x, atol=1e-13)
    rng = np.random.default_rng(len(x))
    for _ in range(6):
        perm = rng.permutation(len(x))
        y = np.empty(len(x))
        y[perm] = qelt.solve_zero_sum(a[np.ix_(perm, perm)]).row_mix
        assert np.all(x[y > 1e-12] > 0), "an equilibrium uses a player the mixture leaves out"
        keep = x > 0
        assert float(-np.log(x[keep]) @ (y[keep] - x[keep])) <= 1e-9


@pytest.mark.parametrize("n, unplayed, draws", [(2, 0, False), (9, 0, True), (40, 0, False),
                                                (150, 0, True), (30, 0.7, False), (60, 0.95, True)])
def test_meta_nash_is_the_maximum_entropy_equilibrium(n, unplayed, draws):
    t = league_table(n, n, unplayed, draws=draws)
    z = t.meta_nash()
    check_maxent(t, z)
    assert z.players.tolist() == list(range(n)) and z.draws == "half"
    assert z.gap <= 1e-12 and z.entropy == pytest.approx(-(z.mix[z.mix > 0] @ np.log(z.mix[z.mix > 0])))


@pytest.mark.parametrize("copies", [1, 2, 5])
def test_copies_share_the_originals_weight(copies):
    hands = [0, 1, 2] + [0] * copies
    z = rps_table(hands).meta_nash()
    want = np.array([1 / 3 / (copies + 1) if h == 0 else 1 / 3 for h in hands])
    np.testing.assert_allclose(z.mix, want, atol=1e-13)
    # The simplex's answer puts rock's third on one rock only.
    one = rps_table(hands).meta_nash(method="any").mix
    assert sorted(np.round(one[np.array(hands) == 0], 12).tolist())[-1] == pytest.approx(1 / 3)


def test_retired_players_leave_the_defaults_and_selections_order_them():
    t = league_table(6, 1, draws=True)
    t.retire(1)
    t.retire(4)
    assert t.active_players().tolist() == [0, 2, 3, 5]
    assert [t.is_active(i) for i in range(6)] == [True, False, True, True, False, True]
    rate = t.win_rates()[0]
    full = t.win_rates(np.arange(6))[0]
    np.testing.assert_array_equal(rate, full[np.ix_([0, 2, 3, 5], [0, 2, 3, 5])])
    assert t.meta_nash() == t.meta_nash(players=[0, 2, 3, 5])
    picked = t.win_rates(players=[5, 1, 0])[0]
    np.testing.assert_array_equal(picked, full[np.ix_([5, 1, 0], [5, 1, 0])])
    assert t.meta_nash(players=np.array([3, 0], np.int32)).players.tolist() == [3, 0]
    assert t.counts()[0].shape == (6, 6)  # the counts keep every player
    t.reinstate(4)
    assert t.active_players().tolist() == [0, 2, 3, 4, 5]
    back = qelt.PayoffTable.from_bytes(t.to_bytes())
    assert not back.is_active(1) and back == t
    for call, error in [
        (lambda: t.win_rates(players=[0, 6]), IndexError),
        (lambda: t.win_rates(players=[2, 2]), ValueError),
        (lambda: t.win_rates(players=[[0, 1]]), ValueError),
        (lambda: t.win_rates(players=[0.5]), TypeError),
        (lambda: t.meta_nash(players=[]), ValueError),
        (lambda: t.meta_nash(method="unique"), ValueError),
        (lambda: t.meta_nash(method=1), TypeError),
        (lambda: t.win_rates(draws="win"), ValueError),
        (lambda: t.retire(6), IndexError),
        (lambda: t.is_active(-1), IndexError),
        (lambda: t.pfsp(0, players=[9]), IndexError),
    ]:
        with pytest.raises(error):
            call()


def test_draws_count_half_by_default():
    t = qelt.PayoffTable(3)
    t.record(0, 1, 3, 1, 6)
    half, lower, upper = t.win_rates()
    loss = t.win_rates(draws="loss")[0]
    assert (half[0, 1], half[1, 0]) == (0.6, 0.4)
    assert (loss[0, 1], loss[1, 0]) == (0.3, 0.1)
    # A whole score: the arena's interval of 6 wins of 10; unplayed pairs stay neutral and
    # games() tells them apart from pairs played to 0.5.
    w = qelt.win_rate(6, 10)
    assert (lower[0, 1], upper[0, 1]) == (w.lower, w.upper)
    assert half[0, 2] == 0.5 and t.games().tolist() == [[0, 10, 0], [10, 0, 0], [0, 0, 0]]
    t.record(1, 2, 0, 0, 4)
    assert t.win_rates()[0][1, 2] == 0.5 and t.games()[1, 2] == 4
    assert t.meta_nash(draws="loss").draws == "loss"


def test_pfsp_for_a_learner():
    t = qelt.PayoffTable(5)
    t.record(0, 1, 1, 9)
    t.record(0, 2, 5, 5)
    t.record(0, 3, 9, 1)
    opponents, weights = t.pfsp(0)
    assert opponents.tolist() == [1, 2, 3, 4]
    np.testing.assert_array_equal(weights, qelt.pfsp_weights([0.1, 0.5, 0.9, 0.5]))
    t.retire(2)
    opponents, weights = t.pfsp(0, "linear")
    assert opponents.tolist() == [1, 3, 4]
    opponents, weights = t.pfsp(0, weighting="variance", players=[3, 0, 2])
    assert opponents.tolist() == [3, 2]
    assert weights.tolist() == qelt.pfsp_weights([0.9, 0.5], "variance").tolist()
    with pytest.raises(ValueError, match="no opponent"):
        t.pfsp(0, players=[0])
    with pytest.raises(ValueError, match="unknown weighting"):
        t.pfsp(0, "cubic")
    with pytest.raises(IndexError):
        t.pfsp(5)


def test_tables_merge_and_refuse_without_change():
    a, b, c = (league_table(5, s, unplayed=0.3, draws=True) for s in (1, 2, 3))
    c.retire(2)

    def merged(x, y):
        out = copy.copy(x)
        out.merge(y)
        return out

    assert merged(a, b) == merged(b, a)
    assert merged(merged(a, b), c) == merged(a, merged(b, c))
    assert not merged(a, c).is_active(2)
    assert (merged(a, b).counts()[0] == a.counts()[0] + b.counts()[0]).all()
    big = qelt.PayoffTable(5)
    big.record(1, 3, INT64_MAX - 1, 0)
    before = big.to_bytes()
    one = qelt.PayoffTable(5)
    one.record(0, 4, 1, 1)
    one.record(3, 1, 0, 2)  # fits alone, but 1 and 3 would play more than int64 games
    with pytest.raises(ValueError, match="int64"):
        big.merge(one)
    with pytest.raises(ValueError, match="players"):
        big.merge(qelt.PayoffTable(4))
    with pytest.raises(TypeError, match="PayoffTable"):
        big.merge(None)
    assert big.to_bytes() == before
    a2 = copy.copy(a)
    a2.merge(a2)
    assert (a2.counts()[2] == 2 * a.counts()[2]).all()


def test_byte_form_round_trip_and_faults():
    t = league_table(7, 4, unplayed=0.4, draws=True)
    t.retire(3)
    data = t.to_bytes()
    assert data[:8] == b"QELTPTAB"
    for form in (data, bytearray(data), memoryview(data)):
        assert qelt.PayoffTable.from_bytes(form) == t
    assert qelt.PayoffTable.from_bytes(data).to_bytes() == data
    for bad, text in [(data[:-1], "truncated"), (data + b"\0", "trailing"),
                      (data[:20] + bytes([data[20] ^ 1]) + data[21:], "checksum"),
                      (b"QELTGRID" + data[8:], "magic")]:
        with pytest.raises(ValueError, match=text):
            qelt.PayoffTable.from_bytes(bad)
    with pytest.raises(TypeError):
        qelt.PayoffTable.from_bytes("QELTPTAB")
    other = copy.copy(t)
    assert other == t and not (other != t)
    other.record(0, 1, 0, 0, 1)
    assert other != t and t != "a table"


@pytest.mark.parametrize("protocol", range(6))
def test_new_values_pickle_with_every_protocol(protocol):
    t = league_table(4, 9, draws=True)
    t.retire(0)
    values = [t, t.meta_nash(), qelt.solve_zero_sum([[0.0, 1.0], [-1.0, 0.0]])]
    for v in values:
        back = pickle.loads(pickle.dumps(v, protocol))
        assert back == v and type(back) is type(v)


def test_ctrl_c_interrupts_a_long_meta_nash():
    n = 600  # a meta-game of about 0.3 s of CPU here, optimised
    rng = np.random.default_rng(1)
    table = qelt.PayoffTable(n)
    i, j = np.triu_indices(n, 1)
    table.record_many(i, j, rng.integers(0, 4, i.size), rng.integers(0, 4, i.size),
                      np.zeros(i.size, dtype=np.int64))
    before = table.to_bytes()
    assert polls_of(table.meta_nash) >= 16
    first, whole = first_poll_cpu(table.meta_nash)
    # A Ctrl-C at the solve's first two polls and a third into its work (the simplex's
    # threads share the work out as they are free, so the number of polls varies from run
    # to run): stopped each time, and the table as it was.
    for stop in (lambda: ctrl_c_at_poll(1, table.meta_nash),
                 lambda: ctrl_c_at_poll(2, table.meta_nash),
                 lambda: ctrl_c_after_cpu(whole / 3, table.meta_nash)):
        stop()
        assert table.to_bytes() == before
    # The solve polls from its start (the game's set-up included), and a Ctrl-C from outside
    # (answered at the poller's own period) within the bound and a quarter of its own work.
    assert first < whole / 4, (first, whole)
    latency = ctrl_c_after_cpu(whole / 3, table.meta_nash, at_once=False)
    assert latency < min(CTRL_C_BOUND, whole / 4), (latency, whole)
    assert table.meta_nash(players=[0, 1, 2]).mix.size == 3
