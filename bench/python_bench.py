"""The Python module against what a Python user would pick instead, side by side in one run.

    PYTHONPATH=build/default/python /usr/bin/python3 bench/python_bench.py [--write docs/performance.md]

Measures, interleaved round by round so that drift spreads evenly over the contenders:
- win_rates on 10**6 pairs, statsmodels' proportion_confint(method="wilson") on the same
  arrays, the same formula written in numpy, and the floor set by memory: one new array of
  the result's size filled by copying the two inputs' bytes and writing the third row
  (two int64 arrays read, three float64 arrays written);
- the scalar win_rate against statsmodels' scalar call;
- try_place_many of 10**6 candidates against a Python dict-of-tuples archive given the same
  candidates as Python lists;
- the scalar call and a field read on their own, as timeit times a statement (a loop of the
  statement compiled in place, no function call around it): `win_rate(550, 1000)` and
  `summary.rate` of a WinRate, beside the empty statement `pass` (the loop's own cost, which
  the figures include) and a read of a plain Python object's attribute.
Every figure is the median over the rounds, and each ratio divides two medians. With
--write, the table replaces the section between its markers in the given Markdown file.
"""

import argparse
import datetime
import math
import os
import platform
import statistics
import sys
import time
import timeit

import numpy as np

import qelt

try:
    from statsmodels.stats.proportion import proportion_confint
except ImportError:  # the comparison needs python3-statsmodels
    proportion_confint = None

BEGIN = "<!-- begin: python_bench.py -->"
END = "<!-- end: python_bench.py -->"
Z, Z2 = 1.96, 3.8416


def numpy_wilson(wins, totals):
    """The interval in numpy, with the same operations in the same order as the library."""
    ok = (totals > 0) & (wins >= 0) & (wins <= totals)
    n = totals.astype(np.float64)
    p = wins.astype(np.float64) / n
    d = Z2 / n + 1
    center = (Z2 / (n + n) + p) / d
    margin = Z * np.sqrt(Z2 / (n * (4 * n)) + ((1 - p) * p) / n) / d
    return (
        np.where(ok, p, 0.5),
        np.where(ok, np.maximum(0.0, center - margin), 0.0),
        np.where(ok, np.minimum(1.0, center + margin), 1.0),
    )


def memory_floor(wins, totals):
    out = np.empty((3,) + wins.shape)
    out[0] = wins.view(np.float64)
    out[1] = totals.view(np.float64)
    out[2].fill(0.0)
    return out


def dict_archive(size, ids, fitness, behaviours, archive=None):
    """A MAP-Elites archive as a Python user writes one: a dict from the tuple of bins to
    (program, fitness), with the grid's binning of finite descriptors and NaN (capped
    above, NaN in bin `size`). Adds to `archive` when one is given."""
    archive = {} if archive is None else archive
    placed = []
    floor = math.floor
    isnan = math.isnan
    for pid, fit, b in zip(ids, fitness, behaviours):
        key = tuple(size if isnan(v) else min(size - 1, floor(v * size)) for v in b)
        elite = archive.get(key)
        if elite is None or fit > elite[1]:
            archive[key] = (pid, fit)
            placed.append(True)
        else:
            placed.append(False)
    return archive, placed


def timed(fn, repeat=1):
    start = time.perf_counter()
    for _ in range(repeat):
        fn()
    return (time.perf_counter() - start) / repeat


class PlainSummary:
    """A Python object with a rate attribute: what an attribute read costs the interpreter."""

    def __init__(self):
        self.rate = 0.55


def statement_time(stmt, namespace, number=200_000):
    """Seconds per execution of `stmt`, timeit's way: the best of three loops of `number`."""
    timer = timeit.Timer(stmt, globals=namespace)
    return min(timer.repeat(repeat=3, number=number)) / number


def run(rounds):
    rng = np.random.default_rng(2026)
    n = 10**6
    totals = rng.integers(1, 1000, n)
    wins = np.minimum(rng.binomial(totals, 0.55), totals).astype(np.int64)

    contenders = {"win_rates": lambda: qelt.win_rates(wins, totals)}
    contenders["numpy formula"] = lambda: numpy_wilson(wins, totals)
    contenders["memory floor"] = lambda: memory_floor(wins, totals)
    if proportion_confint is not None:
        contenders["statsmodels"] = lambda: proportion_confint(wins, totals, method="wilson")
    scalar = {"win_rate": lambda: qelt.win_rate(550, 1000)}
    if proportion_confint is not None:
        scalar["statsmodels scalar"] = lambda: proportion_confint(550, 1000, method="wilson")

    size = 10
    ids = np.arange(n, dtype=np.int64)
    fitness = rng.random(n)
    behaviours = rng.random((n, 4))
    id_list, fitness_list, behaviour_list = ids.tolist(), fitness.tolist(), behaviours.tolist()
    archives = {
        "try_place_many": lambda: qelt.Grid(size).try_place_many(ids, fitness, behaviours),
        "dict archive": lambda: dict_archive(size, id_list, fitness_list, behaviour_list),
    }

    # Beside each fast path, the pybind11 path it replaced, in the same run: the function the
    # builtin stands in front of, and a field that is still a pybind11 property.
    namespace = {"win_rate": qelt.win_rate, "summary": qelt.win_rate(550, 1000), "plain": PlainSummary(),
                 "pybind11_win_rate": getattr(qelt.win_rate, "__self__", qelt.win_rate),
                 "series": qelt.Result(wins=550, losses=450)}
    statements = {
        "win_rate(550, 1000)": "win_rate(550, 1000)",
        "pybind11 win_rate(550, 1000)": "pybind11_win_rate(550, 1000)",
        "WinRate.rate read": "summary.rate",
        "pybind11 property read (Result.wins)": "series.wins",
        "plain attribute read": "plain.rate",
        "pass": "pass",
    }

    times = {name: [] for name in [*contenders, *scalar, *archives, *statements]}
    for r in range(rounds):
        order = list(contenders.items()) + list(scalar.items())
        if r % 2:
            order.reverse()
        for name, fn in order:
            if name in scalar:
                times[name].append(timed(fn, repeat=20000))
            else:
                times[name].append(timed(fn))
        for name, stmt in statements.items():
            times[name].append(statement_time(stmt, namespace))
        if r < max(3, rounds // 3):  # the archives take seconds: fewer rounds
            for name, fn in archives.items():
                times[name].append(timed(fn))
    medians = {name: statistics.median(t) for name, t in times.items() if t}

    # Agreement with the module's doubles, bit for bit.
    ours = qelt.win_rates(wins, totals)
    agree = {"numpy formula": all(np.array_equal(a.view(np.uint64), b.view(np.uint64)) for a, b in zip(ours, numpy_wilson(wins, totals)))}
    if proportion_confint is not None:
        lo, hi = proportion_confint(wins, totals, method="wilson")
        agree["statsmodels"] = max(float(np.max(np.abs(lo - ours[1]))), float(np.max(np.abs(hi - ours[2]))))
    grid = qelt.Grid(size)
    placed = grid.try_place_many(ids, fitness, behaviours)
    archive, dict_placed = dict_archive(size, id_list, fitness_list, behaviour_list)
    same_archive = placed.tolist() == dict_placed and len(archive) == len(grid)
    return n, medians, agree, same_archive, rounds


def table(n, medians, agree, same_archive, rounds):
    per = lambda name: medians[name] / n * 1e9  # noqa: E731
    lines = [
        BEGIN,
        "## From Python (`bench/python_bench.py`)",
        "",
        "Written by `bench/python_bench.py --write docs/performance.md` on "
        f"{datetime.datetime.now(datetime.timezone.utc).isoformat(timespec='seconds')}, "
        f"Python {platform.python_version()}, numpy {np.__version__}, {os.cpu_count()} CPUs; "
        f"medians of {rounds} interleaved rounds (the archives: of {max(3, rounds // 3)}). "
        f"Load average at the end: {', '.join(f'{x:.1f}' for x in os.getloadavg())}.",
        "",
        "| operation | median | per element | ratio | target | |",
        "|---|---|---|---|---|---|",
    ]

    def row(name, baseline, target, want_faster=True, note=""):
        ratio = medians[baseline] / medians[name] if want_faster else medians[name] / medians[baseline]
        meets = ratio >= target if want_faster else ratio <= target
        bound = f"≥ {target:g}× faster" if want_faster else f"≤ {target:g}× the floor"
        lines.append(
            f"| {name} vs {baseline}{note} | {medians[name] * 1e3:.2f} ms vs {medians[baseline] * 1e3:.2f} ms "
            f"| {per(name):.2f} vs {per(baseline):.2f} ns | {ratio:.2f} | {bound} | {'meets' if meets else '**misses**'} |"
        )

    if "statsmodels" in medians:
        row("win_rates", "statsmodels", 3)
    row("win_rates", "memory floor", 3, want_faster=False)
    row("win_rates", "numpy formula", 1, note="")
    if "statsmodels scalar" in medians:
        lines.append(
            f"| win_rate (scalar) vs statsmodels scalar | {medians['win_rate'] * 1e9:.0f} ns vs "
            f"{medians['statsmodels scalar'] * 1e9:.0f} ns | | {medians['statsmodels scalar'] / medians['win_rate']:.1f} "
            f"| under 1 µs | {'meets' if medians['win_rate'] < 1e-6 else '**misses**'} |"
        )
    row("try_place_many", "dict archive", 30)
    for name, slow, bound in (("win_rate(550, 1000)", "pybind11 win_rate(550, 1000)", 0.4e-6),
                              ("WinRate.rate read", "pybind11 property read (Result.wins)", 0.1e-6)):
        lines.append(
            f"| `{name}` (timeit statement) vs {slow} | {medians[name] * 1e9:.0f} ns vs {medians[slow] * 1e9:.0f} ns | | "
            f"{medians[slow] / medians[name]:.1f} (`pass` {medians['pass'] * 1e9:.0f} ns, plain attribute "
            f"{medians['plain attribute read'] * 1e9:.0f} ns) "
            f"| ≤ {bound * 1e6:g} µs | {'meets' if medians[name] <= bound else '**misses**'} |")
    lines += [
        "",
        f"The numpy formula gives the module's doubles bit for bit: {'yes' if agree['numpy formula'] else 'no'}. "
        + (
            f"statsmodels' interval differs from them by at most {agree['statsmodels']:.3g} (its operations are grouped otherwise). "
            if "statsmodels" in agree
            else ""
        )
        + f"The dict archive placed the same candidates as try_place_many: {'yes' if same_archive else 'no'}.",
        END,
    ]
    return "\n".join(lines) + "\n"


def replace_section(path, text, begin, end):
    """Replaces the part of the Markdown file `path` between the markers `begin` and `end`
    (inclusive) with `text`, or appends `text` when the file has no such part."""
    with open(path, encoding="utf-8") as f:
        doc = f.read()
    if begin in doc and end in doc:
        doc = doc[: doc.index(begin)] + text + doc[doc.index(end) + len(end) + 1 :]
    else:
        doc = doc.rstrip("\n") + "\n\n" + text
    with open(path, "w", encoding="utf-8") as f:
        f.write(doc)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--write", metavar="MARKDOWN", help="replace the section in this file")
    args = parser.parse_args()
    text = table(*run(args.rounds))
    sys.stdout.write(text)
    if args.write:
        replace_section(args.write, text, BEGIN, END)


if __name__ == "__main__":
    main()
