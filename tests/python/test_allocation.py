"""PayoffTable.decided and next_games from Python: the Decision's shape for each goal, the
refusals naming their argument, the error rate over seeded simulated leagues (at most delta,
checked repeatedly as games arrive), next_games' promises (no retired or unselected player,
the same games for the same table and seed, a loop that ends), and Ctrl-C."""

import signal
import time

import numpy as np
import pytest

import qelt


def played(wins):
    """A table whose pairs i < j have wins[i, j] wins of i and wins[j, i] of j."""
    wins = np.asarray(wins)
    n = len(wins)
    table = qelt.PayoffTable(n)
    for i in range(n):
        for j in range(i + 1, n):
            if wins[i, j] or wins[j, i]:
                table.record(i, j, int(wins[i, j]), int(wins[j, i]))
    return table


def test_the_decision_of_each_goal():
    table = played([[0, 300, 300], [10, 0, 300], [0, 5, 0]])
    order = table.decided("order")
    assert isinstance(order, qelt.Decision) and isinstance(order, tuple)
    assert order.decided is True
    np.testing.assert_array_equal(order.answer, [[0, 1, 1], [0, 0, 1], [0, 0, 0]])
    assert order.answer.dtype == np.bool_ and order.open.shape == (0, 2)
    top = table.decided("top", top=2)
    assert top.decided and top.answer.tolist() == [0, 1]
    nash = table.decided("nash", delta=0.01)
    assert nash.decided and nash.answer.tolist() == [0]
    decided, answer, still_open = table.decided("top")
    assert decided and answer.tolist() == [0] and len(still_open) == 0


def test_boundaries_an_even_pair_an_unplayed_player_retired_ones_and_one_player():
    table = qelt.PayoffTable(4)
    table.record(0, 1, 400, 0)
    table.record(0, 2, 200, 200)  # exactly one half
    d = table.decided("order")
    assert not d.decided
    assert sorted(map(tuple, d.open.tolist())) == [(0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
    assert d.answer[0, 1] and not d.answer[1, 0] and not d.answer[0, 2] and not d.answer[2, 0]
    table.retire(2)
    table.retire(3)
    assert table.decided("order").decided
    assert table.decided("order").answer.shape == (2, 2)
    assert not table.decided("order", players=[0, 1, 2]).decided
    one = qelt.PayoffTable(1)
    for goal in ("top", "order", "nash"):
        assert one.decided(goal).decided
    assert one.decided("top").answer.tolist() == [0]
    assert not any(qelt.PayoffTable(2).decided(g).decided for g in ("top", "order", "nash"))


@pytest.mark.parametrize("call, error, text", [
    (lambda t: t.decided("best"), ValueError, "goal"),
    (lambda t: t.decided(3), TypeError, "goal"),
    (lambda t: t.decided("top", delta=0.0), ValueError, "delta"),
    (lambda t: t.decided("top", delta=1.0), ValueError, "delta"),
    (lambda t: t.decided("top", delta=float("nan")), ValueError, "delta"),
    (lambda t: t.decided("order", delta=-2), ValueError, "delta"),
    (lambda t: t.decided("top", top=0), ValueError, "top"),
    (lambda t: t.decided("top", top=4), ValueError, "top"),
    (lambda t: t.decided("top", players=[0, 1], top=3), ValueError, "top"),
    (lambda t: t.decided("nash", players=[0, 0]), ValueError, "twice"),
    (lambda t: t.decided("nash", players=[]), ValueError, "players"),
    (lambda t: t.decided("nash", players=[7]), IndexError, "not in the table"),
    (lambda t: t.next_games(-1, "top"), ValueError, "k"),
    (lambda t: t.next_games(2, "nah"), ValueError, "goal"),
    (lambda t: t.next_games(2, "top", delta=1.5), ValueError, "delta"),
    (lambda t: t.next_games(2, "top", top=9), ValueError, "top"),
    (lambda t: t.next_games(2, "top", rng=np.random.default_rng(1)), TypeError, "rng"),
    (lambda t: t.next_games(2**62, "top"), MemoryError, "k"),
])
def test_refusals_name_the_argument_and_change_nothing(call, error, text):
    table = played([[0, 3, 1], [2, 0, 0], [4, 1, 0]])
    before = qelt.PayoffTable.from_bytes(table.to_bytes())
    with pytest.raises(error, match=text):
        call(table)
    assert table == before


def simulate(p, goal, delta, seed, batch=None, cap=2_000_000):
    """Plays next_games' choices in a league of score probabilities p (no draws) until decided;
    returns the decision and the games played."""
    rng = np.random.default_rng(seed)
    n = len(p)
    table = qelt.PayoffTable(n)
    games = 0
    while games < cap:
        d = table.decided(goal, delta)
        if d.decided:
            return d, games
        rows, cols = table.next_games(max(len(d.open), games // 8), goal, delta)
        assert len(rows) > 0
        keys, counts = np.unique(rows * n + cols, return_counts=True)
        i, j = keys // n, keys % n
        wins = rng.binomial(counts, p[i, j])
        table.record_many(i, j, wins, counts - wins, np.zeros_like(wins))
        games += len(rows)
    raise AssertionError(f"not decided after {games} games")


# Small leagues whose close pairs would fool an interval that is not corrected for repeated
# looks and for the pairs compared: a transitive one, and a cycle with a beaten fourth.
CLOSE = np.array([[0.5, 0.56, 0.6, 0.62],
                  [0.44, 0.5, 0.56, 0.6],
                  [0.4, 0.44, 0.5, 0.56],
                  [0.38, 0.4, 0.44, 0.5]])
CYCLE = np.array([[0.5, 0.6, 0.4, 0.65],
                  [0.4, 0.5, 0.6, 0.65],
                  [0.6, 0.4, 0.5, 0.65],
                  [0.35, 0.35, 0.35, 0.5]])


@pytest.mark.parametrize("goal, p, truth", [
    ("order", CLOSE, CLOSE > 0.5),
    ("top", CLOSE, [0]),
    ("nash", CYCLE, [0, 1, 2]),
])
def test_the_decided_answer_is_wrong_at_most_delta_of_the_time(goal, p, truth):
    delta = 0.2
    seeds = 60 if goal != "nash" else 20
    wrong = 0
    for seed in range(seeds):
        d, _ = simulate(p, goal, delta, seed)
        wrong += not np.array_equal(d.answer, truth)
    assert wrong <= delta * seeds, (wrong, seeds)


def test_next_games_offers_only_active_selected_players_the_same_way_each_time():
    table = played([[0, 3, 1, 0, 0], [2, 0, 0, 1, 0], [4, 1, 0, 0, 0], [0, 0, 0, 0, 2],
                    [0, 0, 0, 1, 0]])
    table.retire(3)
    for goal in ("top", "order", "nash"):
        rows, cols = table.next_games(40, goal)
        assert rows.dtype == np.int64 and len(rows) == len(cols) == 40
        assert 3 not in set(rows) | set(cols)
        again = table.next_games(40, goal)
        np.testing.assert_array_equal(again[0], rows)
        np.testing.assert_array_equal(again[1], cols)
        rows, cols = table.next_games(40, goal, players=[4, 3, 1])
        assert set(rows) | set(cols) <= {4, 1}
        # A seed or a Generator: the same draws give the same games; the Generator advances.
        a = table.next_games(7, goal, rng=5)
        b = table.next_games(7, goal, rng=qelt.Generator(5))
        np.testing.assert_array_equal(a[0], b[0])
        np.testing.assert_array_equal(a[1], b[1])
        g = qelt.Generator(5)
        table.next_games(7, goal, rng=g)
        assert g != qelt.Generator(5)
        # A refused call leaves the generator as it was.
        h = qelt.Generator(5)
        with pytest.raises(ValueError):
            table.next_games(7, goal, top=99, rng=h)
        assert h == qelt.Generator(5)
    assert table.next_games(0, "order")[0].shape == (0,)
    done = played([[0, 900], [0, 0]])
    assert done.next_games(10, "order")[0].shape == (0,)


@pytest.mark.parametrize("goal", ["top", "order", "nash"])
def test_the_loop_ends_on_every_seeded_league(goal):
    for seed in range(5):
        rng = np.random.default_rng([seed, 7])
        n = 6
        skill = np.sort(rng.uniform(0, 3, n))[::-1] + np.arange(n)[::-1] * 0.3
        x = skill[:, None] - skill[None, :]
        p = 1 / (1 + np.exp(-x))
        d, games = simulate(p, goal, 0.05, seed)
        assert d.decided and games > 0
        if goal == "top":
            assert d.answer.tolist() == [0]
        if goal == "order":
            np.testing.assert_array_equal(d.answer, x > 0)


def test_a_long_decision_is_interrupted_by_a_signal_and_the_table_is_unchanged():
    n = 500
    i, j = np.triu_indices(n, 1)
    rng = np.random.default_rng(3)
    wins = rng.integers(1, 6, len(i))
    table = qelt.PayoffTable(n)
    table.record_many(i, j, wins, 6 - wins, np.zeros(len(i), np.int64))
    before = table.to_bytes()
    # The call's own time, the faster of two (a busy machine stretches some calls).
    whole = float("inf")
    for _ in range(2):
        start = time.perf_counter()
        table.decided("top")
        whole = min(whole, time.perf_counter() - start)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    # Up to three tries, as the module's other Ctrl-C tests make: on a busy machine a try's
    # signal may be delivered late, which says nothing of the call's polling.
    tries = []
    for _ in range(3):
        previous = signal.signal(signal.SIGALRM, interrupt)
        try:
            start = time.perf_counter()
            signal.setitimer(signal.ITIMER_REAL, whole / 10)
            with pytest.raises(KeyboardInterrupt):
                table.decided("top")
            tries.append(time.perf_counter() - start)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        assert table.to_bytes() == before
        # Stopped within the fit, not after it.
        if tries[-1] < whole * 0.75:
            return
    pytest.fail(f"decided() stopped {tries} s after the signal; the whole call takes {whole} s")
