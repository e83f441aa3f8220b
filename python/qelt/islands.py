"""The island model: each island places its own candidates into a grid of its own, and the
islands' grids are merged into the round's archive by a tree reduction.

Grids merge per niche (the fitter elite stays, ties to the lower program id), and the merge is
commutative and associative, so any grouping and order of the merges gives the same archive:
a round run on a Dask cluster of any size gives exactly the archive of the same work done in
one process (``run_round_serial``). Every task is a pure function of its arguments and never
changes a grid it was given, so a worker that dies mid-run costs only the retry that Dask
makes by itself.

A seeded simulation of match series stands in for real matches: ``simulate_island``.
"""

from __future__ import annotations

import copy
import time
from dataclasses import dataclass
from typing import Optional, Sequence

import numpy as np

from ._qelt import Grid, win_rates


@dataclass(frozen=True)
class IslandWork:
    """What one island does in a round: `candidates` candidates, each playing `games` games
    against each of `opponents` opponents, placed into a grid of `size` bins per dimension:
    ``Grid(size)``, or, when `ranges` is set, the boxed grid ``Grid(bins=size, ranges=ranges,
    outside=outside)`` (`ranges` one (lower, upper) pair for every descriptor or four pairs;
    see Grid). `delay` seconds of sleep stand in for the time real matches take (tests use it
    to catch a task in flight)."""

    candidates: int = 1000
    opponents: int = 8
    games: int = 12
    size: int = 10
    delay: float = 0.0
    ranges: Optional[tuple] = None
    outside: str = "clip"

    def empty_grid(self) -> Grid:
        """A new empty archive of this work's kind (every island's and the round's)."""
        if self.ranges is None:
            return Grid(self.size)
        return Grid(bins=self.size, ranges=self.ranges, outside=self.outside)


def simulate_island(seed: int, round_index: int, island: int, work: IslandWork) -> Grid:
    """The grid of one island in one round: a pure function of its arguments.

    Each candidate gets a behaviour (four uniform descriptors) and a hidden skill; its wins
    against each opponent are binomial, with a win probability that grows with its skill and
    falls with the opponent's rating; its fitness is the lower end of the 95% interval of its
    win rate over all its games. Program ids are unique across islands and rounds."""
    rng = np.random.default_rng([seed, round_index, island])
    behaviours = rng.random((work.candidates, 4))
    skills = rng.normal(0.0, 0.6, work.candidates)
    ratings = np.linspace(-1.0, 1.0, work.opponents)
    p = 1.0 / (1.0 + np.exp(-(skills[:, None] - ratings[None, :])))
    wins = rng.binomial(work.games, p).sum(axis=1)
    _, fitness, _ = win_rates(wins, np.full(work.candidates, work.games * work.opponents))
    base = (round_index * 1_000_003 + island) * work.candidates
    ids = np.arange(base, base + work.candidates, dtype=np.int64)
    if work.delay:
        time.sleep(work.delay)
    grid = work.empty_grid()
    grid.try_place_many(ids, fitness, behaviours)
    return grid


def merged(a: Grid, b: Grid) -> Grid:
    """A new grid, `a` merged with `b`; neither is changed (a task must not change its inputs,
    which the scheduler may hand to another task too)."""
    out = copy.copy(a)
    out.merge(b)
    return out


def run_round_serial(
    seed: int, round_index: int, islands: int, work: IslandWork, archive: Optional[Grid] = None
) -> Grid:
    """The round in this process: every island in turn, folded into `archive` (a new grid
    when None). The reference that a distributed round must equal."""
    out = work.empty_grid() if archive is None else copy.copy(archive)
    for island in range(islands):
        out.merge(simulate_island(seed, round_index, island, work))
    return out


def tree_merge(client, futures: Sequence):
    """The future of the merge of `futures` (futures of grids) by a tree reduction: pairs
    are merged level by level, so a round of k islands is ceil(log2 k) merges deep."""
    level = list(futures)
    if not level:
        raise ValueError("tree_merge(): no grids to merge")
    while len(level) > 1:
        pairs = [client.submit(merged, level[i], level[i + 1], pure=True) for i in range(0, len(level) - 1, 2)]
        if len(level) % 2:
            pairs.append(level[-1])
        level = pairs
    return level[0]


def run_round(
    client, seed: int, round_index: int, islands: int, work: IslandWork, archive: Optional[Grid] = None
) -> Grid:
    """The round on the Dask cluster of `client`: one task per island, the islands' grids
    merged by a tree reduction, then folded into `archive` (a new grid when None). Returns the
    round's archive, the same grid as run_round_serial gives for the same arguments."""
    tasks = [
        client.submit(simulate_island, seed, round_index, island, work, pure=True)
        for island in range(islands)
    ]
    grid = tree_merge(client, tasks).result()
    if archive is None:
        return grid
    return merged(archive, grid)


def run(client, seed: int, rounds: int, islands: int, work: IslandWork, serial: bool = False) -> Grid:
    """`rounds` rounds, each folded into the archive of the rounds before: on the cluster of
    `client`, or in this process when `serial` is set (client may then be None)."""
    archive = None
    for round_index in range(rounds):
        if serial:
            archive = run_round_serial(seed, round_index, islands, work, archive)
        else:
            archive = run_round(client, seed, round_index, islands, work, archive)
    return archive if archive is not None else work.empty_grid()
