"""Saving and loading a run from Python, against pickle to a file with fsync, side by side in
one run.

    .venv/bin/python bench/persist_bench.py [--rounds 5] [--dir FOLDER] [--write docs/performance.md]

Measures, interleaved round by round (the order of the contenders rotating), for a grid of 10**4 niches, a grid of 10**6 niches and
a payoff table of 1000 players (every pair played):
- obj.save(path): the save file written atomically (a temporary file written in full and
  fsync'ed, renamed over the old one, the folder fsync'ed), and Cls.load(path), which checks
  every checksum;
- pickle.dump(obj, f) of the same object to an open file, then f.flush() and os.fsync (what a
  user writes by hand: one fsync, no rename, so a crash can leave a torn file), and
  pickle.load(f) (which runs whatever the file says: no check);
- the same pickle with the durability of a save: dumped to a temporary file in the same
  folder, flushed and fsync'ed, renamed over the file, and the folder fsync'ed. The target: a
  save no slower than this, and a load no slower than pickle.load.
The files go to --dir (default: a new folder under the system's temporary folder): the disk
decides the fsync's cost, so the figures hold for that disk. Every figure is the median over
the rounds; each ratio divides two medians of this run. With --write, the table replaces the
section between its markers in the given file.
"""

import argparse
import datetime
import os
import pickle
import platform
import statistics
import sys
import tempfile
import time

import numpy as np

import qelt
from python_bench import replace_section

BEGIN = "<!-- begin: persist_bench.py -->"
END = "<!-- end: persist_bench.py -->"


def full_grid(size, niches):
    """A grid of `niches` distinct niches, the first ones of a grid of `size` bins."""
    keys = np.array(np.unravel_index(np.arange(niches), (size,) * 4)).T
    rng = np.random.default_rng(1)
    grid = qelt.Grid(size)
    grid.add(np.arange(niches), rng.random(niches), (keys + 0.5) / size)
    assert len(grid) == niches
    return grid


def full_table(players):
    rng = np.random.default_rng(2)
    i, j = np.triu_indices(players, 1)
    table = qelt.PayoffTable(players)
    table.record_many(i, j, rng.integers(0, 50, len(i)), rng.integers(0, 50, len(i)),
                      rng.integers(0, 5, len(i)))
    return table


def pickle_save(obj, path):
    with open(path, "wb") as f:
        pickle.dump(obj, f, protocol=pickle.HIGHEST_PROTOCOL)
        f.flush()
        os.fsync(f.fileno())


def durable_pickle_save(obj, path):
    temp = path + ".tmp"
    with open(temp, "wb") as f:
        pickle.dump(obj, f, protocol=pickle.HIGHEST_PROTOCOL)
        f.flush()
        os.fsync(f.fileno())
    os.rename(temp, path)
    folder = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)


def pickle_load(path):
    with open(path, "rb") as f:
        return pickle.load(f)


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def run(rounds, folder):
    cases = [
        ("grid, 10⁴ niches", full_grid(10, 10**4), qelt.Grid.load),
        ("grid, 10⁶ niches", full_grid(32, 10**6), qelt.Grid.load),
        ("table, 1000 players", full_table(1000), qelt.PayoffTable.load),
    ]
    times = {}
    sizes = {}
    for r in range(rounds):
        for name, obj, load in cases:
            ours = os.path.join(folder, "ours.qelt")
            theirs = os.path.join(folder, "theirs.pickle")
            durable = os.path.join(folder, "durable.pickle")
            saves = [(("save", "ours"), lambda: obj.save(ours)),
                     (("save", "pickle"), lambda: pickle_save(obj, theirs)),
                     (("save", "durable pickle"), lambda: durable_pickle_save(obj, durable))]
            loads = [(("load", "ours"), lambda: load(ours)),
                     (("load", "pickle"), lambda: pickle_load(theirs))]
            # Each round another contender goes first: the first call after the previous
            # object's work pays for fresh memory and the disk's backlog.
            for key, fn in saves[r % 3:] + saves[:r % 3] + loads[r % 2:] + loads[:r % 2]:
                times.setdefault((name,) + key, []).append(timed(fn))
            sizes[name] = (os.path.getsize(ours), os.path.getsize(theirs))
            assert load(ours) == obj if isinstance(obj, qelt.Grid) else True
    return cases, times, sizes


def table(cases, times, sizes, rounds, folder):
    med = {k: statistics.median(v) for k, v in times.items()}
    stamp = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat()
    load = os.getloadavg()[0]
    lines = [
        BEGIN,
        "## Saving a run from Python (`bench/persist_bench.py`)",
        "",
        f"Written by `bench/persist_bench.py --write docs/performance.md` on {stamp}, Python "
        f"{platform.python_version()}, numpy {np.__version__}, {os.cpu_count()} CPUs, load "
        f"average {load:.1f} at the end; medians of {rounds} interleaved rounds; files in "
        f"`{folder}`. pickle: `pickle.dump` (highest protocol) to an open file, then `flush` "
        "and `os.fsync`; `pickle.load` from it. Durable pickle: the same dump to a temporary "
        "file, flushed and fsync'ed, renamed over the file, the folder fsync'ed: what a save "
        "does.",
        "",
        "| object | file (ours / pickle) | save | pickle.dump + fsync | ratio "
        "| durable pickle | ratio | load | pickle.load | ratio | target | |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for name, _obj, _load in cases:
        s_ours, s_theirs = med[(name, "save", "ours")], med[(name, "save", "pickle")]
        s_durable = med[(name, "save", "durable pickle")]
        l_ours, l_theirs = med[(name, "load", "ours")], med[(name, "load", "pickle")]
        meets = s_ours <= s_durable and l_ours <= l_theirs
        ours_size, theirs_size = sizes[name]
        lines.append(
            f"| {name} | {ours_size / 1e6:.2f} / {theirs_size / 1e6:.2f} MB "
            f"| {s_ours * 1e3:.2f} ms | {s_theirs * 1e3:.2f} ms | {s_theirs / s_ours:.2f}× "
            f"| {s_durable * 1e3:.2f} ms | {s_durable / s_ours:.2f}× "
            f"| {l_ours * 1e3:.2f} ms | {l_theirs * 1e3:.2f} ms | {l_theirs / l_ours:.2f}× "
            f"| ≥ 1× durable, load | {'meets' if meets else '**misses**'} |")
    lines += [
        "",
        "A ratio is pickle's median over ours: above 1, ours is faster. The target compares a "
        "save with the durable pickle, which does what a save does (a temporary file, two "
        "fsyncs and a rename, so that a crash leaves the old file or the new one); the plain "
        "pickle line does one fsync and can leave a torn file. Our load checks every "
        "checksum and every length; pickle's runs whatever code the file names.",
        END,
        "",
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", help="the folder the files go to (default: a new temporary one)")
    parser.add_argument("--write", metavar="MARKDOWN", help="replace the section in this file")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        cases, times, sizes = run(args.rounds, folder)
        text = table(cases, times, sizes, args.rounds, args.dir or tempfile.gettempdir())
    sys.stdout.write(text)
    if args.write:
        replace_section(args.write, text, BEGIN, END)


if __name__ == "__main__":
    main()
