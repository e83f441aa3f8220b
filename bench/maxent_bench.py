"""The maximum-entropy meta-game Nash against what a Python user would pick instead, side by
side in one run: cvxopt's convex solver (Debian's python3-cvxopt) on the same games.

    PYTHONPATH=build/default/python /usr/bin/python3 bench/maxent_bench.py [--write docs/performance.md]
        [--cvxopt-limit 1000] [--rounds 3]

The games: dense leagues of n = 30, 100, 300 and 1000 players (every pair played 40 games,
the wins binomial, the edge a logistic of a skill difference plus noise, no draws), sparse
ones (70% of the pairs unplayed) at 100 and 300, and leagues without skill (the edge noise
alone, so about half the league is in the equilibrium) at 100 and 1000. qelt:
PayoffTable.meta_nash() (method 'maxent'), the median of
--rounds runs, and meta_nash(method='any') (the simplex's vertex) beside it. cvxopt:
solvers.cp on min sum x log x subject to A x <= 1e-9, x >= 0, sum x = 1 (relaxed by 1e-9:
the exact problem has no strictly feasible point, which its interior-point method needs),
tolerances 1e-9, at most 200 iterations, one run, for n up to --cvxopt-limit. For each the
time, cvxopt's status, both answers' largest constraint violation max(A @ x) and the
largest difference of the two mixtures are printed. Then leagues without skill and with
draws whose bots are each played by k = 1, 2 or 4 players (copies), at 100, 1,000 and 2,000
players (up to --copies-limit; --skip-cvxopt-table runs these alone): whether the answer is
verified, how far apart a bot's copies are, and its entropy against the distinct bots' own
plus log k. With --write the tables replace the section between their markers in the given
Markdown file.
"""

import argparse
import os
import platform
import statistics
import sys
import time

import numpy as np

import qelt

BEGIN = "<!-- begin: maxent_bench.py -->"
END = "<!-- end: maxent_bench.py -->"
COPIES_BEGIN = "<!-- begin: maxent_bench.py copies -->"
COPIES_END = "<!-- end: maxent_bench.py copies -->"


def league(n, seed, unplayed=0.0, games=40, cyclic=False):
    rng = np.random.default_rng(seed)
    skill = rng.normal(0, 0 if cyclic else 1, n)
    i, j = np.triu_indices(n, 1)
    keep = rng.random(len(i)) >= unplayed
    i, j = i[keep], j[keep]
    noise = rng.normal(0, 3 if cyclic else 1, len(i))
    edge = 1 / (1 + np.exp(-(skill[i] - skill[j] + noise)))
    wins = rng.binomial(games, edge)
    table = qelt.PayoffTable(n)
    table.record_many(i, j, wins, games - wins, np.zeros_like(wins))
    return table


def copied_league(bots, copies, seed, games=10, draws=0.3):
    """A league without skill (a non-transitive game) of `bots` bots, each played by `copies`
    players shuffled among the table's (copies of one bot draw every game with each other),
    every pair of bots `games` games with binomial draws; and each player's bot."""
    rng = np.random.default_rng(seed)
    n = bots * copies
    bot_of = rng.permutation(np.arange(n) % bots)
    a, b = np.triu_indices(bots, 1)
    drawn = rng.binomial(games, draws, len(a))
    edge = 1 / (1 + np.exp(-rng.normal(0, 3, len(a))))
    won = rng.binomial(games - drawn, edge)
    w = np.zeros((bots, bots), np.int64)
    d = np.zeros((bots, bots), np.int64)
    w[a, b], w[b, a] = won, games - drawn - won
    d[a, b] = d[b, a] = drawn
    i, j = np.triu_indices(n, 1)
    same = bot_of[i] == bot_of[j]
    table = qelt.PayoffTable(n)
    table.record_many(i, j, np.where(same, 0, w[bot_of[i], bot_of[j]]),
                      np.where(same, 0, w[bot_of[j], bot_of[i]]),
                      np.where(same, games, d[bot_of[i], bot_of[j]]))
    return table, bot_of


def copies_spread(mix, bot_of):
    """The largest difference between two copies' weights of one bot."""
    order = np.argsort(bot_of, kind="stable")
    starts = np.flatnonzero(np.r_[True, np.diff(bot_of[order]) != 0])
    return float(np.max(np.maximum.reduceat(mix[order], starts) -
                        np.minimum.reduceat(mix[order], starts)))


def cvxopt_maxent(a):
    from cvxopt import matrix, solvers, spdiag

    n = a.shape[0]
    g = matrix(np.vstack([a, -np.eye(n)]))
    h = matrix(np.concatenate([np.full(n, 1e-9), np.zeros(n)]))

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

    options = {"show_progress": False, "abstol": 1e-9, "reltol": 1e-9, "feastol": 1e-9,
               "maxiters": 200}
    s = solvers.cp(f, G=g, h=h, A=matrix(np.ones((1, n))), b=matrix(1.0), options=options)
    return np.array(s["x"]).ravel(), s["status"]


def seconds(t):
    return f"{t * 1e3:.1f} ms" if t < 1 else f"{t:.2f} s"


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--write", help="replace the section between the markers in this file")
    parser.add_argument("--cvxopt-limit", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--copies-limit", type=int, default=2000,
                        help="the largest league of the copies' table")
    parser.add_argument("--skip-cvxopt-table", action="store_true",
                        help="only the copies' table")
    args = parser.parse_args()
    try:
        import cvxopt  # noqa: F401
        have_cvxopt = True
    except ImportError:
        have_cvxopt = False
        print("cvxopt is not importable (Debian's python3-cvxopt): its column is skipped")
    rows = ["| league | qelt maxent | qelt 'any' | cvxopt | cvxopt status | speed-up | "
            "qelt max(A x) | cvxopt max(A x) | max abs difference |",
            "|---|---:|---:|---:|---|---:|---:|---:|---:|"]
    cases = [(30, 0.0, False), (100, 0.0, False), (300, 0.0, False), (1000, 0.0, False),
             (100, 0.7, False), (300, 0.7, False), (100, 0.0, True), (1000, 0.0, True)]
    for n, unplayed, cyclic in ([] if args.skip_cvxopt_table else cases):
        table = league(n, n, unplayed, cyclic=cyclic)
        rate = table.win_rates()[0]
        a = rate - rate.T
        times = []
        for _ in range(args.rounds):
            start = time.perf_counter()
            z = table.meta_nash()
            times.append(time.perf_counter() - start)
        start = time.perf_counter()
        table.meta_nash(method="any")
        t_any = time.perf_counter() - start
        ours = statistics.median(times)
        ours_violation = float(np.max(a @ z.mix))
        name = f"n={n}" + (f", {unplayed:.0%} unplayed" if unplayed else ", dense")
        name += ", no skill (cyclic)" if cyclic else ""
        if have_cvxopt and n <= args.cvxopt_limit:
            start = time.perf_counter()
            x, status = cvxopt_maxent(a)
            t_cvx = time.perf_counter() - start
            row = (f"| {name} | {seconds(ours)} | {seconds(t_any)} | {seconds(t_cvx)} | {status} | "
                   f"{t_cvx / ours:.0f}x | {ours_violation:.1e} | {float(np.max(a @ x)):.1e} | "
                   f"{float(np.max(np.abs(x - z.mix))):.1e} |")
        else:
            row = (f"| {name} | {seconds(ours)} | {seconds(t_any)} | not run | | | "
                   f"{ours_violation:.1e} | | |")
        rows.append(row)
        print(row, flush=True)
    # Leagues of copied bots, and the same sizes without copies, at 100, 1,000 and 2,000
    # players: the certificate, the copies' spread and the entropy against that of the
    # distinct bots (the copies add log k exactly where that league's equilibrium is
    # unique, as for these).
    copy_rows = ["| league (no skill, 30% draws) | qelt maxent | verified | copies' largest "
                 "difference | entropy - (bots' entropy + log k) | max(A x) |",
                 "|---|---:|---|---:|---:|---:|"]
    for n, copies in [(100, 1), (100, 2), (1000, 1), (1000, 2), (1000, 4), (2000, 1),
                      (2000, 2), (2000, 4)]:
        if n > args.copies_limit:
            continue
        table, bot_of = copied_league(n // copies, copies, n + copies)
        start = time.perf_counter()
        z = table.meta_nash()
        elapsed = time.perf_counter() - start
        rate = table.win_rates()[0]
        violation = float(np.max(np.asarray(rate - rate.T, np.longdouble) @ z.mix))
        if copies > 1:
            first = [int(np.flatnonzero(bot_of == b)[0]) for b in range(n // copies)]
            alone = table.meta_nash(players=first)
            entropy = f"{z.entropy - alone.entropy - np.log(copies):.1e}"
            spread = f"{copies_spread(z.mix, bot_of):.1e}"
        else:
            entropy, spread = "", ""
        name = f"{n} players" + (f", {n // copies} bots x {copies}" if copies > 1 else "")
        row = (f"| {name} | {seconds(elapsed)} | {z.verified} | {spread} | {entropy} | "
               f"{violation:.1e} |")
        copy_rows.append(row)
        print(row, flush=True)
    command = "PYTHONPATH=build/default/python /usr/bin/python3 bench/maxent_bench.py"
    load = os.getloadavg()[0]
    machine = (f"on {platform.processor() or platform.machine()}, {os.cpu_count()} cores (load "
               f"average {load:.1f} at the end), Python {platform.python_version()}, numpy "
               f"{np.__version__}")
    sections = [(COPIES_BEGIN, COPIES_END, "Leagues of copied bots (`bench/maxent_bench.py`)",
                 [f"Measured by `{command}` {machine}; one run each.", "", *copy_rows])]
    if not args.skip_cvxopt_table:
        sections.insert(0, (BEGIN, END, "The maximum-entropy meta-game Nash against cvxopt "
                            "(`bench/maxent_bench.py`)",
                            [f"Measured by `{command}` {machine}; qelt the median of "
                             f"{args.rounds} runs, cvxopt one run.", "", *rows]))
    if args.write:
        doc = ""
        if os.path.exists(args.write):
            with open(args.write, encoding="utf-8") as f:
                doc = f.read()
        for begin, end, heading, lines in sections:
            text = "\n".join([begin, *lines, end])
            if begin in doc and end in doc:
                doc = doc[: doc.index(begin)] + text + doc[doc.index(end) + len(end):]
            else:
                doc = doc.rstrip("\n") + f"\n\n## {heading}\n\n" + text + "\n"
        with open(args.write, "w", encoding="utf-8") as f:
            f.write(doc)
    return 0


if __name__ == "__main__":
    sys.exit(main())
