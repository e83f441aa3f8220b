"""Opponent selection from Python: the same picks and the same reordering of the pool as
the C++ selector, and a Bot's repr without its secret."""

import math
import random

import pytest

import qelt


def pool_of(ratings):
    return [qelt.Bot(str(i), f"bot{i}", f"http://b{i}", f"secret-{i}", r) for i, r in enumerate(ratings)]


@pytest.mark.parametrize("seed", [42, 0, 2**64 - 1, 7])
def test_same_picks_and_pool_order_as_cpp(oracle, seed):
    rng = random.Random(seed)
    for _ in range(40):
        ratings = [rng.choice([1500.0, 1200.0, math.nan, -0.0, 0.0, rng.uniform(0, 3000)]) for _ in range(rng.randrange(0, 12))]
        n = rng.randrange(-1, 20)
        pool = pool_of(ratings)
        before = list(pool)
        chosen = qelt.select_diverse(pool, n, qelt.Generator(seed))
        answer = oracle.ask(f"select {seed} {n} {len(ratings)} {' '.join(r.hex() for r in ratings)}")
        want_chosen, want_order = answer.split("|")
        assert [b.bot_id for b in chosen] == want_chosen.split()
        assert [b.bot_id for b in pool] == want_order.split()
        # The pool holds the caller's own objects, reordered; the picks are new copies.
        assert sorted(map(id, pool)) == sorted(map(id, before))
        assert all(c is not p for c in chosen for p in before)
        assert len(chosen) == (max(n, 0) if ratings else 0)


def test_the_generator_follows_its_seed():
    a, b = qelt.Generator(42), qelt.Generator(42)
    assert [a.next() for _ in range(5)] == [b.next() for _ in range(5)]
    assert sorted(qelt.Generator(1).permutation(6)) == list(range(6))
    assert qelt.Generator(3).below(0) == 0


def test_repr_never_shows_the_secret():
    bot = qelt.Bot("b1", "Ann", "http://x", "hunter2", 1500.0)
    assert "hunter2" not in repr(bot) and "hunter2" not in str(bot)
    assert repr(bot) == "Bot(bot_id='b1', name='Ann', endpoint_url='http://x', rating_mu=1500.0)"
    chosen = qelt.select_diverse([bot], 1, qelt.Generator(1))
    assert chosen[0].secret == "hunter2"


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda: qelt.select_diverse((qelt.Bot("a", "a"),), 1, qelt.Generator(1)), TypeError, ""),
        (lambda: qelt.select_diverse([qelt.Bot("a", "a"), "b"], 1, qelt.Generator(1)), TypeError, "pool must be a list of Bot"),
        (lambda: qelt.select_diverse([], 1.0, qelt.Generator(1)), TypeError, "n must be an integer"),
        (lambda: qelt.Generator(-1), OverflowError, "seed = -1"),
        (lambda: qelt.Generator(2**64), OverflowError, "seed"),
        (lambda: qelt.Bot("a", "b", rating_mu="high"), TypeError, "rating_mu must be a number"),
    ],
)
def test_errors_name_the_argument(call, error, words):
    with pytest.raises(error) as info:
        call()
    assert words in str(info.value)
