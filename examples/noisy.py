"""A noisy archive and its true score: each rule's stored QD-score against the corrected one
(every elite re-evaluated with fresh games, Grid.reevaluated) by generation, drawn to a PNG.

    PYTHONPATH=build/default/python /usr/bin/python3 examples/noisy.py [--out noisy.png]
        [--budget 300000] [--seed 1]

Candidates are bots whose true win probability comes from Beta(2, 2); a game is a draw with
probability 0.1, otherwise a win with that probability, and a candidate is offered with the
mean score of 5 games and that count. Under "fitness" the luckiest candidate of each niche
holds it; under "adaptive" and "confidence" every incumbent a candidate challenges gets 5
more games (Grid.reevaluate), and "adaptive" plays the games it asks for (AddResult.needed)
before a candidate may replace an elite. The corrected score is the stats() of
grid.reevaluated(play, samples=8): what the archive is worth once the luck is played out.
"""

import argparse

import numpy as np

import qelt

GAMES = 5


def play(rng, p, n):
    """The mean score of n games (a win 1, a draw 0.5) for each win probability in p."""
    n = np.broadcast_to(np.asarray(n), p.shape)
    draws = rng.binomial(n, 0.1)
    return (rng.binomial(n - draws, p) + 0.5 * draws) / n


def evolve(rule, budget, seed, batch=4000):
    rng = np.random.default_rng(seed)
    grid = qelt.Grid(bins=10, ranges=(0.0, 1.0), rule=rule)
    truth = np.empty(0)
    used, generation, curve = 0, 0, []
    while used + GAMES * batch <= budget:
        p = rng.beta(2, 2, batch)
        ids = np.arange(len(truth), len(truth) + batch)
        truth = np.concatenate([truth, p])
        rows = np.clip(rng.random((batch, 4)) + rng.normal(0, 0.02, (batch, 4)), 0, 1)
        fitness = play(rng, p, GAMES)
        used += GAMES * batch
        if rule != "fitness":
            met = grid.get_many(rows)
            challenged = np.unique(met.program_ids[met.found])
            if len(challenged):
                grid.reevaluate(challenged, play(rng, truth[challenged], GAMES), count=GAMES)
                used += GAMES * len(challenged)
        result = grid.add(ids, fitness, rows, count=GAMES)
        wanted = np.flatnonzero(result.status == 3)
        if len(wanted):
            need = result.needed[wanted]
            mean = (fitness[wanted] * GAMES + play(rng, p[wanted], need) * need) / (GAMES + need)
            grid.add(ids[wanted], mean, rows[wanted], count=GAMES + need)
            used += int(need.sum())
        generation += 1
        corrected = grid.reevaluated(lambda ids: play(rng, truth[ids], 1), samples=8)
        curve.append((generation, grid.stats().qd_score, corrected.stats().qd_score))
    return curve


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="noisy.png")
    parser.add_argument("--budget", type=int, default=300000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4.5))
    for rule, color in (("fitness", "tab:red"), ("adaptive", "tab:blue"),
                        ("confidence", "tab:green")):
        curve = np.array(evolve(rule, args.budget, args.seed))
        ax.plot(curve[:, 0], curve[:, 1], color=color, label=f"{rule}: stored")
        ax.plot(curve[:, 0], curve[:, 2], color=color, linestyle="--",
                label=f"{rule}: corrected")
        stored, corrected = curve[-1, 1], curve[-1, 2]
        print(f"{rule:>10}: stored {stored:8.1f}, corrected {corrected:8.1f} "
              f"({100 * (stored - corrected) / corrected:+.1f}%)")
    ax.set_xlabel("generation (4000 candidates of 5 games each)")
    ax.set_ylabel("QD-score")
    ax.set_title("Stored against corrected QD-score, same budget of games")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(args.out, dpi=120)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
