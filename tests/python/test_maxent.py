"""The maximum-entropy meta-Nash on leagues with copies, near-copies and draws: verified
answers whose copies share their bot's weight exactly, the warning of an answer that fails
its certificate, MemoryError for a meta-game that cannot be allocated, and the Python blocks
of docs/league.md run as written."""

# Needs: numpy

import math
import pathlib
import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import qelt

from test_league import check_maxent

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"


def copied_league(bots, copies, seed, games=10, draws=0.3, cyclic=True, unplayed=0.0):
    """A table of bots * copies players, player p playing bot bot_of[p] (the copies shuffled
    among the players): every pair of bots played `games` games (a fraction `unplayed` of
    the pairs none), with binomial draws and a logistic edge of skill plus noise (noise
    alone when cyclic, a non-transitive league); two copies of one bot drew all their games."""
    rng = np.random.default_rng(seed)
    skill = rng.normal(0, 0 if cyclic else 1, bots)
    n = bots * copies
    bot_of = rng.permutation(np.arange(n) % bots)
    w = np.zeros((bots, bots), np.int64)
    d = np.zeros((bots, bots), np.int64)
    for a in range(bots):
        for b in range(a + 1, bots):
            if rng.random() < unplayed:
                continue
            d[a, b] = d[b, a] = rng.binomial(games, draws)
            edge = 1 / (1 + np.exp(-(skill[a] - skill[b] + rng.normal(0, 3 if cyclic else 1))))
            w[a, b] = rng.binomial(games - d[a, b], edge)
            w[b, a] = games - d[a, b] - w[a, b]
    i, j = np.triu_indices(n, 1)
    same = bot_of[i] == bot_of[j]
    wins = np.where(same, 0, w[bot_of[i], bot_of[j]])
    losses = np.where(same, 0, w[bot_of[j], bot_of[i]])
    drawn = np.where(same, games, d[bot_of[i], bot_of[j]])
    keep = wins + losses + drawn > 0
    t = qelt.PayoffTable(n)
    t.record_many(i[keep], j[keep], wins[keep], losses[keep], drawn[keep])
    return t, bot_of


def expect_copies_share(z, bot_of):
    """Every copy of a bot has the same weight, bit for bit."""
    for b in np.unique(bot_of):
        weights = z.mix[bot_of == b]
        assert np.all(weights == weights[0]), (b, weights)


@pytest.mark.parametrize("bots, copies, draws, cyclic, unplayed", [
    (50, 2, 0.3, True, 0.0),
    (40, 3, 0.0, False, 0.0),
    (30, 4, 0.3, True, 0.7),
    (60, 1, 0.3, True, 0.0),
    (25, 5, 0.5, False, 0.5),
])
def test_leagues_of_copied_bots(bots, copies, draws, cyclic, unplayed):
    t, bot_of = copied_league(bots, copies, bots * copies, draws=draws, cyclic=cyclic,
                              unplayed=unplayed)
    z = t.meta_nash()
    check_maxent(t, z)
    expect_copies_share(z, bot_of)
    # Each copy has 1/k of its bot's weight in the league of the distinct bots when that
    # league's equilibrium is unique, as it is for these (a dense or random enough league).
    first = [int(np.flatnonzero(bot_of == b)[0]) for b in range(bots)]
    alone = t.meta_nash(players=first)
    assert alone.verified
    np.testing.assert_allclose(z.mix[first] * copies, alone.mix, atol=1e-9)


def test_a_thousand_players_of_five_hundred_bots_each_copied_once():
    # The league that used to come back unverified, with copies up to 0.014 apart.
    t, bot_of = copied_league(500, 2, 502)
    z = t.meta_nash()
    rate = t.win_rates()[0]
    a = rate - rate.T
    assert z.verified
    assert float(np.max(np.asarray(a, np.longdouble) @ z.mix)) <= 1e-12
    expect_copies_share(z, bot_of)
    first = [int(np.flatnonzero(bot_of == b)[0]) for b in range(500)]
    alone = t.meta_nash(players=first)
    assert alone.verified
    np.testing.assert_allclose(2 * z.mix[first], alone.mix, atol=1e-9)
    assert z.entropy == pytest.approx(alone.entropy + math.log(2), abs=1e-9)


@pytest.mark.parametrize("hands, want", [
    ([0, 1], [0.5, 0.5, 0]),
    ([0, 1, 1], [1 / 3, 1 / 3, 1 / 3, 0]),
    ([1, 0, 1, 1], [0.25, 0.25, 0.25, 0.25, 0]),
])
def test_copies_where_the_equilibrium_is_not_unique(hands, want):
    # Bots 0 and 1 always draw and both beat a last player: every mix of them is an
    # equilibrium, and the one of most entropy gives every copy the same weight.
    n = len(hands) + 1
    t = qelt.PayoffTable(n)
    for i in range(len(hands)):
        for j in range(i + 1, len(hands)):
            t.record(i, j, 0, 0, 4)
        t.record(i, n - 1, 4, 0)
    z = t.meta_nash()
    assert z.verified
    np.testing.assert_allclose(z.mix, want, atol=1e-15)


def near_copies(bots, eps, seed, games=2**40):
    """Bots each played by two players whose rates differ by about eps (2**40 games a pair)."""
    rng = np.random.default_rng(seed)
    n = 2 * bots
    v = np.round((2 / (1 + np.exp(-rng.normal(0, 3, (bots, bots)))) - 1) * 10) / 10
    v = np.triu(v, 1)
    v = v - v.T
    i, j = np.triu_indices(n, 1)
    rate = (1 + v[i % bots, j % bots]) / 2 + eps * rng.normal(0, 1, len(i))
    wins = np.clip(np.round(rate * games).astype(np.int64), 0, games)
    t = qelt.PayoffTable(n)
    t.record_many(i, j, wins, games - wins, np.zeros_like(wins))
    return t


def test_an_answer_that_fails_its_certificate_warns():
    # Near-copies a billionth apart are a league the solver cannot certify (see
    # docs/league.md); a few games apart it can. Exactly the unverified answers warn.
    outcomes = []
    for eps in (1e-9, 1e-3):
        t = near_copies(30, eps, 0)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            z = t.meta_nash()
        assert [w.category for w in caught] == ([] if z.verified else [RuntimeWarning])
        if not z.verified:
            message = str(caught[0].message)
            assert message.startswith("meta_nash(): the maximum-entropy mixture of 60 players "
                                      "failed its own check (max(A x) "), message
            assert "verified is False" in message
            # The answer is still a mixture of the players.
            assert math.isclose(z.mix.sum(), 1, abs_tol=1e-12) and np.all(z.mix >= 0)
        outcomes.append(z.verified)
    assert outcomes == [False, True]
    # As an error, where the caller asks for one.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="^meta_nash"):
            near_copies(30, 1e-9, 0).meta_nash()
    # method='any' makes no claim of maximum entropy and so never warns.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert not near_copies(30, 1e-9, 0).meta_nash(method="any").verified


# A child whose address space is capped just above what it holds once the table is built:
# room for the binding's copy of the table (3 n x n counts) or not, never for the rates
# (4 n x n numbers) and the game; then the cap is lifted and the same table solves a subset.
MEMORY_CHILD = textwrap.dedent("""
    import re, resource, sys
    import numpy as np
    import qelt
    n, room = int(sys.argv[1]), float(sys.argv[2])
    t = qelt.PayoffTable(n)
    t.record_many(np.arange(n - 1), np.arange(1, n), np.ones(n - 1, np.int64),
                  np.zeros(n - 1, np.int64), np.zeros(n - 1, np.int64))
    before = t.to_bytes()
    size = int(re.search(r"VmSize:\\s+(\\d+) kB", open("/proc/self/status").read()).group(1))
    limit = size * 1024 + int(room * 24 * n * n)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    try:
        t.meta_nash()
    except MemoryError as e:
        print("MemoryError", e)
    else:
        print("returned")
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    assert t.to_bytes() == before
    assert t.meta_nash(players=[0, 1]).mix.tolist() == [1.0, 0.0]  # 0 beat 1
""")


@pytest.mark.skipif("asan" in __import__("os").environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than the cap")
@pytest.mark.parametrize("room, pattern", [
    (0.5, r"^MemoryError meta_nash\(\): not enough memory for a copy of the table of 3000 "
          r"players \(3 3000 x 3000 counts\)$"),
    (1.5, r"^MemoryError meta_nash\(\): not enough memory for the meta-game of 3000 players "
          r"\(its rates, its 3000 x 3000 game and the solver's working copies\)$"),
])
def test_a_meta_game_that_cannot_be_allocated_is_a_memory_error(room, pattern):
    run = subprocess.run([sys.executable, "-c", MEMORY_CHILD, "3000", str(room)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert re.match(pattern, run.stdout.strip()), run.stdout


def python_blocks(path):
    return re.findall(r"^```python\n(.*?)^```$", path.read_text(), re.S | re.M)


def test_the_league_docs_python_blocks_run():
    blocks = python_blocks(DOCS / "league.md")
    assert blocks, "docs/league.md has no python block"
    scope = {}
    for block in blocks:
        exec(compile(block, "docs/league.md", "exec"), scope)
    # The ratings block: a league in which a higher index is stronger, rated in that order.
    r = scope["r"]
    assert np.all(np.diff(r.rating) > 0) and r.predict(9, 0) > 0.5
    assert len(scope["opponents"]) == 8 and len(scope["sub"]) == 3
