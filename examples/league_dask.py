"""A league that schedules its own games on a Dask cluster until its answer is settled: each
round the client's PayoffTable names the games to play (next_games), the workers play them
(simulated games of a known win-probability matrix, each taking a set time), every worker's
table of results is merged into the client's (merge), and the client asks decided. It
reports the games played, the wall time and the answer against the known truth, and checks
that the run in this process alone ends with the same table and answer.

    .venv/bin/python examples/league_dask.py [--workers 1 2 4 8] [--players 8] [--goal top]
        [--game-time 0.05] [--batch 64] [--delta 0.05] [--seed 1]

(.venv is the virtual environment the README's Python install makes; it sees Debian's Dask,
python3-distributed, which scripts/install-deps installs.) With several --workers counts it
runs once for each, on a LocalCluster of that many single-threaded worker processes, and
prints the games per second of each against the first.

A game's result depends only on the seed and the game's number, and next_games asks for the
same --batch games each round whatever the cluster, so every run plays the same games and
ends with the same table: the workers change how fast, never what.
"""

import argparse
import time

import numpy as np

import qelt


def league(n, seed, goal):
    """The win and draw probabilities of n bots: a transitive skill, a cycle (of 1.5 logits
    among the best three for the goal "nash", whose support it then is; otherwise of 0.4
    among the next three, below a best bot who beats everyone), draws."""
    rng = np.random.default_rng([seed, 0])
    skill = 0.5 * np.arange(n)[::-1] + rng.uniform(-0.1, 0.1, n)
    x = skill[:, None] - skill[None, :]
    a, b, c = (0, 1, 2) if goal == "nash" else (1, 2, 3)
    edge = 1.5 if goal == "nash" else 0.4
    x[a, b], x[b, c], x[c, a] = edge, edge, edge  # a > b > c > a
    x[b, a], x[c, b], x[a, c] = -edge, -edge, -edge
    draw = rng.uniform(0.05, 0.2, (n, n))
    draw = np.triu(draw, 1) + np.triu(draw, 1).T
    win = (1 - draw) / (1 + np.exp(-x))
    np.fill_diagonal(win, 0.0)
    np.fill_diagonal(draw, 0.0)
    return win, draw, x


def truth(win, draw, x, goal, top):
    if goal == "order":
        return x > 0
    if goal == "top":
        return np.argsort(-(x > 0).sum(axis=1), kind="stable")[:top]
    g = 2**40
    n = len(win)
    table = qelt.PayoffTable(n)
    i, j = np.triu_indices(n, 1)
    draws = np.rint(draw[i, j] * g).astype(np.int64)
    wins = np.minimum(np.rint(win[i, j] * g).astype(np.int64), g - draws)
    table.record_many(i, j, wins, g - wins - draws, draws)
    nash = table.meta_nash()
    return np.sort(nash.players[nash.mix > 0])


def play(n, rows, cols, numbers, win, draw, seed, game_time):
    """Plays games rows[m] against cols[m] (game numbers[m]) and returns their table."""
    table = qelt.PayoffTable(n)
    for i, j, number in zip(rows.tolist(), cols.tolist(), numbers.tolist()):
        u = np.random.default_rng([seed, 1, number]).random()
        time.sleep(game_time)
        w = int(u < win[i, j])
        d = int(not w and u < win[i, j] + draw[i, j])
        table.record(i, j, w, 1 - w - d, d)
    return table


def shown(answer):
    """An answer as printed: the players, or for the order the pairs known."""
    answer = np.asarray(answer)
    if answer.ndim == 2:
        return f"{int(answer.sum())} of {len(answer) * (len(answer) - 1) // 2} pairs ordered"
    return str(answer.tolist())


def run(client, workers, args, win, draw):
    """The loop; client None plays every game in this process. Returns the table, the
    decision, the games and the wall time."""
    n = len(win)
    table = qelt.PayoffTable(n)
    games = 0
    start = time.perf_counter()
    while True:
        decision = table.decided(args.goal, args.delta, top=args.top)
        if decision.decided:
            return table, decision, games, time.perf_counter() - start
        rows, cols = table.next_games(args.batch, args.goal, args.delta, top=args.top)
        numbers = np.arange(games, games + len(rows))
        games += len(rows)
        if client is None:
            table.merge(play(n, rows, cols, numbers, win, draw, args.seed, 0.0))
            continue
        parts = [p for p in np.array_split(np.arange(len(rows)), workers) if len(p)]
        futures = [client.submit(play, n, rows[p], cols[p], numbers[p], win, draw, args.seed,
                                 args.game_time, pure=False) for p in parts]
        from dask.distributed import as_completed
        for future in as_completed(futures):
            table.merge(future.result())


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workers", type=int, nargs="+", default=[2])
    parser.add_argument("--players", type=int, default=8)
    parser.add_argument("--goal", choices=["top", "order", "nash"], default="top")
    parser.add_argument("--top", type=int, default=1)
    parser.add_argument("--delta", type=float, default=0.05)
    parser.add_argument("--game-time", type=float, default=0.05, help="seconds a game takes")
    parser.add_argument("--batch", type=int, default=64, help="games asked for each round")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster

    win, draw, x = league(args.players, args.seed, args.goal)
    want = truth(win, draw, x, args.goal, args.top)
    reference, ref_decision, ref_games, _ = run(None, 1, args, win, draw)
    print(f"{args.players} players, goal {args.goal!r}, delta {args.delta}, "
          f"{args.game_time * 1e3:g} ms a game, {args.batch} games a round")
    first = None
    same = True
    for workers in args.workers:
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
        try:
            client.submit(play, 2, np.array([0]), np.array([1]), np.array([0]), win, draw,
                          args.seed, 0.0, pure=False).result()  # warm-up: imports
            table, decision, games, wall = run(client, workers, args, win, draw)
        finally:
            client.close()
            cluster.close()
        rate = games / wall
        first = first or rate
        correct = np.array_equal(np.asarray(decision.answer), want)
        same = same and table == reference
        print(f"{workers} workers: {games} games in {wall:.2f} s, {rate:.1f} games/s "
              f"({rate / first:.2f}x the first), answer {shown(decision.answer)}"
              f" {'= the truth' if correct else '!= the truth ' + str(want.tolist())}", flush=True)
    print(f"in this process: {ref_games} games, answer {shown(ref_decision.answer)}"
          f"; the same table as every cluster run: {'yes' if same else 'NO'}")
    if not same:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
