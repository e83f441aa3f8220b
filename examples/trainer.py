"""A small evolutionary loop on the arena, in numpy: candidates play simulated match series,
the gate decides on each, and the niche grid (the MAP-Elites archive) grows.

    .venv/bin/python examples/trainer.py [--generations 30] [--plot archive.png]

(.venv is the virtual environment the README's Python install makes; any interpreter that
imports qelt works.) It writes a picture only to the path --plot gives; the README's picture
is regenerated with --plot docs/archive.png.

Each candidate is a behaviour (aggression, economy, exploration, formation) and a hidden
skill. Its series against each of the opponents is drawn from a binomial law whose win
probability grows with its skill and falls with the opponent's rating; its fitness is its
lower 95% bound over all its games, from qelt.win_rates. New candidates are mutations of the
archive's elites. At the end the archive is drawn as a heat map of the best fitness over
aggression and economy.
"""

import argparse

import numpy as np

import qelt


def simulate(rng, skills, ratings, games):
    """Wins of each candidate (rows) against each opponent (columns), `games` a pairing."""
    p = 1.0 / (1.0 + np.exp(-(skills[:, None] - ratings[None, :])))
    return rng.binomial(games, p)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--generations", type=int, default=30)
    parser.add_argument("--population", type=int, default=200)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--plot", help="write the archive's heat map to this PNG file")
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    bins = 10
    grid = qelt.Grid(bins)
    gate = qelt.Gate(qelt.GateConfig(nash_threshold=0.35, win_rate_lower_bound=0.45), grid)
    ratings = np.linspace(-1.0, 1.0, 8)  # the opponents
    games = 12

    behaviours = rng.random((args.population, 4))
    skills = rng.normal(0.0, 0.5, args.population)
    next_id = 0
    for generation in range(args.generations):
        wins = simulate(rng, skills, ratings, games)
        totals = np.full_like(wins, games)
        rate, _, _ = qelt.win_rates(wins, totals)  # per opponent
        _, lower, _ = qelt.win_rates(wins.sum(axis=1), totals.sum(axis=1))  # over all games
        promoted = 0
        for i in range(args.population):
            series = qelt.Result(
                wins=int(wins[i].sum()), losses=int(games * len(ratings) - wins[i].sum()),
                win_rate_vec=rate[i],
            )
            verdict = gate.evaluate(series, next_id, float(lower[i]), behaviours[i])
            promoted += verdict.promoted
            next_id += 1
        print(f"generation {generation:2d}: {promoted:3d} promoted, {len(grid):4d} niches filled")
        # The next population: mutations of elites drawn from the archive.
        keys, _, fitness = grid.to_arrays()
        parents = rng.integers(0, len(keys), args.population)
        centres = (keys[parents] + 0.5) / bins
        behaviours = np.clip(centres + rng.normal(0.0, 0.08, (args.population, 4)), 0.0, 0.999)
        skills = np.arctanh(np.clip(2 * fitness[parents] - 1, -0.99, 0.99)) + rng.normal(0.0, 0.3, args.population)

    keys, ids, fitness = grid.to_arrays()
    best = int(np.argmax(fitness))
    print(f"best elite: program {ids[best]} in niche {tuple(keys[best])}, fitness {fitness[best]:.3f}")
    if args.plot:
        plot(keys, fitness, bins, args.plot)


def plot(keys, fitness, bins, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    heat = np.full((bins, bins), np.nan)
    inside = np.all((keys >= 0) & (keys < bins), axis=1)
    for (x, y, _, _), f in zip(keys[inside], fitness[inside]):
        heat[y, x] = f if np.isnan(heat[y, x]) else max(heat[y, x], f)
    fig, ax = plt.subplots(figsize=(5.5, 4.5))
    image = ax.imshow(heat, origin="lower", extent=(0, 1, 0, 1), cmap="viridis")
    ax.set_xlabel("aggression")
    ax.set_ylabel("economy")
    ax.set_title("Best fitness per niche (max over exploration, formation)")
    fig.colorbar(image, ax=ax, label="fitness: lower 95% bound of the win rate")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
