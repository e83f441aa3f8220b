"""A league grown one bot at a time in a non-transitive game: the payoff table, its
meta-game Nash, opponents drawn by PFSP and by the Nash mixture, and the gate on each newcomer.

    .venv/bin/python examples/league.py [--newcomers 16] [--seed 3] [--plot docs/league.png]

(.venv is the virtual environment the README's Python install makes; any interpreter that
imports qelt works.)

Each bot is a skill vector (strength, a, b). Who wins a game depends on the pair: bot i beats
bot j with probability sigmoid(strength_i - strength_j + 2 * (a_i * b_j - b_i * a_j)), so the
(a, b) part is a rotation, as in rock-paper-scissors: every direction is beaten by the one a
quarter turn ahead. A newcomer is the best of a few mutations of a bot drawn from the
league's meta-Nash mixture (its training, simulated). It plays a series against the league's
members drawn by PFSP ("squared": the bots it loses to, more often), its PFSP weights re-read
from the table after every batch, and then against members drawn from the Nash mixture. The
table records every game; the gate decides on the newcomer from the Nash series (the lower
end of its win-rate interval) and its worst win rate against the Nash support; a promoted
newcomer joins the league and the meta-game of the members is solved again. The Nash support
is printed as it grows; with --plot the table's win rates and the final mixture are drawn.
"""

import argparse

import numpy as np

import qelt


def win_probability(skills, i, js):
    s, a, b = skills[i]
    t = skills[js]
    logit = s - t[:, 0] + 2.0 * (a * t[:, 2] - b * t[:, 1])
    return 1.0 / (1.0 + np.exp(-logit))


def play(rng, table, skills, i, opponents, games_each):
    """`games_each` games of bot i against each drawn opponent, recorded in one batch."""
    opponents = np.asarray(opponents, dtype=np.int64)
    games = np.full(len(opponents), games_each)
    wins = rng.binomial(games, win_probability(skills, i, opponents))
    table.record_many(np.full(len(opponents), i), opponents, wins, games - wins, np.zeros_like(wins))
    return int(wins.sum()), int((games - wins).sum())


def support(members, mix, threshold=1e-9):
    return {members[k]: round(float(mix[k]), 3) for k in np.flatnonzero(mix > threshold)}


def league_nash(table, members):
    """The meta-game of the league's members: the table's rates among them, rate - rate.T."""
    rate = table.win_rates()[0][np.ix_(members, members)]
    return qelt.solve_zero_sum(rate - rate.T)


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
    members = [0, 1, 2]
    nash = league_nash(table, members)
    print(f"founders: Nash support {support(members, nash.row_mix)}")

    for _ in range(args.newcomers):
        # Training, simulated: of eight mutations of a parent drawn from the Nash mixture, the
        # one that expects to do best against that mixture.
        parent = members[int(qelt.sample_opponents(nash.row_mix, 1, draws)[0])]
        candidates = skills[parent] + rng.normal(0.0, [0.15, 0.6, 0.6], (8, 3))
        expected = [
            nash.row_mix @ win_probability(np.vstack([skills, c]), len(skills), np.array(members))
            for c in candidates
        ]
        child = candidates[int(np.argmax(expected))]
        new = table.add_player()
        skills = np.vstack([skills, child])
        # PFSP: four batches of eight opponents, the weights from the newcomer's current rates.
        for _ in range(4):
            rate = table.win_rates()[0][new, members]
            opponents = qelt.sample_opponents(qelt.pfsp_weights(rate, "squared"), 8, draws)
            play(rng, table, skills, new, np.asarray(members)[opponents], 5)
        # Then the mixture no newcomer should beat: the league's Nash. The gate judges this
        # series, and the newcomer's worst rate against the Nash support.
        opponents = qelt.sample_opponents(nash.row_mix, 16, draws)
        wins, losses = play(rng, table, skills, new, np.asarray(members)[opponents], 5)
        rate = table.win_rates()[0][new, members]
        core = np.flatnonzero(nash.row_mix > 1e-9)
        series = qelt.Result(wins=wins, losses=losses, win_rate_vec=rate[core])
        behaviour = [float(np.arctan2(child[2], child[1]) / (2 * np.pi) % 1.0), float(1 / (1 + np.exp(-child[0])))]
        verdict = gate.evaluate(series, new, float(nash.row_mix @ rate), behaviour)
        if verdict.promoted:
            members.append(new)
            nash = league_nash(table, members)
        print(f"bot {new:2d} (child of {parent:2d}), {wins:2d}-{losses:2d} against the Nash mixture: "
              f"{verdict.reason}")
        print(f"    Nash support {support(members, nash.row_mix)}, gap {nash.gap:.1e}")

    print(f"league of {len(members)} after {args.newcomers} newcomers; "
          f"final Nash support {support(members, nash.row_mix)}")
    if args.plot:
        plot(table, members, nash, args.plot)


def plot(table, members, nash, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    rate = table.win_rates()[0]
    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4.3), gridspec_kw={"width_ratios": [1.2, 1]})
    image = left.imshow(rate, cmap="RdBu", vmin=0, vmax=1)
    left.set_title("Win rate of row against column (0.5: unplayed)")
    left.set_xlabel("opponent")
    left.set_ylabel("bot")
    fig.colorbar(image, ax=left, fraction=0.046)
    mix = np.zeros(len(table))
    mix[members] = nash.row_mix
    right.bar(np.arange(len(table)), mix, color="tab:purple")
    right.set_title("Meta-game Nash mixture of the league")
    right.set_xlabel("bot")
    right.set_ylabel("weight")
    for ax in (left, right):
        ax.xaxis.set_major_locator(matplotlib.ticker.MaxNLocator(integer=True))
    left.yaxis.set_major_locator(matplotlib.ticker.MaxNLocator(integer=True))
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
