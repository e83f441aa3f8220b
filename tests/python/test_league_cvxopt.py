"""The maximum-entropy meta-game Nash against cvxopt's convex solver on small leagues: cvxopt
solves min sum x log x subject to A x <= delta, x >= 0, sum x = 1 (delta = 1e-9: the exact
problem has no strictly feasible point, which cvxopt's interior-point method needs), on the
leagues where it converges."""

# Needs: numpy cvxopt

import numpy as np
import pytest

from test_league import league_table, rps_table
from test_maxent import copied_league

DELTA = 1e-9


def cvxopt_maxent(a):
    from cvxopt import matrix, solvers, spdiag

    n = a.shape[0]
    g = matrix(np.vstack([a, -np.eye(n)]))
    h = matrix(np.concatenate([np.full(n, DELTA), np.zeros(n)]))

    def f(x=None, z=None):
        if x is None:
            return 0, matrix(1.0 / n, (n, 1))
        v = np.array(x).ravel()
        if v.min() <= 0:
            return None
        value, grad = float(v @ np.log(v)), matrix(np.log(v) + 1).T
        if z is None:
            return value, grad
        return value, grad, spdiag(matrix(z[0] / v))

    options = {"show_progress": False, "abstol": 1e-9, "reltol": 1e-9, "feastol": 1e-9, "maxiters": 300}
    solution = solvers.cp(f, G=g, h=h, A=matrix(np.ones((1, n))), b=matrix(1.0), options=options)
    return np.array(solution["x"]).ravel(), solution["status"]


@pytest.mark.parametrize("table", [
    rps_table([0, 1, 2, 0]),
    rps_table([0, 1, 2, 0, 0, 1]),
    league_table(8, 8, unplayed=0.8),
    league_table(4, 4),
    copied_league(3, 2, 0)[0],
    copied_league(3, 3, 9, cyclic=False)[0],
], ids=["rock twice", "rock thrice and paper twice", "sparse league of 8", "league of 4",
        "3 bots copied once, draws", "3 bots copied twice, draws"])
def test_agrees_with_cvxopt(table):
    rate = table.win_rates()[0]
    x, status = cvxopt_maxent(rate - rate.T)
    if status != "optimal":
        # cvxopt's interior point does not converge on every build of its BLAS (seen on a
        # fresh Debian 12 for the league of 4): then there is no answer to compare with.
        pytest.skip(f"cvxopt did not converge ({status})")
    z = table.meta_nash()
    # cvxopt's answer is that of the problem relaxed by DELTA, and within its tolerances.
    np.testing.assert_allclose(z.mix, x, atol=1e-7)
    assert z.verified
