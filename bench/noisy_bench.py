"""The archive in a noisy domain with a known truth: the stored QD-score of each rule against the
true one, and the cost of evidence, side by side in one run.

    PYTHONPATH=build/default/python /usr/bin/python3 bench/noisy_bench.py [--budget 1000000]
        [--bins 10] [--seed 1] [--rounds 5]

The domain: each candidate has a true win probability p from Beta(2, 2) and a hidden
descriptor, uniform in [0, 1]^4; its behaviour is the descriptor plus N(0, 0.02) noise,
clipped into the box. An evaluation is one game: a draw with probability 0.1, otherwise a
win with probability p; a game scores 1, 0.5 or 0, so the true fitness is 0.05 + 0.9 p.
A candidate is offered with the mean of 5 games. Every rule gets the same budget of games:
  - "fitness": candidates of 5 games each, nothing else;
  - "adaptive": each incumbent a candidate challenges gets 5 more games (reevaluate), and a
    candidate the rule answers with status 3 gets the games it needs and is offered again
    with its evidence summed;
  - "confidence": each challenged incumbent gets 5 more games.
Every 10% of the budget the run records the stored QD-score (stats().qd_score) and the true
one (the sum of the elites' true fitness); the gap is stored minus true, over the true score.
Targets (at 10^4 niches and 10^6 games): the gaps of "adaptive" and "confidence" at most a
quarter of "fitness"'s, at a true QD-score at least 0.98 of "fitness"'s.

The cost of evidence: Grid.add of 10^4 candidates without counts (today's call), with counts,
and Grid.reevaluate of 10^4 elites, medians over --rounds interleaved rounds.
"""

import argparse
import time

import numpy as np

import qelt

GAMES = 5
DRAW = 0.1


def games(rng, p, n):
    """The mean score of n games for each probability in p (one array of means)."""
    n = np.broadcast_to(np.asarray(n), p.shape)
    draws = rng.binomial(n, DRAW)
    wins = rng.binomial(n - draws, p)
    return (wins + 0.5 * draws) / n


def true_qd(grid, truth):
    ids = grid.to_arrays().program_ids
    return float(np.sum(0.05 + 0.9 * truth[ids]))


def run(rule, budget, bins, seed, batch=4000):
    rng = np.random.default_rng(seed)
    grid = qelt.Grid(bins=bins, ranges=(0.0, 1.0), rule=rule)
    truth = np.empty(0)
    used = 0
    trace = []
    marks = [budget * k // 10 for k in range(1, 11)]
    next_id = 0
    while used < budget:
        n = min(batch, (budget - used) // GAMES)
        if n == 0:
            break
        p = rng.beta(2, 2, n)
        truth = np.concatenate([truth, p])
        ids = np.arange(next_id, next_id + n)
        next_id += n
        rows = np.clip(rng.random((n, 4)) + rng.normal(0, 0.02, (n, 4)), 0, 1)
        fitness = games(rng, p, GAMES)
        used += GAMES * n
        if rule != "fitness":
            # The incumbents these candidates challenge get 5 more games first.
            met = grid.get_many(rows)
            challenged = np.unique(met.program_ids[met.found])
            if len(challenged):
                extra = games(rng, truth[challenged], GAMES)
                grid.reevaluate(challenged, extra, count=GAMES)
                used += GAMES * len(challenged)
        result = grid.add(ids, fitness, rows, count=GAMES)
        if rule == "adaptive":
            wanted = np.flatnonzero(result.status == 3)
            if len(wanted):
                need = result.needed[wanted]
                more = games(rng, p[wanted], need)
                total = GAMES + need
                mean = (fitness[wanted] * GAMES + more * need) / total
                grid.add(ids[wanted], mean, rows[wanted], count=total)
                used += int(need.sum())
        if marks and used >= marks[0]:
            while marks and used >= marks[0]:
                marks.pop(0)
            trace.append((used, grid.stats().qd_score, true_qd(grid, truth)))
    return grid, truth, trace


def timed(call, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return float(np.median(times))


def costs(rounds, seed):
    rng = np.random.default_rng(seed)
    n = 10**4
    ids = np.arange(n)
    rows = rng.random((n, 4))
    fitness = rng.random(n)
    counts = rng.integers(1, 20, n)

    def fresh():
        qelt.Grid(10).add(ids, fitness, rows)

    plain = []
    counted = []
    reeval = []
    # Each figure: the median over the rounds of the median of 20 calls, interleaved.
    # 10^4 elites: a grid of 10^4 candidates into 10^5 niches keeps almost all of them.
    g = qelt.Grid(bins=(10, 10, 10, 100), ranges=(0.0, 1.0))
    g.add(ids, fitness, rows)
    elites = g.to_arrays().program_ids
    means = rng.random(len(elites))
    for _ in range(rounds):
        plain.append(timed(lambda: fresh(), 20))
        counted.append(timed(lambda: qelt.Grid(10).add(ids, fitness, rows, count=counts), 20))
        reeval.append(timed(lambda: g.reevaluate(elites, means, count=GAMES), 20))
    return float(np.median(plain)), float(np.median(counted)), float(np.median(reeval)), len(elites)



def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--budget", type=int, default=10**6)
    parser.add_argument("--bins", type=int, default=10)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    finals = {}
    for rule in ("fitness", "adaptive", "confidence"):
        start = time.perf_counter()
        grid, truth, trace = run(rule, args.budget, args.bins, args.seed)
        seconds = time.perf_counter() - start
        print(f"rule {rule!r} ({seconds:.1f} s, {len(grid)} niches):")
        print("  games      stored QD   true QD    gap")
        for used, stored, true in trace:
            print(f"  {used:>8}  {stored:9.1f}  {true:9.1f}  {100 * (stored - true) / true:5.1f}%")
        used, stored, true = trace[-1]
        finals[rule] = (stored - true, true)
    gap0, true0 = finals["fitness"]
    ok = True
    for rule in ("adaptive", "confidence"):
        gap, true = finals[rule]
        gap_ok = abs(gap) <= gap0 / 4
        true_ok = true >= 0.98 * true0
        ok = ok and gap_ok and true_ok
        print(f"{rule}: gap {gap:.1f} vs fitness's {gap0:.1f} ({gap / gap0:.3f}, target <= 0.25: "
              f"{'met' if gap_ok else 'MISSED'}); true QD {true:.1f} vs {true0:.1f} "
              f"({true / true0:.4f}, target >= 0.98: {'met' if true_ok else 'MISSED'})")
    plain, counted, reeval, elites = costs(args.rounds, args.seed)
    print(f"add of 10^4 without counts {plain * 1e3:.3f} ms, with counts {counted * 1e3:.3f} ms "
          f"({counted / plain:.2f}x), reevaluate of {elites} elites {reeval * 1e3:.3f} ms "
          f"({reeval / plain:.2f}x); target within 1.2x")
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
