"""Adaptive play (PayoffTable.next_games) against a uniform round robin, on leagues whose true
win probabilities are known: the games each needs until PayoffTable.decided holds, and how
often the decided answer is wrong.

    PYTHONPATH=build/default/python /usr/bin/python3 bench/allocation_bench.py \
        [--sizes 20 50 200] [--seeds 100] [--goals top order nash] [--delta 0.05] [--jobs 4]
        [--speed-only]

The defaults (sizes 20 and 50, 20 seeds) take a few minutes; the flags above are the full run.

A league of n bots: a transitive skill (bot i at 0.6 i plus a uniform jitter of +-0.15, in
logits), a cyclic part 0.8 sin(phi_i - phi_j) with random phases, so that neighbours in skill
beat each other in cycles, and draws (each pair's draw probability uniform in 0.05..0.3). A
pair's logit x is moved away from 0 to at least 0.25 in size (every pair then needs a bounded
number of games; an exactly even pair is never decided). Bot i beats j with probability
(1 - d) sigma(x), loses with (1 - d) sigma(-x), draws with d. The truth of each goal comes
from the exact matrix: the pairs' order from the sign of x; the top set (size 1) as the player
who beats every other (for this goal, a league without one is drawn again, and counted);
the Nash support as meta_nash of a table whose counts are the probabilities times 2**40.

Adaptive: next_games(k, goal) with k the larger of the open pairs and a tenth of the games so
far (so the batches grow geometrically and overshoot by at most a tenth), the games played,
recorded, decided checked after each batch. Uniform: every pair one game a round, decided
checked after every round; the games are the rounds times the pairs. Both draw their games
from the same seeded generator streams, per league. The speed column times next_games(100, goal)
on a 200-player table of four games for each pair an empty table's next_games names (the
median of 20 calls, of the seeds' medians).
"""

import argparse
import multiprocessing
import statistics
import time

import numpy as np

import qelt


def make_league(n, seed, need_winner):
    """(win, draw) probability matrices and the logits x of a league, and its number of
    redraws (with need_winner, for a league without a player who beats every other)."""
    redraws = 0
    while True:
        rng = np.random.default_rng([seed, redraws])
        skill = 0.6 * np.arange(n)[::-1] + rng.uniform(-0.15, 0.15, n)
        phase = rng.uniform(0, 2 * np.pi, n)
        x = skill[:, None] - skill[None, :] + 0.8 * np.sin(phase[:, None] - phase[None, :])
        upper = np.triu(np.ones((n, n), bool), 1)
        x = np.where(upper, x, 0.0)
        x = np.where(upper & (np.abs(x) < 0.25), np.where(x >= 0, 0.25, -0.25), x)
        x = x - x.T
        d = rng.uniform(0.05, 0.3, (n, n))
        d = np.triu(d, 1) + np.triu(d, 1).T
        np.fill_diagonal(d, 0.0)
        win = (1 - d) / (1 + np.exp(-x))
        np.fill_diagonal(win, 0.0)
        beats_all = [i for i in range(n) if all(x[i, j] > 0 for j in range(n) if j != i)]
        if beats_all or not need_winner:
            return win, d, x, redraws
        redraws += 1


def truth(win, d, x, goal):
    n = len(win)
    if goal == "order":
        return x > 0
    if goal == "top":
        return np.array([i for i in range(n) if all(x[i, j] > 0 for j in range(n) if j != i)])
    g = 2**40
    table = qelt.PayoffTable(n)
    i, j = np.triu_indices(n, 1)
    draws = np.rint(d[i, j] * g).astype(np.int64)
    wins = np.minimum(np.rint(win[i, j] * g).astype(np.int64), g - draws)
    losses = g - wins - draws
    table.record_many(i, j, wins, losses, draws)
    return np.sort(table.meta_nash().players[table.meta_nash().mix > 0])


def play(table, rows, cols, win, d, rng):
    """Plays one game of each (rows[m], cols[m]) and records the results."""
    if len(rows) == 0:
        return
    n = len(win)
    keys, counts = np.unique(rows * n + cols, return_counts=True)
    i, j = keys // n, keys % n
    pw, pd = win[i, j], d[i, j]
    wins = rng.binomial(counts, pw)
    draws = rng.binomial(counts - wins, np.minimum(1.0, pd / np.maximum(1e-300, 1 - pw)))
    table.record_many(i, j, wins, counts - wins - draws, draws)


def correct(decision, goal, want):
    if goal == "order":
        return bool(np.array_equal(decision.answer, want))
    if goal == "nash":
        return bool(np.array_equal(np.sort(decision.answer), want))
    return bool(np.array_equal(decision.answer, want))


def adaptive(n, win, d, goal, delta, rng):
    table = qelt.PayoffTable(n)
    games = 0
    while True:
        decision = table.decided(goal, delta)
        if decision.decided:
            return table, decision, games
        k = max(len(decision.open), games // 10)
        rows, cols = table.next_games(k, goal, delta)
        play(table, rows, cols, win, d, rng)
        games += len(rows)


def uniform(n, win, d, goal, delta, rng):
    table = qelt.PayoffTable(n)
    i, j = np.triu_indices(n, 1)
    rounds = 0
    while True:
        play(table, i, j, win, d, rng)
        rounds += 1
        decision = table.decided(goal, delta)
        if decision.decided:
            return decision, rounds * len(i)


def call_time(table, goal, delta, calls=20):
    """The medians of next_games(100, goal)'s wall and CPU times on `table`."""
    wall, cpu = [], []
    for _ in range(calls):
        w, c = time.perf_counter(), time.thread_time()
        table.next_games(100, goal, delta)
        cpu.append(time.thread_time() - c)
        wall.append(time.perf_counter() - w)
    return statistics.median(wall), statistics.median(cpu)


def speed_only(n, seeds, goals, delta):
    """The speed column alone, with CPU times beside the wall times (a loaded machine
    stretches the wall time by its load)."""
    for goal in goals:
        walls, cpus = [], []
        for seed in range(seeds):
            win, d, x, _ = make_league(n, seed, goal == "top")
            half = qelt.PayoffTable(n)
            rows, cols = half.next_games(n * (n - 1) // 2 * 4, goal, delta)
            play(half, rows, cols, win, d, np.random.default_rng([seed, 3]))
            w, c = call_time(half, goal, delta)
            walls.append(w)
            cpus.append(c)
        print(f"next_games(100, {goal!r}) at {n} players: wall {statistics.median(walls) * 1e3:.2f}"
              f" ms, CPU {statistics.median(cpus) * 1e3:.2f} ms (medians over {seeds} seeds)",
              flush=True)


def one(args):
    n, seed, goal, delta = args
    win, d, x, redraws = make_league(n, seed, goal == "top")
    want = truth(win, d, x, goal)
    started = time.perf_counter()
    _, a, a_games = adaptive(n, win, d, goal, delta, np.random.default_rng([seed, 1]))
    a_time = time.perf_counter() - started
    u, u_games = uniform(n, win, d, goal, delta, np.random.default_rng([seed, 2]))
    speed = None
    if n >= 200:
        # On a table of four games for each pair next_games names first (the decided table
        # has nothing open).
        half = qelt.PayoffTable(n)
        rows, cols = half.next_games(n * (n - 1) // 2 * 4, goal, delta)
        play(half, rows, cols, win, d, np.random.default_rng([seed, 3]))
        speed = call_time(half, goal, delta)[0]
    return dict(n=n, seed=seed, goal=goal, redraws=redraws, adaptive=a_games,
                uniform=u_games, adaptive_ok=correct(a, goal, want),
                uniform_ok=correct(u, goal, want), adaptive_time=a_time, speed=speed)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[20, 50])
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--goals", nargs="+", default=["top", "order", "nash"])
    parser.add_argument("--delta", type=float, default=0.05)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--speed-only", action="store_true",
                        help="time next_games at the largest size, and nothing else")
    args = parser.parse_args()
    if args.speed_only:
        speed_only(max(args.sizes), args.seeds, args.goals, args.delta)
        return
    print(f"delta {args.delta}, {args.seeds} seeds, {args.jobs} processes")
    print(f"{'n':>4} {'goal':>6} {'adaptive games':>15} {'uniform games':>14} {'ratio':>6} "
          f"{'err adaptive':>12} {'err uniform':>11} {'redraws':>7} {'next_games 200':>14}")
    with multiprocessing.Pool(args.jobs) as pool:
        for n in args.sizes:
            for goal in args.goals:
                tasks = [(n, seed, goal, args.delta) for seed in range(args.seeds)]
                rows = pool.map(one, tasks)
                a = statistics.mean(r["adaptive"] for r in rows)
                u = statistics.mean(r["uniform"] for r in rows)
                ea = sum(not r["adaptive_ok"] for r in rows) / len(rows)
                eu = sum(not r["uniform_ok"] for r in rows) / len(rows)
                redraws = sum(r["redraws"] for r in rows)
                speeds = [r["speed"] for r in rows if r["speed"] is not None]
                speed = f"{statistics.median(speeds) * 1e3:.2f} ms" if speeds else "-"
                print(f"{n:>4} {goal:>6} {a:>15.0f} {u:>14.0f} {a / u:>6.3f} {ea:>12.3f} "
                      f"{eu:>11.3f} {redraws:>7} {speed:>14}", flush=True)


if __name__ == "__main__":
    main()
