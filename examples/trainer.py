"""A small evolutionary loop on the arena, in numpy: candidates play simulated match series,
the gate decides on each, and the niche grid (the MAP-Elites archive) grows.

    .venv/bin/python examples/trainer.py [--generations 30] [--plot archive.png]

(.venv is the virtual environment the README's Python install makes; any interpreter that
imports qelt works.) It writes a picture only to the path --plot gives; the README's picture
is regenerated with --plot docs/archive.png.

Each candidate is a behaviour (aggression, economy, exploration, formation) and a hidden
skill. Its series against each of the opponents is drawn from a binomial law whose win
probability grows with its skill and falls with the opponent's rating; its fitness is its
lower 95% bound over all its games, from qelt.win_rates. The archive is seeded with
existing bots (Grid.add, whose statuses say what each did to it). The archive is a boxed grid
over [0, 1] per descriptor: a mutation that steps outside is clipped to the edge bins. The
gate decides on a whole generation at once (Gate.evaluate_many); new candidates are
mutations of parents drawn from the archive (Grid.sample_elites). Each generation prints the
archive's statistics (Grid.stats); with --plot, the archive is drawn as a heat map of the
best fitness over aggression and economy (qelt.plot.heatmap) beside its QD-score and its
coverage by generation, each on its own scale.
"""

import argparse

import numpy as np

import qelt


def simulate(rng, skills, ratings, games):
    """Wins of each candidate (rows) against each opponent (columns), `games` a pairing."""
    p = 1.0 / (1.0 + np.exp(-(skills[:, None] - ratings[None, :])))
    return rng.binomial(games, p)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--generations", type=int, default=30)
    parser.add_argument("--population", type=int, default=200)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--plot", help="write the archive's heat map to this PNG file")
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    parents_rng = qelt.Generator(args.seed)
    bins = 10
    grid = qelt.Grid(bins=bins, ranges=(0.0, 1.0), outside="clip")
    gate = qelt.Gate(qelt.GateConfig(nash_threshold=0.35, win_rate_lower_bound=0.45), grid)
    ratings = np.linspace(-1.0, 1.0, 8)  # the opponents
    games = 12

    # The archive starts from the trainer's existing bots: their measured fitness goes into
    # the grid as it is, without the gate (Grid.add says what each one did to the archive).
    seed_behaviours = rng.random((args.population, 4))
    seed_skills = rng.normal(0.0, 0.5, args.population)
    seed_wins = simulate(rng, seed_skills, ratings, games).sum(axis=1)
    _, seed_fitness, _ = qelt.win_rates(seed_wins, np.full_like(seed_wins, games * len(ratings)))
    status, _ = grid.add(np.arange(args.population), seed_fitness, seed_behaviours)
    print(f"seeded the archive: {int((status == 2).sum())} niches filled, "
          f"{int((status == 1).sum())} elites improved, {int((status == 0).sum())} not placed")
    next_id = args.population

    behaviours = rng.random((args.population, 4))
    skills = rng.normal(0.0, 0.5, args.population)
    history = [(grid.stats().qd_score, grid.stats().coverage)]  # per generation, 0 the seeds
    for generation in range(args.generations):
        wins = simulate(rng, skills, ratings, games)
        totals = np.full_like(wins, games)
        rate, _, _ = qelt.win_rates(wins, totals)  # per opponent
        _, lower, _ = qelt.win_rates(wins.sum(axis=1), totals.sum(axis=1))  # over all games
        won = wins.sum(axis=1)
        ids = np.arange(next_id, next_id + args.population)
        next_id += args.population
        # One call decides on the whole generation and offers every candidate to the grid.
        verdicts = gate.evaluate_many(won, games * len(ratings) - won, np.zeros_like(won), rate,
                                      ids, lower, behaviours)
        stats = grid.stats()
        history.append((stats.qd_score, stats.coverage))
        print(f"generation {generation + 1:2d}: {int(verdicts.promoted.sum()):3d} promoted, "
              f"{stats.num_elites:4d} niches filled, coverage {stats.coverage:.3f}, "
              f"QD-score {stats.qd_score:.2f}")
        # The next population: mutations of parents drawn uniformly from the archive's elites.
        keys, _, fitness = grid.sample_elites(args.population, parents_rng)
        centres = (keys + 0.5) / bins
        behaviours = centres + rng.normal(0.0, 0.08, (args.population, 4))  # the grid clips
        skills = np.arctanh(np.clip(2 * fitness - 1, -0.99, 0.99)) + rng.normal(0.0, 0.3, args.population)

    key, best = grid.best_elite()
    print(f"best elite: program {best.program_id} in niche {key}, fitness {best.fitness:.3f}")
    if args.plot:
        plot(grid, history, args.plot)


def plot(grid, history, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    import qelt.plot

    fig = plt.figure(figsize=(10, 4.2))
    left = fig.add_subplot(1, 2, 1)
    image = qelt.plot.heatmap(grid, x=0, y=1, ax=left, labels=("aggression", "economy"))
    left.set_title("Best fitness per niche\n(the highest over exploration and formation)", fontsize=9)
    fig.colorbar(image, ax=left, label="fitness: lower 95% bound of the win rate")
    # QD-score and coverage grow together, so on one pair of axes (or twin axes scaled to
    # their own ranges) the two curves lie on top of each other: each gets its own panel,
    # its own scale from 0, and markers, so that a run of one generation still shows.
    qd, coverage = np.array(history).T
    generations = np.arange(len(history))
    top = fig.add_subplot(2, 2, 2)
    bottom = fig.add_subplot(2, 2, 4, sharex=top)
    top.plot(generations, qd, "o-", color="tab:blue", markersize=3)
    top.set_ylabel("QD-score\n(sum of fitness)", fontsize=8)
    top.set_ylim(0, max(qd.max(), 1e-9) * 1.1)
    top.set_title("The archive's progress (generation 0: the seeded bots)", fontsize=9)
    top.tick_params(labelbottom=False)
    bottom.plot(generations, 100 * coverage, "o-", color="tab:orange", markersize=3)
    bottom.set_ylabel(f"coverage (% of\n{int(np.prod(grid.bins))} niches)", fontsize=8)
    bottom.set_ylim(0, max(100 * coverage.max(), 1e-9) * 1.1)
    bottom.set_xlabel("generation")
    bottom.set_xlim(-0.5, max(len(history) - 1, 1) + 0.5)
    bottom.xaxis.set_major_locator(matplotlib.ticker.MaxNLocator(integer=True))
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
