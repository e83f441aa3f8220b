"""The archive and the batched gate from Python, against what a Python user would run instead,
side by side in one run.

    PYTHONPATH=build/default/python /usr/bin/python3 bench/archive_bench.py [--rounds 7] \
        [--write docs/performance.md] [--pyribs DIR] [--pyribs-rounds 3] [--boxed-only]

Measures, interleaved round by round:
- Grid.add of batches of 100, 10**4 and 10**6 uniformly random candidates (4 descriptors,
  10 bins) into a grid that the batches fill, against a numpy-vectorized archive written the
  way Python QD libraries add a batch (the cell index of every candidate at once, the best
  candidate of each cell within the batch by a sort, one comparison with the stored elites,
  one scatter), and against a dict archive given the same candidates as Python lists (at
  10**4 and 10**6 only: it is a Python loop);
- Grid.add at batches of 10**4 and 10**6 against pyribs 0.7.1's GridArchive.add on the same
  candidates (4 measures in [0, 1], 10 cells a measure, the program id as a one-value
  solution), when pyribs' source folder is given by --pyribs DIR or the environment variable
  QELT_PYRIBS (the folder that holds `ribs`; the run says it skips these rows otherwise);
- Gate.evaluate_many of 10**4 candidates against the Python loop of Gate.evaluate that it
  replaces (each loop builds its Result, as a caller must), and evaluate_many followed by
  reading every reason (which the batch writes only when read).
- Grid.add into a boxed grid (bins and a range per descriptor, values outside clipped)
  against pyribs' GridArchive.add on the same box, at batches of 10**4 and 10**6: 10**6
  candidates whose descriptors are drawn from N(0.5, 0.5), so that about a third of the
  values (most rows have one) lie outside [0, 1] and are clipped by both. pyribs' source folder comes from --pyribs or the
  environment variable QELT_PYRIBS; without it this part says it is skipped.
Every figure is the median over the rounds; each ratio divides two medians of this run.
With --write, the tables replace the sections between their markers in the given file.
"""

import argparse
import datetime
import os
import platform
import statistics
import sys
import time

# Every contender runs on one thread. Thread pools that a library leaves spinning after a call
# (numba's and OpenMP's workers, which pyribs' kernels start) took CPU from the next
# contender on a shared machine: with them, both qelt's and pyribs' adds ran up to twice as
# slow, by turns. Set before numpy and numba load; a caller's own setting is kept.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

import qelt
from python_bench import dict_archive, replace_section

BEGIN = "<!-- begin: archive_bench.py -->"
END = "<!-- end: archive_bench.py -->"
BOX_BEGIN = "<!-- begin: archive_bench.py, boxed grid against pyribs -->"
BOX_END = "<!-- end: archive_bench.py, boxed grid against pyribs -->"
SIZE = 10
TOTAL = 10**6


class NumpyArchive:
    """A dense MAP-Elites grid archive in numpy, batch-first as Python QD libraries write it:
    occupancy, objective and id arrays over every cell of the grid."""

    def __init__(self, size, dims=4):
        self.size = size
        self.cells = size**dims
        self.occupied = np.zeros(self.cells, dtype=bool)
        self.objective = np.full(self.cells, -np.inf)
        self.ids = np.zeros(self.cells, dtype=np.int64)

    def add(self, ids, objective, measures):
        bins = np.clip(np.floor(measures * self.size).astype(np.int64), 0, self.size - 1)
        index = np.ravel_multi_index(bins.T, (self.size,) * bins.shape[1])
        # The best candidate of each cell within the batch: sort by cell, then objective
        # descending, and keep the first of every cell.
        order = np.lexsort((-objective, index))
        first = np.ones(len(order), dtype=bool)
        first[1:] = index[order][1:] != index[order][:-1]
        best = order[first]
        cell = index[best]
        was = self.occupied[cell]
        old = self.objective[cell]
        better = ~was | (objective[best] > old)
        status = np.zeros(len(ids), dtype=np.int8)
        status[best[better]] = np.where(was[better], 1, 2)
        value = objective - self.objective[index]
        value[~self.occupied[index]] = objective[~self.occupied[index]]
        take = cell[better]
        self.occupied[take] = True
        self.objective[take] = objective[best[better]]
        self.ids[take] = ids[best[better]]
        return status, value


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def candidates(seed):
    rng = np.random.default_rng(seed)
    return np.arange(TOTAL, dtype=np.int64), rng.random(TOTAL), rng.random((TOTAL, 4))


def batched(add, batch, ids, fitness, behaviours):
    """Feeds the stream to `add` in batches of `batch`."""
    for start in range(0, TOTAL, batch):
        stop = start + batch
        add(ids[start:stop], fitness[start:stop], behaviours[start:stop])


def gate_inputs(n, k, seed):
    rng = np.random.default_rng(seed)
    games = 20
    wins = rng.integers(0, games + 1, n)
    draws = rng.integers(0, games - wins + 1)
    losses = games - wins - draws
    rates = rng.random((n, k))
    return wins, losses, draws, rates, np.arange(n, dtype=np.int64), rng.random(n), rng.random((n, 4))


def warm_pyribs(grid_archive):
    """The first add compiles pyribs' numba kernels, once a process: not a cost of an add."""
    warm = grid_archive(solution_dim=1, dims=[SIZE] * 4, ranges=[(0.0, 1.0)] * 4)
    warm.add(np.zeros((2, 1)), np.zeros(2), np.full((2, 4), 0.5))


def run(rounds, grid_archive):
    ids, fitness, behaviours = candidates(2026)
    id_list, fitness_list, behaviour_list = ids.tolist(), fitness.tolist(), behaviours.tolist()
    contenders = {}
    for batch in (100, 10**4, 10**6):
        contenders[f"Grid.add, batches of {batch}"] = (
            lambda b=batch: batched(qelt.Grid(SIZE).add, b, ids, fitness, behaviours))
        contenders[f"numpy archive, batches of {batch}"] = (
            lambda b=batch: batched(NumpyArchive(SIZE).add, b, ids, fitness, behaviours))
    for batch in (10**4, 10**6):
        def dict_run(b=batch):
            archive = {}
            for start in range(0, TOTAL, b):
                dict_archive(SIZE, id_list[start:start + b], fitness_list[start:start + b],
                             behaviour_list[start:start + b], archive)
        contenders[f"dict archive, batches of {batch}"] = dict_run

    if grid_archive is not None:
        solutions = ids.astype(np.float64).reshape(-1, 1)

        def pyribs_add(batch):
            archive = grid_archive(solution_dim=1, dims=[SIZE] * 4, ranges=[(0.0, 1.0)] * 4)
            for start in range(0, TOTAL, batch):
                stop = start + batch
                archive.add(solutions[start:stop], fitness[start:stop], behaviours[start:stop])

        for batch in (10**4, 10**6):
            contenders[f"pyribs GridArchive.add, batches of {batch}"] = lambda b=batch: pyribs_add(b)

    n, k = 10**4, 8
    wins, losses, draws, rates, pids, fit, beh = gate_inputs(n, k, 7)
    config = qelt.GateConfig(nash_threshold=0.3, win_rate_lower_bound=0.4)

    def gate_batch():
        qelt.Gate(config, qelt.Grid(SIZE)).evaluate_many(wins, losses, draws, rates, pids, fit, beh)

    def gate_loop():
        gate = qelt.Gate(config, qelt.Grid(SIZE))
        for i in range(n):
            series = qelt.Result(wins=int(wins[i]), losses=int(losses[i]), draws=int(draws[i]),
                                 win_rate_vec=rates[i])
            gate.evaluate(series, int(pids[i]), float(fit[i]), beh[i])

    def gate_batch_reasons():
        verdicts = qelt.Gate(config, qelt.Grid(SIZE)).evaluate_many(wins, losses, draws, rates, pids, fit, beh)
        list(verdicts.reasons)

    contenders["evaluate_many"] = gate_batch
    contenders["evaluate_many, every reason read"] = gate_batch_reasons
    contenders["loop of evaluate"] = gate_loop

    times = {name: [] for name in contenders}
    items = list(contenders.items())
    for r in range(rounds):
        for name, fn in items if r % 2 == 0 else reversed(items):
            times[name].append(timed(fn))
    medians = {name: statistics.median(t) for name, t in times.items()}

    # The same archive by every contender (the numpy archive places the batch's best of each
    # cell, so it holds the same elites though its statuses are per batch).
    grid = qelt.Grid(SIZE)
    batched(grid.add, 10**4, ids, fitness, behaviours)
    numpy_archive = NumpyArchive(SIZE)
    batched(numpy_archive.add, 10**4, ids, fitness, behaviours)
    keys, grid_ids, _ = grid.to_arrays()
    flat = np.ravel_multi_index(keys.T, (SIZE,) * 4)
    same = bool(np.array_equal(numpy_archive.ids[flat], grid_ids)) and int(numpy_archive.occupied.sum()) == len(grid)
    # pyribs' archive against the grid's, elite by elite (its cell index adds an epsilon of
    # 1e-6 to every measure before the floor, so a measure within that of a bin's upper edge
    # lands in the next bin: a few elites can differ).
    agreement = None
    if grid_archive is not None:
        archive = grid_archive(solution_dim=1, dims=[SIZE] * 4, ranges=[(0.0, 1.0)] * 4)
        solutions = ids.astype(np.float64).reshape(-1, 1)
        for start in range(0, TOTAL, 10**4):
            archive.add(solutions[start:start + 10**4], fitness[start:start + 10**4], behaviours[start:start + 10**4])
        elites = archive.data()
        theirs = dict(zip(elites["index"].tolist(), elites["solution"][:, 0].astype(np.int64).tolist()))
        ours = dict(zip(flat.tolist(), grid_ids.tolist()))
        agreement = (sum(theirs.get(cell) == pid for cell, pid in ours.items()), len(ours), len(theirs))
    return medians, same, agreement, n, k


def table(medians, same, agreement, n, k, rounds):
    lines = [
        BEGIN,
        "## The archive and the batched gate from Python (`bench/archive_bench.py`)",
        "",
        "Written by `bench/archive_bench.py --write docs/performance.md` on "
        f"{datetime.datetime.now(datetime.timezone.utc).isoformat(timespec='seconds')}, "
        f"Python {platform.python_version()}, numpy {np.__version__}, {os.cpu_count()} CPUs; "
        f"medians of {rounds} interleaved rounds. {TOTAL:,} uniformly random candidates into a "
        f"grid of {SIZE} bins a dimension; the gate: {n:,} candidates with {k} opponents each. "
        f"Load average at the end: {', '.join(f'{x:.1f}' for x in os.getloadavg())}.",
        "",
        "| operation | baseline | median | baseline's | ratio | target | |",
        "|---|---|---|---|---|---|---|",
    ]

    def row(name, baseline, target, per):
        ratio = medians[baseline] / medians[name]
        lines.append(
            f"| {name} | {baseline} | {medians[name] * 1e3:.1f} ms ({medians[name] / per * 1e9:.0f} ns each) "
            f"| {medians[baseline] * 1e3:.1f} ms | {ratio:.1f}× | ≥ {target:g}× | "
            f"{'meets' if ratio >= target else '**misses**'} |")

    for batch in (100, 10**4, 10**6):
        row(f"Grid.add, batches of {batch}", f"numpy archive, batches of {batch}",
            10 if batch >= 10**4 else 1, TOTAL)
    for batch in (10**4, 10**6):
        row(f"Grid.add, batches of {batch}", f"dict archive, batches of {batch}", 30, TOTAL)
    pyribs = f"pyribs GridArchive.add, batches of {10**4}" in medians
    for batch in (10**4, 10**6) if pyribs else ():
        row(f"Grid.add, batches of {batch}", f"pyribs GridArchive.add, batches of {batch}", 10, TOTAL)
    row("evaluate_many", "loop of evaluate", 20, n)
    row("evaluate_many, every reason read", "loop of evaluate", 20, n)
    lines += [
        "",
        "The numpy archive ends with the same elites as Grid.add: "
        f"{'yes' if same else 'no'}. (Its statuses are against the archive before the batch; "
        "Grid.add's are the statuses of the candidates added one after another, as try_place gives.)"
        + (f" pyribs' archive (batches of 10,000) holds the grid's elite in {agreement[0]:,} of the "
           f"grid's {agreement[1]:,} niches ({agreement[2]:,} cells filled)." if pyribs and agreement else "")
        + ("" if pyribs else " pyribs was not given (--pyribs DIR or QELT_PYRIBS): its rows are skipped."),
        END,
    ]
    return "\n".join(lines) + "\n"


def import_pyribs(folder):
    """pyribs' GridArchive from `folder` (or QELT_PYRIBS), or None with the reason."""
    folder = folder or os.environ.get("QELT_PYRIBS")
    if folder:
        sys.path.insert(0, folder)
    try:
        from ribs.archives import GridArchive
        import ribs
    except ImportError as error:
        return None, None, f"pyribs is not importable ({error}; pass --pyribs DIR or set QELT_PYRIBS)"
    return GridArchive, ribs.__version__, None


def run_boxed(rounds, GridArchive):
    """Grid.add into a boxed grid against GridArchive.add, the same 10**6 candidates."""
    rng = np.random.default_rng(2027)
    ids = np.arange(TOTAL, dtype=np.int64)
    fitness = rng.random(TOTAL)
    behaviours = rng.normal(0.5, 0.5, (TOTAL, 4))
    solutions = ids.astype(np.float64)[:, None]
    outside = float(np.mean(np.any((behaviours < 0) | (behaviours > 1), axis=1)))

    def qelt_run(batch):
        grid = qelt.Grid(bins=SIZE, ranges=(0.0, 1.0), outside="clip")
        batched(grid.add, batch, ids, fitness, behaviours)
        return grid

    def ribs_run(batch):
        archive = GridArchive(solution_dim=1, dims=[SIZE] * 4, ranges=[(0.0, 1.0)] * 4)
        for start in range(0, TOTAL, batch):
            stop = start + batch
            archive.add(solutions[start:stop], fitness[start:stop], behaviours[start:stop])
        return archive

    clipped = np.clip(behaviours, 0.0, 1.0)

    def plain_run(batch):
        grid = qelt.Grid(SIZE)
        batched(grid.add, batch, ids, fitness, clipped)

    contenders = {"unboxed Grid.add of the clipped values, batches of 10000": lambda: plain_run(10**4)}
    for batch in (10**4, 10**6):
        contenders[f"boxed Grid.add, batches of {batch}"] = lambda b=batch: qelt_run(b)
        contenders[f"GridArchive.add, batches of {batch}"] = lambda b=batch: ribs_run(b)
    times = {name: [] for name in contenders}
    items = list(contenders.items())
    for r in range(rounds):
        for name, fn in items if r % 2 == 0 else reversed(items):
            times[name].append(timed(fn))
    medians = {name: statistics.median(t) for name, t in times.items()}

    # The same archive: each niche's elite and the figures. pyribs' default epsilon moves a
    # measure within 1e-6 / 10 of a bin's edge into the bin above; count what that changes.
    grid, archive = qelt_run(10**4), ribs_run(10**4)
    data = archive.data()
    theirs = {tuple(int(v) for v in k): int(sol[0]) for k, sol in
              zip(archive.int_to_grid_index(data["index"]), data["solution"])}
    ours = {k: c.program_id for k, c in grid.elites()}
    differ = sum(1 for k in set(ours) | set(theirs) if ours.get(k) != theirs.get(k))
    stats = grid.stats()
    return medians, outside, differ, stats, archive.stats


def boxed_table(result, rounds, version, skipped):
    lines = [
        BOX_BEGIN,
        "## The boxed grid against pyribs' GridArchive (`bench/archive_bench.py`)",
        "",
    ]
    if skipped:
        lines += [f"Skipped in this run: {skipped}.", BOX_END]
        return "\n".join(lines) + "\n"
    medians, outside, differ, stats, ribs_stats = result
    lines += [
        "Written by `bench/archive_bench.py --pyribs DIR --write docs/performance.md` on "
        f"{datetime.datetime.now(datetime.timezone.utc).isoformat(timespec='seconds')}, "
        f"Python {platform.python_version()}, numpy {np.__version__}, pyribs {version}, "
        f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.0f} at the end (other jobs "
        f"shared the machine); medians of {rounds} interleaved rounds. {TOTAL:,} candidates, "
        f"descriptors from N(0.5, 0.5) ({outside:.1%} of them with a value outside [0, 1], "
        f"clipped by both), into `Grid(bins=10, ranges=(0, 1), outside=\"clip\")` and "
        "`GridArchive(solution_dim=1, dims=[10] * 4, ranges=[(0, 1)] * 4)`; each run starts "
        "from an empty archive.",
        "",
        "| batch | Grid.add | GridArchive.add | ratio | target | |",
        "|---|---|---|---|---|---|",
    ]
    for batch in (10**4, 10**6):
        ours = medians[f"boxed Grid.add, batches of {batch}"]
        theirs = medians[f"GridArchive.add, batches of {batch}"]
        ratio = theirs / ours
        lines.append(
            f"| {batch:,} | {ours * 1e3:.1f} ms ({ours / TOTAL * 1e9:.0f} ns each) | "
            f"{theirs * 1e3:.1f} ms ({theirs / TOTAL * 1e9:.0f} ns each) | {ratio:.1f}× | ≥ 10× | "
            f"{'meets' if ratio >= 10 else '**misses**'} |")
    plain = medians["unboxed Grid.add of the clipped values, batches of 10000"]
    lines += [
        "",
        f"For reference, `Grid(10).add` of the same candidates with their values clipped to "
        f"[0, 1] beforehand (numpy's clip not timed), batches of 10,000: {plain * 1e3:.1f} ms "
        f"({plain / TOTAL * 1e9:.0f} ns each); the box's own cost is the difference, and the "
        "miss is the cost of an add itself.",
        "",
        f"The archives (batches of 10,000): {stats.num_elites:,} elites here, "
        f"{ribs_stats.num_elites:,} in pyribs, coverage {stats.coverage:.4f} and "
        f"{ribs_stats.coverage:.4f}; niches whose elite differs: {differ} (pyribs' default "
        "epsilon of 1e-6 moves a measure lying within 1e-7 below a bin's edge into the bin "
        "above; the boxed grid's rule is pyribs' with epsilon 0).",
        BOX_END,
    ]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--pyribs", metavar="DIR", help="pyribs' source folder (else QELT_PYRIBS)")
    parser.add_argument("--pyribs-rounds", type=int, default=3)
    parser.add_argument("--boxed-only", action="store_true",
                        help="run and write only the boxed grid against pyribs")
    parser.add_argument("--write", metavar="MARKDOWN", help="replace the sections in this file")
    args = parser.parse_args()
    GridArchive, version, skipped = import_pyribs(args.pyribs)
    if skipped:
        print(f"pyribs: {skipped}; skipping the pyribs rows", file=sys.stderr)
    else:
        warm_pyribs(GridArchive)
        print(f"pyribs {version}", file=sys.stderr)
    text = None
    if not args.boxed_only:
        text = table(*run(args.rounds, GridArchive), args.rounds)
        sys.stdout.write(text)
    result = None if skipped else run_boxed(args.pyribs_rounds, GridArchive)
    boxed = boxed_table(result, args.pyribs_rounds, version, skipped)
    sys.stdout.write(boxed)
    if args.write:
        if text is not None:
            replace_section(args.write, text, BEGIN, END)
        if not skipped:
            replace_section(args.write, boxed, BOX_BEGIN, BOX_END)

if __name__ == "__main__":
    main()
