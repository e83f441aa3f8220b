"""Ratings from Python: agreement with statsmodels' binomial GLM on random leagues (prior 0,
both draw rules, sparse and dense), the two-player known answer, the prior's effect, the
errors, players subsets, predict, the hand-over to select_diverse, equality and pickling."""

# Needs: numpy statsmodels

import copy
import math
import pickle
import warnings

import numpy as np
import pytest

import qelt
from conftest import ctrl_c_at_poll, first_poll_cpu, polls_of

ELO = 400 / math.log(10)


def random_league(n, seed, density=1.0, games=10):
    rng = np.random.default_rng(seed)
    skill = rng.normal(0, 1, n)
    table = qelt.PayoffTable(n)
    for i in range(n):
        for j in range(i + 1, n):
            if rng.random() >= density:
                continue
            p = 1 / (1 + math.exp(skill[j] - skill[i]))
            g = int(rng.integers(1, games + 1))
            w = int(rng.binomial(g, 0.9 * p))
            d = int(rng.binomial(g - w, 0.1))
            table.record(i, j, w, g - w - d, d)
    return table


def statsmodels_fit(table, draws):
    """The Bradley–Terry fit as a user would run it: a binomial GLM on the pairs' counts, one
    +1/-1 column a player, player 0's column dropped; then centred, on the Elo scale, with the
    covariance carried through the centring."""
    import statsmodels.api as sm

    wins, losses, drawn = table.counts()
    n = wins.shape[0]
    weight = 0.5 if draws == "half" else 1.0
    rows, counts = [], []
    for i in range(n):
        for j in range(i + 1, n):
            if wins[i, j] + losses[i, j] + drawn[i, j] == 0:
                continue
            x = np.zeros(n)
            x[i], x[j] = 1, -1
            rows.append(x[1:])
            counts.append((wins[i, j] + weight * drawn[i, j], losses[i, j] + weight * drawn[i, j]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # non-integer counts under draws="half"
        fit = sm.GLM(np.array(counts), np.array(rows), family=sm.families.Binomial()).fit(
            tol=1e-13, maxiter=200
        )
    theta = np.concatenate([[0.0], fit.params])
    embed = np.vstack([np.zeros(n - 1), np.eye(n - 1)])
    centre = np.eye(n) - 1.0 / n
    cov = centre @ embed @ fit.cov_params() @ embed.T @ centre
    return ELO * (theta - theta.mean()), ELO * np.sqrt(np.diag(cov))


@pytest.mark.parametrize("draws", ["half", "loss"])
@pytest.mark.parametrize("n, density, seed", [(2, 1.0, 1), (6, 1.0, 2), (20, 1.0, 3), (25, 0.35, 4)])
def test_prior_zero_agrees_with_statsmodels(n, density, seed, draws):
    table = random_league(n, seed, density)
    r = table.ratings(draws=draws, prior=0)
    rating, stderr = statsmodels_fit(table, draws)
    np.testing.assert_allclose(r.rating, rating, rtol=0, atol=1e-9)
    np.testing.assert_allclose(r.stderr, stderr, rtol=1e-6)
    np.testing.assert_array_equal(r.players, np.arange(n))
    assert abs(r.rating.sum()) < 1e-9


@pytest.mark.parametrize(
    "wins, losses, draws, rule, prior",
    [(3, 1, 0, "half", 0), (3, 1, 6, "half", 0), (3, 1, 6, "loss", 0), (9, 0, 0, "half", 1), (0, 0, 0, "half", 2)],
)
def test_two_players_rate_the_log_odds_of_the_smoothed_score(wins, losses, draws, rule, prior):
    table = qelt.PayoffTable(2)
    table.record(0, 1, wins, losses, draws)
    r = table.ratings(draws=rule, prior=prior)
    k = 0.5 if rule == "half" else 1.0
    s, f = wins + k * draws + prior / 2, losses + k * draws + prior / 2
    assert r.rating[0] - r.rating[1] == pytest.approx(ELO * math.log(s / f), abs=1e-9)
    assert r.predict(0, 1) == pytest.approx(s / (s + f), abs=1e-12)
    assert r.predict(0, 1) + r.predict(1, 0) == pytest.approx(1, abs=1e-15)
    q = s / (s + f)
    assert r.stderr[0] == pytest.approx(ELO / (2 * math.sqrt((s + f) * q * (1 - q))), rel=1e-8)
    np.testing.assert_array_equal(r.lower, r.rating - 1.959963984540054 * r.stderr)
    np.testing.assert_array_equal(r.upper, r.rating + 1.959963984540054 * r.stderr)
    assert r.games.tolist() == [wins + losses + draws] * 2


def test_the_prior_keeps_unbeaten_unplayed_and_split_leagues_finite():
    table = qelt.PayoffTable(5)
    table.record(0, 1, 8, 0)  # 0 unbeaten
    table.record(1, 2, 3, 3)
    table.record(3, 2, 2, 1)  # 4 never played
    r = table.ratings()
    assert np.all(np.isfinite(r.rating)) and np.all(np.isfinite(r.stderr))
    assert int(np.argmax(r.rating)) == 0 and int(np.argmax(r.stderr)) == 4
    assert r.games[4] == 0 and r.lower[4] < 0 < r.upper[4]
    stronger = table.ratings(prior=0.1)
    assert stronger.rating[0] - stronger.rating[1] > r.rating[0] - r.rating[1]
    for players, match in [(None, "player 4 played no games"), ([0, 1, 2], "player 0 never lost")]:
        with pytest.raises(ValueError, match=match):
            table.ratings(players=players, prior=0)
    split = qelt.PayoffTable(4)
    split.record(0, 1, 2, 1)
    split.record(2, 3, 2, 1)
    with pytest.raises(ValueError, match="groups that never played each other"):
        split.ratings(prior=0)
    s = split.ratings()
    assert s.rating[0] == pytest.approx(s.rating[2], abs=1e-9)


def test_a_subset_is_rated_from_its_own_games():
    table = random_league(7, 11)
    sub = table.ratings(players=np.array([5, 0, 2], dtype=np.int32))
    assert sub.players.tolist() == [5, 0, 2] and len(sub) == 3
    wins, losses, drawn = table.counts()
    alone = qelt.PayoffTable(3)
    for a, i in enumerate([5, 0, 2]):
        for b, j in enumerate([5, 0, 2]):
            if a < b:
                alone.record(a, b, int(wins[i, j]), int(losses[i, j]), int(drawn[i, j]))
    assert alone.ratings().rating.tolist() == sub.rating.tolist()
    assert sub.predict(5, 2) == pytest.approx(1 / (1 + 10 ** ((sub.rating[2] - sub.rating[0]) / 400)))
    with pytest.raises(IndexError, match="player 1 was not rated"):
        sub.predict(1, 2)


def test_without_a_selection_the_active_players_are_rated():
    table = random_league(7, 13)
    table.retire(3)
    table.retire(0)
    active = table.active_players()
    assert active.tolist() == [1, 2, 4, 5, 6]
    r = table.ratings()
    assert r.players.tolist() == active.tolist()
    assert r == table.ratings(players=active)
    assert table.ratings(players=np.arange(7)).players.tolist() == list(range(7))
    with pytest.raises(IndexError, match="player 3 was not rated"):
        r.predict(3, 1)


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        (dict(players=[0, 9]), IndexError, r"players\[1\] = 9"),
        (dict(players=[1, 1]), ValueError, "listed twice"),
        (dict(players=[[0, 1]]), ValueError, r"\(K,\)"),
        (dict(players=[0.5]), TypeError, "players"),
        (dict(draws="win"), ValueError, "unknown draw rule 'win'"),
        (dict(draws=1), TypeError, "draws must be a str"),
        (dict(prior=-1.0), ValueError, "prior"),
        (dict(prior=float("nan")), ValueError, "prior"),
        (dict(prior=1e-9), ValueError, "prior"),
        (dict(prior="1"), TypeError, "prior"),
    ],
)
def test_invalid_arguments_are_refused_by_name(kwargs, error, match):
    table = random_league(3, 0)
    with pytest.raises(error, match=match):
        table.ratings(**kwargs)


def test_ratings_feed_the_selection():
    table = random_league(12, 5)
    r = table.ratings()
    pool = [qelt.Bot(f"b{i}", f"bot {i}", secret=f"s{i}") for i in range(12)]
    bots = r.bots(pool)
    assert [b.bot_id for b in bots] == [f"b{i}" for i in range(12)]
    assert [b.rating_mu for b in bots] == r.rating.tolist()
    assert bots[3].secret == "s3" and pool[3].rating_mu == 0.0
    chosen = qelt.select_diverse(bots, 4, qelt.Generator(42))
    assert len(chosen) == 4
    assert bots[0].rating_mu == max(r.rating)  # sorted in place, strongest first
    plain = table.ratings(players=[4, 7]).bots()
    assert [(b.bot_id, b.name) for b in plain] == [("4", "player 4"), ("7", "player 7")]
    with pytest.raises(IndexError, match="rated player 7"):
        table.ratings(players=[4, 7]).bots(pool[:5])
    with pytest.raises(TypeError, match="list of Bot"):
        r.bots([1, 2])


def test_equality_copies_and_every_pickle_protocol():
    table = random_league(9, 8)
    r = table.ratings(draws="loss", prior=2.5)
    assert r == table.ratings(draws="loss", prior=2.5)
    assert r != table.ratings(draws="half", prior=2.5)
    assert r != "not ratings"
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(r, protocol=protocol))
        assert back == r and back is not r
        assert back.draws == "loss" and back.prior == 2.5 and back.iterations == r.iterations
        assert not back.rating.flags.writeable
    assert copy.copy(r) == r and copy.deepcopy(r) == r
    with pytest.raises(ValueError):
        r.rating[0] = 1.0
    with pytest.raises(TypeError):
        hash(r)
    assert repr(r) == f"Ratings(n=9, draws='loss', prior=2.5, iterations={r.iterations})"


@pytest.mark.parametrize("make", [
    lambda: qelt.PayoffTable(3).ratings(players=[1]),  # one player: rating 0, stderr exactly 0
    lambda: qelt.PayoffTable(3).ratings(players=np.array([], np.int64)),  # nobody
    lambda: qelt.PayoffTable(2).ratings(prior=0.5),  # players who never played
], ids=["one player", "nobody", "unplayed"])
def test_the_edges_of_a_fit_pickle_at_every_protocol(make):
    r = make()
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(r, protocol=protocol))
        assert back == r
        assert back.stderr.tolist() == r.stderr.tolist()


@pytest.mark.parametrize(
    "state, error",
    [
        ("nope", TypeError),
        (([0, 1], [1.0], [1.0, 1.0], [1, 1], "half", 1.0, 2), ValueError),
        (([0, 0], [1.0, -1.0], [1.0, 1.0], [1, 1], "half", 1.0, 2), ValueError),
        (([0, 1], [1.0, -1.0], [-1.0, 1.0], [1, 1], "half", 1.0, 2), ValueError),
        (([0, 1], [1.0, -1.0], [1.0, 1.0], [1, 1], "draw", 1.0, 2), ValueError),
        (([0, 1], [1.0, -1.0], [1.0, 1.0], [1, 1], "half", -1.0, 2), ValueError),
    ],
)
def test_a_forged_state_is_refused(state, error):
    obj = qelt.Ratings.__new__(qelt.Ratings)
    with pytest.raises(error):
        obj.__setstate__(state)


def test_a_long_fit_is_interrupted_by_a_signal_and_the_table_is_unchanged():
    n = 600
    i, j = np.triu_indices(n, 1)
    rng = np.random.default_rng(3)
    wins = rng.integers(1, 6, len(i))
    table = qelt.PayoffTable(n)
    table.record_many(i, j, wins, 6 - wins, np.zeros(len(i), np.int64))
    before = [a.copy() for a in table.counts()]
    polls = polls_of(table.ratings)
    assert polls >= 8, polls
    # A Ctrl-C at the fit's first poll, in its middle and at its last: stopped each time.
    for k in (1, polls // 2, polls):
        ctrl_c_at_poll(k, table.ratings)
    for a, b in zip(table.counts(), before):
        np.testing.assert_array_equal(a, b)
    # From its start, set-up included, the fit polls; one from outside (the poller's own
    # period) is answered within a quarter of the fit's own CPU time, not at its end.
    first, whole = first_poll_cpu(table.ratings)
    assert first < whole / 4, (first, whole)
    assert ctrl_c_at_poll(polls // 2, table.ratings, at_once=False) < whole / 4
    assert len(table.ratings(players=np.arange(5))) == 5
