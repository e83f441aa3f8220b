"""The zero-sum solver against what a Python user would pick instead, side by side in one run:
scipy's linprog(method="highs") on the same games.

    PYTHONPATH=build/default/python /usr/bin/python3 bench/league_bench.py [--write docs/performance.md]

The games: random population games rate - rate.T (rates uniform in [0, 1)) of n = 10, 100,
300 and 1000 players, random m x n games with entries uniform in [-1, 1], and one population
game scaled to entries of about 1e-6. HiGHS solves the row player's program (max v subject
to xᵀA >= v, sum(x) = 1, x >= 0); the column player's mix is its duals. Both contenders'
gaps, max(A @ y) - min(x @ A), are computed here in long double from the mixes each returns,
and printed relative to max |A|. Each game is solved in rounds, the two solvers interleaved,
and every time is the median over the rounds (fewer rounds for the largest games, whose
HiGHS solve takes seconds). Then the payoff table's record_many, win_rates and meta_nash at
1000 players. With --write, the table replaces the section between its markers
in the given Markdown file.
"""

import argparse
import os
import platform
import statistics
import sys
import time

import numpy as np
from scipy.optimize import linprog

import qelt

BEGIN = "<!-- begin: league_bench.py -->"
END = "<!-- end: league_bench.py -->"


def population(n, seed, scale=1.0):
    rate = np.random.default_rng(seed).random((n, n))
    return (rate - rate.T) * scale


def uniform(m, n, seed):
    return 2 * np.random.default_rng(seed).random((m, n)) - 1


def highs(a):
    """(row mix, column mix) by HiGHS."""
    m, n = a.shape
    c = np.zeros(m + 1)
    c[-1] = -1.0
    a_ub = np.hstack([-a.T, np.ones((n, 1))])
    a_eq = np.hstack([np.ones((1, m)), np.zeros((1, 1))])
    res = linprog(c, A_ub=a_ub, b_ub=np.zeros(n), A_eq=a_eq, b_eq=[1.0],
                  bounds=[(0, None)] * m + [(None, None)], method="highs")
    if res.status != 0:
        raise RuntimeError(res.message)
    x = np.maximum(res.x[:m], 0)
    y = np.maximum(-res.ineqlin.marginals, 0)
    return x / x.sum(), y / y.sum()


def ours(a):
    z = qelt.solve_zero_sum(a)
    return z.row_mix, z.col_mix


def relative_gap(a, x, y):
    al = a.astype(np.longdouble)
    gap = np.max(al @ y.astype(np.longdouble)) - np.min(x.astype(np.longdouble) @ al)
    return float(gap / np.max(np.abs(a)))


def measure(a, rounds):
    times = {"qelt": [], "highs": []}
    mixes = {}
    for _ in range(rounds):
        for name, solve in (("qelt", ours), ("highs", highs)):
            start = time.perf_counter()
            mixes[name] = solve(a)
            times[name].append(time.perf_counter() - start)
    return ({k: statistics.median(v) for k, v in times.items()},
            {k: relative_gap(a, *mixes[k]) for k in mixes})


def table_costs(n, rounds=5):
    """Medians of record_many (every pair once), win_rates and meta_nash on a table of n."""
    rng = np.random.default_rng(11)
    i, j = np.triu_indices(n, 1)
    wins, losses, draws = (rng.integers(0, k, len(i)) for k in (20, 20, 3))
    times = {"record_many, every pair once (499500 records)": [], "win_rates": [], "meta_nash": []}
    for _ in range(rounds):
        table = qelt.PayoffTable(n)
        start = time.perf_counter()
        table.record_many(i, j, wins, losses, draws)
        times["record_many, every pair once (499500 records)"].append(time.perf_counter() - start)
        start = time.perf_counter()
        table.win_rates()
        times["win_rates"].append(time.perf_counter() - start)
        start = time.perf_counter()
        table.meta_nash()
        times["meta_nash"].append(time.perf_counter() - start)
    return [(k, statistics.median(v)) for k, v in times.items()]


def seconds(t):
    return f"{t * 1e3:.3f} ms" if t < 1 else f"{t:.2f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--write", metavar="MARKDOWN", help="replace the section in this file")
    parser.add_argument("--quick", action="store_true", help="leave out the 1000-player games")
    args = parser.parse_args()
    games = [
        ("population n=10", population(10, 1), 51),
        ("population n=100", population(100, 2), 21),
        ("population n=300", population(300, 3), 7),
        ("population n=1000", population(1000, 4), 3),
        ("random 50x200", uniform(50, 200, 5), 21),
        ("random 200x50", uniform(200, 50, 6), 21),
        ("random 300x300", uniform(300, 300, 7), 7),
        ("random 1000x1000", uniform(1000, 1000, 8), 3),
        ("population n=100, entries ~1e-6", population(100, 9, 1e-6), 21),
    ]
    if args.quick:
        games = [g for g in games if "1000" not in g[0]]
    rows = ["| game | qelt | HiGHS | speed-up | qelt gap / max abs | HiGHS gap / max abs |",
            "|---|---:|---:|---:|---:|---:|"]
    for name, a, rounds in games:
        t, gap = measure(a, rounds)
        rows.append(f"| {name} | {seconds(t['qelt'])} | {seconds(t['highs'])} | "
                    f"{t['highs'] / t['qelt']:.1f}x | {gap['qelt']:.1e} | {gap['highs']:.1e} |")
        print(rows[-1], flush=True)
    rows += ["", "| payoff table, N = 1000 | time |", "|---|---:|"]
    for name, t in table_costs(1000):
        rows.append(f"| {name} | {seconds(t)} |")
        print(rows[-1], flush=True)
    import scipy

    command = "PYTHONPATH=build/default/python /usr/bin/python3 bench/league_bench.py"
    text = "\n".join([
        BEGIN,
        f"Measured by `{command}` on {platform.processor() or platform.machine()}, "
        f"{os.cpu_count()} cores, Python {platform.python_version()}, numpy {np.__version__}, "
        f"scipy {scipy.__version__}; medians over the rounds, the two solvers interleaved.",
        "",
        *rows,
        END,
    ])
    if args.write:
        with open(args.write, encoding="utf-8") as f:
            doc = f.read()
        if BEGIN in doc and END in doc:
            doc = doc[: doc.index(BEGIN)] + text + doc[doc.index(END) + len(END):]
        else:
            doc = doc.rstrip("\n") + "\n\n## The league's zero-sum solver against scipy's HiGHS (`bench/league_bench.py`)\n\n" + text + "\n"
        with open(args.write, "w", encoding="utf-8") as f:
            f.write(doc)
    return 0


if __name__ == "__main__":
    sys.exit(main())
