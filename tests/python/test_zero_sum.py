"""The zero-sum solver on the games leagues and their users make: a seeded generator of the
classes (sparse, 0/1, round robins, integers, identity and diagonal, tied games plus tiny
noise, magnitudes over many orders, population games, one row or column of 10^5), each game
checked by its gap recomputed here in long double, small integer games checked exactly in
fractions, against HiGHS where HiGHS is accurate, published games with known solutions, the
one-game-a-pair league through PayoffTable.meta_nash, and Ctrl-C during a long solve."""

# Needs: numpy scipy

import math
import os
import subprocess
import sys
import textwrap
from fractions import Fraction

import numpy as np
import pytest
from scipy.optimize import linprog

import qelt
from conftest import CTRL_C_BOUND, ctrl_c_after_cpu, ctrl_c_at_poll, first_poll_cpu, polls_of


def long_double_gap(a, x, y):
    a = np.asarray(a, dtype=np.longdouble)
    return float(np.max(a @ np.asarray(y, np.longdouble)) - np.min(np.asarray(x, np.longdouble) @ a))


def check(a, z):
    """The contract: probability vectors whose gap, recomputed here, is at most 1e-9 max |A|."""
    a = np.asarray(a, dtype=float)
    assert z.row_mix.shape == (a.shape[0],) and z.col_mix.shape == (a.shape[1],)
    for mix in (z.row_mix, z.col_mix):
        assert np.all(mix >= 0) and math.isclose(mix.sum(), 1.0, abs_tol=1e-12)
    scale = np.max(np.abs(a))
    gap = long_double_gap(a, z.row_mix, z.col_mix)
    assert gap <= 1e-9 * scale, f"gap {gap / scale:.2e} of max |A|"
    assert math.isclose(z.gap, max(gap, 0.0), abs_tol=1e-12 * scale)


def sparse_normal(rng, shape, d):
    return rng.standard_normal(shape) * (rng.random(shape) < d)


def round_robin(rng, n):
    upper = np.triu(rng.choice([-1.0, 1.0], (n, n)), 1)
    return upper - upper.T


# (id, maker of the game from a numpy generator); each is solved for three seeds. The shapes
# are those where a plain tableau simplex refused the game, stalled on it or returned a wrong
# equilibrium, kept small enough for a quick test.
CLASSES = [
    ("sparse 52x52 d=0.1", lambda rng: sparse_normal(rng, (52, 52), 0.1)),
    ("sparse 30x100 d=0.1", lambda rng: sparse_normal(rng, (30, 100), 0.1)),
    ("sparse 60x250 d=0.05", lambda rng: sparse_normal(rng, (60, 250), 0.05)),
    ("sparse integers 60x120", lambda rng: (rng.integers(-5, 6, (60, 120)) * (rng.random((60, 120)) < 0.1)).astype(float)),
    ("0/1 150x150", lambda rng: rng.integers(0, 2, (150, 150)).astype(float)),
    ("round robin 151", lambda rng: round_robin(rng, 151)),
    ("integers -2..2 80x50", lambda rng: rng.integers(-2, 3, (80, 50)).astype(float)),
    ("identity 300", lambda rng: np.eye(300)),
    ("diagonal 200", lambda rng: np.diag(rng.random(200) + 0.01)),
    ("tied plus 1e-10 noise 120x13", lambda rng: rng.choice([-1.0, 1.0], (120, 13)) + 1e-10 * rng.standard_normal((120, 13))),
    ("exp(N(0,10)) 20x20", lambda rng: np.exp(rng.normal(0, 10, (20, 20))) * rng.choice([-1, 1], (20, 20))),
    ("10^U(-300,300) 30x30", lambda rng: 10.0 ** rng.uniform(-300, 300, (30, 30)) * rng.choice([-1, 1], (30, 30))),
    ("population 120", lambda rng: (lambda r: r - r.T)(rng.random((120, 120)))),
    ("1 x 100000", lambda rng: rng.standard_normal((1, 100000))),
    ("100000 x 1", lambda rng: rng.standard_normal((100000, 1))),
]


@pytest.mark.parametrize("make", [c[1] for c in CLASSES], ids=[c[0] for c in CLASSES])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_classes_keep_the_gap(make, seed):
    a = make(np.random.default_rng(seed))
    check(a, qelt.solve_zero_sum(a))


@pytest.mark.parametrize("seed, shape, d", [(172, (52, 52), 0.1), (119, (30, 100), 0.1),
                                            (486020433, (60, 250), 0.05)])
def test_reported_sparse_games(seed, shape, d):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal(shape) * (rng.random(shape) < d)
    z = qelt.solve_zero_sum(a)
    check(a, z)
    assert math.isclose(z.value, highs_value(a), abs_tol=1e-7 * np.max(np.abs(a)))


def test_reported_zero_one_game():
    a = np.random.default_rng(5).integers(0, 2, (300, 300))
    z = qelt.solve_zero_sum(a)
    check(a, z)
    assert math.isclose(z.value, highs_value(a.astype(float)), abs_tol=1e-7)


def highs_value(a):
    m, n = a.shape
    c = np.zeros(m + 1)
    c[-1] = -1.0
    res = linprog(c, A_ub=np.hstack([-a.T, np.ones((n, 1))]), b_ub=np.zeros(n),
                  A_eq=np.hstack([np.ones((1, m)), np.zeros((1, 1))]), b_eq=[1.0],
                  bounds=[(0, None)] * m + [(None, None)], method="highs")
    assert res.status == 0, res.message
    return res.x[-1]


def exact_gap(a, x, y):
    """The gap of the returned doubles themselves, in exact rational arithmetic."""
    xs = [Fraction(float(v)) for v in x]
    ys = [Fraction(float(v)) for v in y]
    rows = [sum(Fraction(int(e)) * w for e, w in zip(row, ys)) for row in a]
    cols = [sum(Fraction(int(a[i][j])) * xs[i] for i in range(len(xs))) for j in range(len(ys))]
    return max(rows) - min(cols)


@pytest.mark.parametrize("seed", range(12))
def test_small_integer_games_exactly(seed):
    rng = np.random.default_rng(seed)
    m, n = rng.integers(2, 9, 2)
    a = rng.integers(-3, 4, (m, n))
    z = qelt.solve_zero_sum(a)
    gap = exact_gap(a.tolist(), z.row_mix, z.col_mix)
    # Mixes sum to 1 only to rounding, so an exact gap may be a rounding below 0.
    assert abs(gap) <= Fraction(1, 10**9) * int(np.max(np.abs(a)) or 1)
    assert gap >= Fraction(-1, 10**12)


# Published games and their solutions; each solution is also checked here to be exact.
PUBLISHED = [
    # Odd-or-even: T. S. Ferguson, Game Theory, Part II, section 1.1 (payoffs to the player
    # who wins on an odd sum): value 1/12, both players (7/12, 5/12).
    ([[-2, 3], [3, -4]], [Fraction(7, 12), Fraction(5, 12)], [Fraction(7, 12), Fraction(5, 12)],
     Fraction(1, 12)),
    # Ferguson, Game Theory, Part II, section 3 (equalising strategies of a 3 x 3 game): value
    # 0, both players (1/4, 1/2, 1/4).
    ([[0, 1, -2], [1, -2, 3], [-2, 3, -4]], [Fraction(1, 4), Fraction(1, 2), Fraction(1, 4)],
     [Fraction(1, 4), Fraction(1, 2), Fraction(1, 4)], Fraction(0)),
    # Rock-paper-scissors-lizard-Spock: every strategy beats two and loses to two; value 0,
    # uniform.
    ([[0, -1, 1, 1, -1], [1, 0, -1, -1, 1], [-1, 1, 0, 1, -1], [-1, 1, -1, 0, 1], [1, -1, 1, -1, 0]],
     [Fraction(1, 5)] * 5, [Fraction(1, 5)] * 5, Fraction(0)),
]


@pytest.mark.parametrize("a, x, y, value", PUBLISHED, ids=["odd-or-even", "equalising 3x3", "rpsls"])
def test_published_games(a, x, y, value):
    # The published solution is an exact equilibrium of the game as written here.
    assert min(sum(x[i] * a[i][j] for i in range(len(x))) for j in range(len(y))) == value
    assert max(sum(a[i][j] * y[j] for j in range(len(y))) for i in range(len(x))) == value
    z = qelt.solve_zero_sum(a)
    check(a, z)
    assert z.value == pytest.approx(float(value), abs=1e-15)
    # These games have a unique equilibrium.
    assert z.row_mix == pytest.approx([float(v) for v in x], abs=1e-15)
    assert z.col_mix == pytest.approx([float(v) for v in y], abs=1e-15)


def test_one_game_a_pair_league_of_400():
    rng = np.random.default_rng(400)
    table = qelt.PayoffTable(400)
    for i in range(400):
        for j in range(i + 1, 400):
            if rng.random() < 0.5:
                table.record(i, j, 1, 0)
            else:
                table.record(i, j, 0, 1)
    rate = table.win_rates()[0]
    a = rate - rate.T
    # meta_nash gives the symmetric equilibrium's one mix (both players'), by either method.
    for method in ("any", "maxent"):
        z = table.meta_nash(method=method)
        x = z.mix
        assert x.shape == (400,) and np.all(x >= 0) and math.isclose(x.sum(), 1.0, abs_tol=1e-12)
        gap = long_double_gap(a, x, x)
        assert gap <= 1e-9, f"gap {gap:.2e}"
        assert math.isclose(z.gap, max(gap, 0.0), abs_tol=1e-12)
        assert abs(float(x @ a @ x)) <= 1e-12


def test_round_robin_of_400():
    a = round_robin(np.random.default_rng(3), 400)
    z = qelt.solve_zero_sum(a)
    check(a, z)
    assert abs(z.value) <= 1e-12


def test_ctrl_c_interrupts_a_long_solve():
    rate = np.random.default_rng(1).random((600, 600))  # about 0.2 s of CPU here, optimised
    a = rate - rate.T
    before = a.copy()
    solve = lambda: qelt.solve_zero_sum(a)  # noqa: E731
    assert polls_of(solve) >= 16
    first, whole = first_poll_cpu(solve)
    # A Ctrl-C at the solve's first two polls and a third into its work (its threads share
    # the work out as they are free, so the number of polls varies from run to run): stopped
    # each time, and the game as it was.
    ctrl_c_at_poll(1, solve)
    ctrl_c_at_poll(2, solve)
    ctrl_c_after_cpu(whole / 3, solve)
    assert (a == before).all()
    # The solve polls from its start, and a Ctrl-C from outside (answered at the poller's own
    # period) comes within the bound and a quarter of its own work.
    assert first < whole / 4, (first, whole)
    latency = ctrl_c_after_cpu(whole / 3, solve, at_once=False)
    assert latency < min(CTRL_C_BOUND, whole / 4), (latency, whole)
    assert qelt.solve_zero_sum([[1.0, -1.0], [-1.0, 1.0]]).value == 0.0


MEMORY_CHILD = textwrap.dedent("""
    import resource
    import numpy as np
    import qelt
    n = 3000
    rate = np.random.default_rng(2).random((n, n))
    a = rate - rate.T
    before = a.copy()
    # Room for the binding's copy of the game and a little more, not for the solver's own
    # working copies (the scaled game and the tableau, another 2 x 72 MB).
    pages = int(open("/proc/self/statm").read().split()[0])
    vm = pages * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (vm + a.nbytes + (40 << 20), resource.RLIM_INFINITY))
    try:
        qelt.solve_zero_sum(a)
        print("solved")
    except MemoryError as e:
        print("MemoryError:", e)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    assert (a == before).all()
""")


# AddressSanitizer reserves far more address space than the limit below and aborts on a
# failed allocation instead of throwing, so the limit can only be tried without it.
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than the limit")
def test_memory_that_cannot_be_had_is_named():
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("MemoryError: solve_zero_sum(): not enough memory"), out.stdout
