"""The gate from Python against the C++ gate on the same inputs, and the grid it keeps
alive."""

import gc
import math
import random
import weakref

import numpy as np
import pytest

import qelt


def test_the_worked_example():
    grid = qelt.Grid(10)
    grid.try_place(99, 0.4, 0.5, 0.5, 0.5, 0.5)
    gate = qelt.Gate(qelt.GateConfig(nash_threshold=0.5, win_rate_lower_bound=0.4), grid)
    rates = [0.6, 0.7, 0.8, 0.9, 0.65, 0.75, 0.85, 0.95, 0.62, 0.72]
    r = gate.evaluate(qelt.Result(wins=8, losses=2, win_rate_vec=rates), 1, 0.8, [0.5, 0.5])
    assert r.promoted and r.map_elites_placed and r.map_elites_improved
    assert r.reason == (
        "promoted: Nash=0.600 ≥ 0.500, WR=0.800 (95% CI 0.490–0.943), "
        "beats niche [5,5,5,5] champion (0.400→0.800)"
    )
    assert tuple(r.placement) == (5, 5, 5, 5)
    assert r.nash.value == 0.6 and r.nash.mix.tolist() == [1.0] + [0.0] * 9
    assert r.win_rate == qelt.win_rate(8, 10)


def fmt(x):
    return float(x).hex()


def random_candidates(seed, count):
    rng = random.Random(seed)
    specials = [0.0, 0.5, 1.0, -0.25, 1.5, math.nan, math.inf, -math.inf]
    for program in range(count):
        rates = [rng.choice(specials) if rng.random() < 0.1 else rng.random() for _ in range(rng.randrange(0, 6))]
        behaviour = [rng.choice(specials) if rng.random() < 0.2 else rng.random() for _ in range(rng.randrange(0, 6))]
        fitness = rng.choice(specials) if rng.random() < 0.1 else round(rng.random(), 2)
        counts = [rng.randrange(-1, 15) for _ in range(3)]
        yield program, fitness, counts, rates, behaviour


@pytest.mark.parametrize("nash, bound, size", [(0.5, 0.4, 3), (0.0, 0.0, 2), (0.3, -1.0, 1), (-math.inf, 0.2, 4)])
def test_reasons_match_the_cpp_gate(oracle, nash, bound, size):
    assert oracle.ask(f"config {fmt(nash)} {fmt(bound)} {size}") == "ok"
    grid = qelt.Grid(size)
    gate = qelt.Gate(qelt.GateConfig(nash_threshold=nash, win_rate_lower_bound=bound), grid)
    outcomes = set()
    for program, fitness, (w, l, d), rates, behaviour in random_candidates(size, 400):
        got = gate.evaluate(qelt.Result(wins=w, losses=l, draws=d, win_rate_vec=rates), program, fitness, behaviour)
        line = (
            f"eval {program} {fmt(fitness)} {w} {l} {d} {len(rates)} {' '.join(map(fmt, rates))}"
            f" {len(behaviour)} {' '.join(map(fmt, behaviour))}"
        )
        verdict = "promoted" if got.promoted else "rejected"
        mine = f"{verdict} {int(got.map_elites_placed)} {int(got.map_elites_improved)} {got.reason}"
        assert mine == oracle.ask(line)
        outcomes.add((got.promoted, got.map_elites_improved))
    assert len(grid) > 0
    if nash == 0.0:
        assert len(outcomes) >= 3  # promotions into new and taken niches, and rejections


def test_the_gate_keeps_its_grid_alive():
    grid = qelt.Grid(10)
    ref = weakref.ref(grid)
    gate = qelt.Gate(qelt.GateConfig(), grid)
    del grid
    gc.collect()
    assert ref() is not None
    for program in range(50):
        gate.evaluate(qelt.Result(wins=5, losses=5), program, program / 50, [program / 50] * 4)
    assert len(gate.grid) == 10 and gate.grid is ref()
    del gate
    gc.collect()
    assert ref() is None


def test_the_nash_arrays_are_owned_copies():
    rates = np.array([0.3, 0.2, 0.2])
    n = qelt.compute_nash(rates)
    rates[:] = 9.0
    del rates
    gc.collect()
    assert n.mix.tolist() == [0.0, 0.5, 0.5] and n.win_rates.tolist() == [0.3, 0.2, 0.2]
    assert n.mix.flags.owndata and not n.mix.flags.writeable
    assert repr(n) == "Nash(value=0.2, mix=[0.0, 0.5, 0.5])"


@pytest.mark.parametrize(
    "call, want_value, want_mix",
    [
        (lambda: qelt.compute_nash([]), 0.5, []),
        (lambda: qelt.compute_nash([math.nan, 0.1]), math.nan, [0.0, 0.0]),
        (lambda: qelt.fictitious_play_nash([0.4, 0.3, 0.3]), 0.3, [0.0, 1.0, 0.0]),
        (lambda: qelt.fictitious_play_nash([0.4, 0.3], iterations=0), 0.3, [0.0, 1.0]),
        (lambda: qelt.fictitious_play_nash(np.array([1, 0]), 7), 0.0, [0.0, 1.0]),
    ],
)
def test_nash_values(call, want_value, want_mix):
    n = call()
    assert (math.isnan(n.value) and math.isnan(want_value)) or n.value == want_value
    assert n.mix.tolist() == want_mix


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda: qelt.compute_nash([[0.5]]), ValueError, "win_rates must have shape (N,)"),
        (lambda: qelt.compute_nash(["a"]), TypeError, "win_rates must be an array of numbers"),
        (lambda: qelt.fictitious_play_nash([0.5], 1.5), TypeError, "iterations must be an integer"),
        (lambda: qelt.Result(win_rate_vec=[[1.0]]), ValueError, "win_rate_vec must have shape (N,)"),
        (lambda: qelt.Result(losses=2.5), TypeError, "Result(): losses must be an integer"),
        (lambda: setattr(qelt.Result(), "draws", "3"), TypeError, "Result.draws must be an integer"),
        (lambda: qelt.GateConfig(nash_threshold="x"), TypeError, "nash_threshold must be a number"),
        (lambda: qelt.Gate(qelt.GateConfig(), object()), TypeError, "Gate(): grid must be a Grid, not object"),
        (lambda: qelt.Gate(qelt.GateConfig(), qelt.Grid(2)).evaluate(qelt.Result(), 1, 0.5, [[0.5]]), ValueError, "behavior must have shape (N,)"),
    ],
)
def test_errors_name_the_argument(call, error, words):
    with pytest.raises(error) as info:
        call()
    assert words in str(info.value)
