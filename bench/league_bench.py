"""The zero-sum solver against what a Python user would pick instead, side by side in one run:
scipy's linprog(method="highs") on the same games.

    PYTHONPATH=build/default/python /usr/bin/python3 bench/league_bench.py [--write docs/performance.md]
        [--sizes 100,300,1000,2000] [--classes population,identity,...] [--highs-limit SECONDS]

The games, by class and size n (n x n unless said): population games rate - rate.T (rates
uniform in [0, 1)); random normal; sparse normal (10% non-zero); sparse integers -5..5 (10%
non-zero); 0/1 entries; +-1 round robins (one game a pair, antisymmetric); the one-game
league (a PayoffTable with one recorded game a pair, its rate - rate.T); the identity; a
random positive diagonal; +-1 entries plus noise of 1e-10; entries exp(N(0, 10)) with random
signs (magnitudes over tens of orders). HiGHS solves the row player's program (max v subject
to xᵀA >= v, sum(x) = 1, x >= 0); the column player's mix is its duals; it gets
--highs-limit seconds (time_limit) a game and is reported as missing where it gives up or
reports a failure. Both contenders' gaps, max(A @ y) - min(x @ A), are computed here in long
double from the mixes each returns, and printed relative to max |A|. One solve each per game
at 1000 and above, the median of rounds below. Then the payoff table's record_many,
win_rates and meta_nash at 1000 players. With --write, the table replaces the section
between its markers in the given Markdown file.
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


def round_robin(n, seed):
    rng = np.random.default_rng(seed)
    upper = np.triu(rng.choice([-1.0, 1.0], (n, n)), 1)
    return upper - upper.T


def one_game_league(n, seed):
    rng = np.random.default_rng(seed)
    table = qelt.PayoffTable(n)
    i, j = np.triu_indices(n, 1)
    wins = rng.integers(0, 2, len(i))
    table.record_many(i, j, wins, 1 - wins, np.zeros_like(wins))
    rate = table.win_rates()[0]
    return rate - rate.T


def sparse(n, seed, density=0.1):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, n)) * (rng.random((n, n)) < density)


def sparse_integers(n, seed, density=0.1):
    rng = np.random.default_rng(seed)
    return (rng.integers(-5, 6, (n, n)) * (rng.random((n, n)) < density)).astype(float)


def magnitudes(n, seed):
    rng = np.random.default_rng(seed)
    return np.exp(rng.normal(0, 10, (n, n))) * rng.choice([-1.0, 1.0], (n, n))


CLASSES = {
    "population": population,
    "normal": lambda n, s: np.random.default_rng(s).standard_normal((n, n)),
    "sparse 10%": sparse,
    "sparse integers": sparse_integers,
    "0/1": lambda n, s: np.random.default_rng(s).integers(0, 2, (n, n)).astype(float),
    "round robin +-1": round_robin,
    "one-game league": one_game_league,
    "identity": lambda n, s: np.eye(n),
    "diagonal": lambda n, s: np.diag(np.random.default_rng(s).random(n) + 0.5),
    "+-1 and 1e-10 noise": lambda n, s: (np.random.default_rng(s).choice([-1.0, 1.0], (n, n))
                                         + 1e-10 * np.random.default_rng(s + 1).standard_normal((n, n))),
    "log-normal magnitudes": magnitudes,
}


def highs(a, limit):
    """(row mix, column mix) by HiGHS, or None where it gives up or fails."""
    m, n = a.shape
    c = np.zeros(m + 1)
    c[-1] = -1.0
    a_ub = np.hstack([-a.T, np.ones((n, 1))])
    a_eq = np.hstack([np.ones((1, m)), np.zeros((1, 1))])
    res = linprog(c, A_ub=a_ub, b_ub=np.zeros(n), A_eq=a_eq, b_eq=[1.0],
                  bounds=[(0, None)] * m + [(None, None)], method="highs",
                  options={"time_limit": limit})
    if res.status != 0:
        return None
    x = np.maximum(res.x[:m], 0)
    y = np.maximum(-res.ineqlin.marginals, 0)
    return x / x.sum(), y / y.sum()


def ours(a, limit):
    z = qelt.solve_zero_sum(a)
    return z.row_mix, z.col_mix


def relative_gap(a, x, y):
    al = a.astype(np.longdouble)
    gap = np.max(al @ y.astype(np.longdouble)) - np.min(x.astype(np.longdouble) @ al)
    return float(gap / np.max(np.abs(a)))


def measure(a, rounds, limit):
    times = {"qelt": [], "highs": []}
    mixes = {}
    for _ in range(rounds):
        for name, solve in (("qelt", ours), ("highs", highs)):
            start = time.perf_counter()
            mixes[name] = solve(a, limit)
            times[name].append(time.perf_counter() - start)
    return ({k: statistics.median(v) for k, v in times.items()},
            {k: relative_gap(a, *mixes[k]) if mixes[k] is not None else None for k in mixes})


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
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--write", metavar="MARKDOWN", help="replace the section in this file")
    parser.add_argument("--sizes", default="100,300,1000,2000", help="comma-separated n")
    parser.add_argument("--classes", default=",".join(CLASSES), help="comma-separated classes")
    parser.add_argument("--highs-limit", type=float, default=120.0, help="HiGHS's time_limit")
    parser.add_argument("--no-table", action="store_true", help="leave out the payoff table")
    args = parser.parse_args()
    sizes = [int(v) for v in args.sizes.split(",")]
    classes = args.classes.split(",")
    rows = ["| game | n | qelt | HiGHS | speed-up | qelt gap / max abs | HiGHS gap / max abs |",
            "|---|---:|---:|---:|---:|---:|---:|"]
    for n in sizes:
        for name in classes:
            a = CLASSES[name](n, n)
            rounds = 5 if n <= 100 else (3 if n <= 300 else 1)
            t, gap = measure(a, rounds, args.highs_limit)
            hg = "failed" if gap["highs"] is None else f"{gap['highs']:.1e}"
            ht = (f"> {args.highs_limit:.0f} s" if gap["highs"] is None and
                  t["highs"] >= args.highs_limit else seconds(t["highs"]))
            rows.append(f"| {name} | {n} | {seconds(t['qelt'])} | {ht} | "
                        f"{t['highs'] / t['qelt']:.1f}x | {gap['qelt']:.1e} | {hg} |")
            print(rows[-1], flush=True)
    if not args.no_table:
        rows += ["", "| payoff table, N = 1000 | time |", "|---|---:|"]
        for name, t in table_costs(1000):
            rows.append(f"| {name} | {seconds(t)} |")
            print(rows[-1], flush=True)
    import scipy

    command = "PYTHONPATH=build/default/python /usr/bin/python3 bench/league_bench.py"
    text = "\n".join([
        BEGIN,
        f"Measured by `{command}` on {platform.processor() or platform.machine()}, "
        f"{os.cpu_count()} cores (load average {os.getloadavg()[0]:.1f} at the end), "
        f"Python {platform.python_version()}, numpy {np.__version__}, scipy {scipy.__version__}; "
        "one solve each at n >= 1000, medians of 3-5 rounds below, the two solvers interleaved.",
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
    else:
        print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
