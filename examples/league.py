"""A league grown one bot at a time in a non-transitive game: the payoff table, its
maximum-entropy meta-game Nash, opponents drawn by PFSP and by the Nash mixture, the gate on
each newcomer, and the members' ratings with their intervals.

    .venv/bin/python examples/league.py [--newcomers 16] [--seed 3] [--plot docs/league.png]

(.venv is the virtual environment the README's Python install makes; any interpreter that
imports qelt works.)

Each bot is a skill vector (strength, a, b). Who wins a game depends on the pair: bot i beats
bot j with probability sigmoid(strength_i - strength_j + 2 * (a_i * b_j - b_i * a_j)), so the
(a, b) part is a rotation, as in rock-paper-scissors: every direction is beaten by the one a
quarter turn ahead. A newcomer is the best of a few mutations of a bot drawn from the
league's meta-Nash mixture (its training, simulated). It plays a series against the league's
members drawn by PFSP (table.pfsp, "squared": the bots it loses to, more often), its PFSP
weights re-read from the table after every batch, and then against members drawn from the
Nash mixture. The table records every game, draws included (a draw counts half a win); the
gate decides on the newcomer from the Nash series (the lower end of its win-rate interval)
and its worst win rate against the Nash support; a promoted newcomer stays an active member
and the meta-game is solved again, a rejected one is retired (it keeps its games in the
table, and the table's calls leave it out). The meta-game's equilibrium is the
maximum-entropy one, which near-copies of a bot cannot skew. The Nash support is printed as
it grows, then the members ranked by their Nash average and by rating (Bradley-Terry, with 95%
intervals); with --plot the
table's win rates (unplayed pairs grey), the mixture and the ratings with their 95%
intervals are drawn.
"""

import argparse

import numpy as np

import qelt


def win_probability(skills, i, js):
    s, a, b = skills[i]
    t = skills[js]
    logit = s - t[:, 0] + 2.0 * (a * t[:, 2] - b * t[:, 1])
    return 1.0 / (1.0 + np.exp(-logit))


DRAW = 0.1  # the chance that a game is drawn


def play(rng, table, skills, i, opponents, games_each):
    """`games_each` games of bot i against each drawn opponent, recorded in one batch; a tenth
    of the games are drawn."""
    opponents = np.asarray(opponents, dtype=np.int64)
    games = np.full(len(opponents), games_each)
    draws = rng.binomial(games, DRAW)
    wins = rng.binomial(games - draws, win_probability(skills, i, opponents))
    losses = games - draws - wins
    table.record_many(np.full(len(opponents), i), opponents, wins, losses, draws)
    return int(wins.sum()), int(losses.sum()), int(draws.sum())


def support(nash, threshold=1e-9):
    return {int(p): round(float(w), 3) for p, w in zip(nash.players, nash.mix) if w > threshold}


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--newcomers", type=int, default=16)
    parser.add_argument("--seed", type=int, default=3)
    parser.add_argument("--plot", help="write the payoff table and the Nash mixture to this PNG")
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    draws = qelt.Generator(args.seed)
    gate = qelt.Gate(qelt.GateConfig(nash_threshold=0.15, win_rate_lower_bound=0.45), qelt.Grid(8))
    table = qelt.PayoffTable()
    skills = np.zeros((0, 3))
    # The founders: three bots a third of a turn apart, equally strong.
    for angle in (0.0, 2 * np.pi / 3, 4 * np.pi / 3):
        table.add_player()
        skills = np.vstack([skills, [0.0, np.cos(angle), np.sin(angle)]])
    for i in range(3):
        for j in range(i + 1, 3):
            play(rng, table, skills, i, [j], 40)
    nash = table.meta_nash()
    print(f"founders: Nash support {support(nash)}")

    for _ in range(args.newcomers):
        # Training, simulated: of eight mutations of a parent drawn from the Nash mixture, the
        # one that expects to do best against that mixture.
        parent = int(nash.players[qelt.sample_opponents(nash.mix, 1, draws)[0]])
        candidates = skills[parent] + rng.normal(0.0, [0.15, 0.6, 0.6], (8, 3))
        expected = [
            nash.mix @ win_probability(np.vstack([skills, c]), len(skills), nash.players)
            for c in candidates
        ]
        child = candidates[int(np.argmax(expected))]
        new = table.add_player()
        skills = np.vstack([skills, child])
        # PFSP: four batches of eight opponents among the other active members, the weights
        # from the newcomer's current rates (an opponent not met yet counts as even).
        for _ in range(4):
            opponents, weights = table.pfsp(new, "squared")
            drawn = opponents[qelt.sample_opponents(weights, 8, draws)]
            play(rng, table, skills, new, drawn, 5)
        # Then the mixture no newcomer should beat: the league's Nash. The gate judges this
        # series, and the newcomer's worst rate against the Nash support.
        drawn = nash.players[qelt.sample_opponents(nash.mix, 16, draws)]
        wins, losses, drawn_games = play(rng, table, skills, new, drawn, 5)
        rate = table.win_rates(players=np.concatenate([[new], nash.players]))[0][0, 1:]
        core = nash.mix > 1e-9
        series = qelt.Result(wins=wins, losses=losses, draws=drawn_games, win_rate_vec=rate[core])
        behaviour = [float(np.arctan2(child[2], child[1]) / (2 * np.pi) % 1.0), float(1 / (1 + np.exp(-child[0])))]
        verdict = gate.evaluate(series, new, float(nash.mix @ rate), behaviour)
        if not verdict.promoted:
            table.retire(new)  # its games stay in the table; the league's calls leave it out
        nash = table.meta_nash()
        print(f"bot {new:2d} (child of {parent:2d}), {wins:2d}-{losses:2d}-{drawn_games} against the "
              f"Nash mixture: {verdict.reason}")
        print(f"    Nash support {support(nash)}, gap {nash.gap:.1e}")

    members = table.active_players()
    print(f"league of {len(members)} after {args.newcomers} newcomers; "
          f"final Nash support {support(nash)}")
    order = np.argsort(-nash.nash_average, kind="stable")
    print("members by Nash average (expected edge against the mixture): " +
          ", ".join(f"{int(nash.players[k])} {nash.nash_average[k]:+.3f}" for k in order[:8]))
    ratings = table.ratings()  # the active members, as every table-wide call spans them
    top = np.argsort(-np.asarray(ratings.rating), kind="stable")[:8]
    print("members by rating (95% interval): " + ", ".join(
        f"{int(ratings.players[k])} {ratings.rating[k]:+.0f} [{ratings.lower[k]:+.0f}, {ratings.upper[k]:+.0f}]"
        for k in top))
    if args.plot:
        plot(table, nash, ratings, args.plot)


def plot(table, nash, ratings, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    members = nash.players  # the active members, as table.ratings() rates them
    rate = table.win_rates(players=members)[0]
    unplayed = table.games(players=members) == 0
    np.fill_diagonal(unplayed, False)
    fig, (left, middle, right) = plt.subplots(1, 3, figsize=(15, 4.6),
                                              gridspec_kw={"width_ratios": [1.25, 1, 1]})
    cmap = matplotlib.colormaps["RdBu"].copy()
    cmap.set_bad("0.75")  # unplayed pairs, apart from the pairs played to 0.5
    shown = np.ma.masked_array(rate, mask=unplayed)
    image = left.imshow(shown, cmap=cmap, vmin=0, vmax=1)
    left.set_title("Payoff table of the members (grey: unplayed)")
    left.set_xlabel("opponent (member)")
    left.set_ylabel("bot (member)")
    ticks = np.arange(len(members))
    for ax in (left,):
        ax.set_xticks(ticks[:: max(1, len(ticks) // 10)], members[:: max(1, len(ticks) // 10)])
        ax.set_yticks(ticks[:: max(1, len(ticks) // 10)], members[:: max(1, len(ticks) // 10)])
    bar = fig.colorbar(image, ax=left, fraction=0.046)
    bar.set_label("win rate of row against column (a draw counts half)")
    middle.bar(np.arange(len(members)), nash.mix, color="tab:purple")
    middle.set_xticks(ticks[:: max(1, len(ticks) // 10)], members[:: max(1, len(ticks) // 10)])
    middle.set_title("Maximum-entropy Nash mixture")
    middle.set_xlabel("member")
    middle.set_ylabel("weight")
    rating = np.asarray(ratings.rating)
    order = np.argsort(rating, kind="stable")
    lower = rating[order] - np.asarray(ratings.lower)[order]
    upper = np.asarray(ratings.upper)[order] - rating[order]
    right.errorbar(rating[order], np.arange(len(order)), xerr=[lower, upper], fmt="o",
                   color="tab:green", ecolor="0.5", capsize=2)
    right.set_yticks(np.arange(len(order)), [str(int(members[k])) for k in order])
    right.set_title("Ratings with 95% intervals (sorted)")
    right.set_xlabel("rating (Elo scale, mean 0)")
    right.set_ylabel("member")
    middle.yaxis.set_major_locator(matplotlib.ticker.MaxNLocator(nbins=6))
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
