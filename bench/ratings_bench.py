"""The league's Bradley–Terry ratings against what a Python user would pick instead, side by
side in one run: statsmodels' binomial GLM (the logistic regression of the pairs' counts).

    PYTHONPATH=build/default/python /usr/bin/python3 bench/ratings_bench.py [--write docs/performance.md]

The leagues: n = 30, 100 and 300 players with normal skills, every pair playing 10 games (a
tenth drawn), then 1000 players, every pair played, for ours alone (statsmodels' dense design
of 499,500 rows by 999 columns takes 4 GB and minutes a fit). Ours is table.ratings(prior=0,
draws="half"), everything included (reading the counts, the fit, the standard errors).
statsmodels is GLM(counts, design, family=Binomial()).fit() with its defaults, and only the
fit is timed (building the +1/-1 design a user needs first is left out, in its favour); its
standard errors come from fit.cov_params() carried through the centring. Each size runs in
rounds, the two interleaved; times are medians. The agreement columns are the largest
difference in rating (Elo points) and in stderr (relative) between the two fits. With
--write, the table replaces the section between its markers in the given Markdown file.
"""

import argparse
import math
import os
import platform
import statistics
import sys
import time
import warnings

import numpy as np

import qelt

BEGIN = "<!-- begin: ratings_bench.py -->"
END = "<!-- end: ratings_bench.py -->"
ELO = 400 / math.log(10)


def league(n, seed, games=10):
    """A table of n players, every pair 10 games, from normal skills; and its pairs' counts."""
    rng = np.random.default_rng(seed)
    skill = rng.normal(0, 1, n)
    i, j = np.triu_indices(n, 1)
    p = 1 / (1 + np.exp(skill[j] - skill[i]))
    wins = rng.binomial(games, 0.9 * p)
    draws = rng.binomial(games - wins, 0.1)
    losses = games - wins - draws
    table = qelt.PayoffTable(n)
    table.record_many(i, j, wins, losses, draws)
    return table, (i, j, wins, losses, draws)


def design(n, pairs):
    i, j, wins, losses, draws = pairs
    x = np.zeros((len(i), n))
    rows = np.arange(len(i))
    x[rows, i] = 1.0
    x[rows, j] = -1.0
    counts = np.column_stack([wins + 0.5 * draws, losses + 0.5 * draws])
    return x[:, 1:], counts


def statsmodels_fit(n, x, counts):
    import statsmodels.api as sm

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # non-integer counts (half draws)
        fit = sm.GLM(counts, x, family=sm.families.Binomial()).fit()
    theta = np.concatenate([[0.0], fit.params])
    embed = np.vstack([np.zeros(n - 1), np.eye(n - 1)])
    centre = np.eye(n) - 1.0 / n
    cov = centre @ embed @ fit.cov_params() @ embed.T @ centre
    return ELO * (theta - theta.mean()), ELO * np.sqrt(np.diag(cov))


def timed(f):
    start = time.perf_counter()
    value = f()
    return time.perf_counter() - start, value


def seconds(t):
    return f"{t * 1e3:.1f} ms" if t < 1 else f"{t:.2f} s"


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--write", metavar="MARKDOWN", help="replace the section in this file")
    parser.add_argument("--quick", action="store_true", help="leave out 300 and 1000 players")
    parser.add_argument("--large-only", action="store_true", help="only the 1000 players")
    args = parser.parse_args()
    try:
        import statsmodels
    except ImportError:
        statsmodels = None
        print("statsmodels is not importable: its column is skipped (python3-statsmodels)")
    sizes = [(30, 9), (100, 5), (300, 3)]
    if args.quick:
        sizes = sizes[:2]
    if args.large_only:
        sizes = []
    rows = ["| players (all pairs, 10 games) | qelt | statsmodels GLM fit | speed-up | "
            "max rating diff (Elo) | max stderr diff (rel.) | Newton steps |",
            "|---:|---:|---:|---:|---:|---:|---:|"]
    for n, rounds in sizes:
        table, pairs = league(n, n)
        x, counts = design(n, pairs)
        ours_t, theirs_t = [], []
        for _ in range(rounds):
            t, r = timed(lambda: table.ratings(prior=0))
            ours_t.append(t)
            if statsmodels is not None:
                t, (rating, stderr) = timed(lambda: statsmodels_fit(n, x, counts))
                theirs_t.append(t)
        ours = statistics.median(ours_t)
        if theirs_t:
            theirs = statistics.median(theirs_t)
            diff = np.max(np.abs(r.rating - rating))
            rel = np.max(np.abs(r.stderr / stderr - 1))
            rows.append(f"| {n} | {seconds(ours)} | {seconds(theirs)} | {theirs / ours:.0f}x | "
                        f"{diff:.1e} | {rel:.1e} | {r.iterations} |")
        else:
            rows.append(f"| {n} | {seconds(ours)} | skipped | | | | {r.iterations} |")
        print(rows[-1], flush=True)
    if not args.quick:
        # Wall time, and the process's CPU time beside it (on a shared machine the wall time
        # includes the waits for a core).
        table, _ = league(1000, 1000)
        for label, prior in (("1000", 0.0), ("1000, prior=1", 1.0)):
            times, cpu = [], []
            for _ in range(3):
                start = time.process_time()
                t, r = timed(lambda: table.ratings(prior=prior))
                cpu.append(time.process_time() - start)
                times.append(t)
            rows.append(f"| {label} | {seconds(statistics.median(times))} (CPU "
                        f"{seconds(statistics.median(cpu))}) | not run (4 GB design) | | | | "
                        f"{r.iterations} |")
            print(rows[-1], flush=True)
    load = os.getloadavg()
    version = statsmodels.__version__ if statsmodels is not None else "absent"
    command = "PYTHONPATH=build/default/python /usr/bin/python3 bench/ratings_bench.py"
    text = "\n".join([
        BEGIN,
        f"Measured by `{command}` on {platform.processor() or platform.machine()}, "
        f"{os.cpu_count()} cores (load average {load[0]:.1f} at the end), Python "
        f"{platform.python_version()}, numpy {np.__version__}, statsmodels {version}; medians "
        "over the rounds, the two interleaved.",
        "",
        *rows,
        END,
    ])
    print(f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    if args.write:
        with open(args.write, encoding="utf-8") as f:
            doc = f.read()
        if BEGIN in doc and END in doc:
            doc = doc[: doc.index(BEGIN)] + text + doc[doc.index(END) + len(END):]
        else:
            doc = (doc.rstrip("\n") + "\n\n## Ratings against statsmodels' GLM "
                   "(`bench/ratings_bench.py`)\n\n" + text + "\n")
        with open(args.write, "w", encoding="utf-8") as f:
            f.write(doc)
    return 0


if __name__ == "__main__":
    sys.exit(main())
