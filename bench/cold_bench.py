"""The first batch call of a process, and one after other work has evicted the caches, against
a warm call of the same size, side by side in one run.

    PYTHONPATH=build/default/python /usr/bin/python3 bench/cold_bench.py [--processes 5] \
        [--write docs/performance.md]

For each of Grid.add, Grid.try_place_many and Gate.evaluate_many at 10**4 and 10**5
candidates (uniform descriptors, 10 bins a dimension, a fresh grid for every call, the same
input each time), a new Python process (imports done, inputs made, nothing of qelt called
yet) times: the first call ("cold, first of a process"); then five more calls, whose median
is the warm figure; then, after each of three passes over a 64 MiB buffer of its own (more
than this machine's caches), one call ("cold, caches evicted", the median of the three).
Each row gives the median over the processes, with the minor page faults of the call
(getrusage). The target: cold at most 1.5x warm; evaluate_many warm at most 60 ns a
candidate.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

BEGIN = "<!-- begin: cold_bench.py -->"
END = "<!-- end: cold_bench.py -->"

CHILD = r"""
import json, resource, sys, time
import numpy as np
import qelt
call, n = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(5)
games = 20
wins = rng.integers(0, games + 1, n)
draws = rng.integers(0, games - wins + 1)
losses = games - wins - draws
rates = rng.random((n, 8))
ids = np.arange(n, dtype=np.int64)
fit = rng.random(n)
beh = rng.random((n, 4))
config = qelt.GateConfig(nash_threshold=0.3, win_rate_lower_bound=0.4)
evict = np.zeros(64 << 20, dtype=np.uint8)

def once():
    grid = qelt.Grid(10)
    if call == "add":
        t = time.perf_counter(); grid.add(ids, fit, beh); t = time.perf_counter() - t
    elif call == "try_place_many":
        t = time.perf_counter(); grid.try_place_many(ids, fit, beh); t = time.perf_counter() - t
    else:
        gate = qelt.Gate(config, grid)
        t = time.perf_counter(); gate.evaluate_many(wins, losses, draws, rates, ids, fit, beh)
        t = time.perf_counter() - t
    return t

def faults_of(fn):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    t = fn()
    return t, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before

first = faults_of(once)
warm = [faults_of(once) for _ in range(5)]
evicted = []
for _ in range(3):
    evict += 1  # every page of the buffer read and written
    evicted.append(faults_of(once))
print(json.dumps({"first": first, "warm": warm, "evicted": evicted}))
"""


def measure(call, n, processes):
    runs = []
    for _ in range(processes):
        out = subprocess.run([sys.executable, "-c", CHILD, call, str(n)], check=True,
                             capture_output=True, text=True).stdout
        runs.append(json.loads(out))
    med = statistics.median
    return {
        "first": (med(r["first"][0] for r in runs), med(r["first"][1] for r in runs)),
        "warm": (med(med(t for t, _ in r["warm"]) for r in runs),
                 med(med(f for _, f in r["warm"]) for r in runs)),
        "evicted": (med(med(t for t, _ in r["evicted"]) for r in runs),
                    med(med(f for _, f in r["evicted"]) for r in runs)),
    }


def table(results, processes):
    lines = [
        BEGIN,
        "## Cold and warm batch calls (`bench/cold_bench.py`)",
        "",
        f"Written by `bench/cold_bench.py --processes {processes} --write docs/performance.md` "
        f"on {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.0f} at the end (other jobs "
        "shared the machine). Each figure is the median over the processes (each a new Python "
        "process; a fresh `Grid(10)` for every call, the same uniform input each time); faults "
        "are the call's minor page faults. Target: cold at most 1.5× warm; `evaluate_many` warm "
        "at most 60 ns a candidate.",
        "",
        "| call | candidates | row | time | per candidate | faults | ratio to warm | target | |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for (call, n), r in results.items():
        warm = r["warm"][0]
        for row, label in (("warm", "warm (median of 5)"), ("first", "cold, first of a process"),
                           ("evicted", "cold, caches evicted")):
            t, faults = r[row]
            ratio = t / warm
            if row == "warm":
                target = "≤ 60 ns" if call == "evaluate_many" else ""
                ok = (t / n * 1e9 <= 60) if call == "evaluate_many" else None
            else:
                target = "≤ 1.5×"
                ok = ratio <= 1.5
            verdict = "" if ok is None else ("meets" if ok else "**misses**")
            lines.append(f"| {call} | {n:,} | {label} | {t * 1e3:.2f} ms | {t / n * 1e9:.0f} ns | "
                         f"{faults:.0f} | {ratio:.2f}× | {target} | {verdict} |")
    lines.append(END)
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--processes", type=int, default=5)
    parser.add_argument("--write")
    args = parser.parse_args()
    results = {}
    for call in ("add", "try_place_many", "evaluate_many"):
        for n in (10**4, 10**5):
            results[(call, n)] = measure(call, n, args.processes)
    text = table(results, args.processes)
    print(text)
    if args.write:
        sys.path.insert(0, os.path.dirname(__file__))
        from python_bench import replace_section
        replace_section(args.write, text, BEGIN, END)


if __name__ == "__main__":
    main()
