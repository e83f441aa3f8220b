"""Evidence per elite from Python: re-evaluation against numpy's mean and variance of the
concatenated samples in any split, the rules through add, and the grid with evidence through
its bytes, save/load, pickling, copies, merge and the heat map."""

import copy
import math
import pickle

import numpy as np
import pytest

import qelt


def _chunks(xs, cuts):
    edges = [0, *cuts, len(xs)]
    return [xs[a:b] for a, b in zip(edges, edges[1:]) if b > a]


def _summary(chunk):
    return chunk.mean(), len(chunk), (chunk.var(ddof=1) if len(chunk) > 1 else math.nan)


@pytest.mark.parametrize("seed", range(6))
def test_reevaluation_merges_like_numpy_on_the_concatenated_samples(seed):
    rng = np.random.default_rng(seed)
    xs = rng.normal(0.4, 2.0, size=int(rng.integers(2, 400)))
    cuts = sorted(set(rng.integers(1, len(xs), size=int(rng.integers(0, 8))).tolist()))
    chunks = _chunks(xs, cuts)
    grids = []
    for batch in (1, 3, len(chunks)):  # one call a chunk, three a call, one call for all
        mean, count, var = _summary(chunks[0])
        g = qelt.Grid(4, rule="adaptive")
        g.add([7], [mean], [[0.3] * 4], count=count, variance=None if count == 1 else [var])
        rest = [_summary(c) for c in chunks[1:]]
        for at in range(0, len(rest), batch):
            part = rest[at:at + batch]
            r = g.reevaluate([7] * len(part), [p[0] for p in part], count=[p[1] for p in part],
                             variance=[p[2] for p in part])
            assert r.found.all()
        grids.append(g)
    assert grids[0] == grids[1] == grids[2]  # the same doubles whatever the split
    cell = grids[0].get(1, 1, 1, 1)
    assert cell.count == len(xs)
    assert cell.fitness == pytest.approx(xs.mean(), rel=1e-12, abs=1e-15)
    assert cell.variance == pytest.approx(xs.var(ddof=1), rel=1e-12)


def test_reevaluate_reports_strangers_and_refuses_without_changing_anything():
    g = qelt.Grid(4)
    g.add([1, 2], [0.5, 0.25], [[0.3] * 4, [0.9] * 4])
    found, fitness, count = g.reevaluate([3, 2], [0.9, 0.75], count=[1, 3])
    assert found.tolist() == [False, True] and count.tolist() == [0, 4]
    assert math.isnan(fitness[0]) and fitness[1] == 0.625
    # The corrected mean is the one later offers meet.
    r = g.add([4], [0.6], [[0.9] * 4])
    assert r.status.tolist() == [0] and r.value[0] == pytest.approx(-0.025)
    before = g.to_bytes()
    for kwargs, match in [
        (dict(count=[0, 1]), "count: row 0 is 0"),
        (dict(count=[2, 1], variance=[-1.0, math.nan]), "variance: row 0 is -1"),
        (dict(variance=[0.5, 0.5]), "for a count of 1"),
        (dict(count=[1, 2, 3]), "count has shape"),
    ]:
        with pytest.raises(ValueError, match=match):
            g.reevaluate([1, 2], [0.5, 0.5], **kwargs)
    with pytest.raises(ValueError, match="fitness: row 1 is inf"):
        g.reevaluate([1, 2], [0.5, math.inf])
    assert g.to_bytes() == before


@pytest.mark.parametrize("rule", ["adaptive", "confidence"])
def test_the_rules_weigh_the_evidence_through_add(rule):
    g = qelt.Grid(4, rule=rule)
    assert g.rule == rule
    r = g.add([1, 2], [0.7, 1.0], [[0.3] * 4] * 2, count=[100, 3])
    assert r.status.tolist() == ([2, 3] if rule == "adaptive" else [2, 0])
    assert r.needed.tolist() == ([0, 97] if rule == "adaptive" else [0, 0])
    status, value = r  # still the pair it was
    assert value.tolist() == pytest.approx([0.7, 0.3])
    assert g.get(1, 1, 1, 1).program_id == 1
    # With its evidence summed the challenger is offered again and wins on its mean.
    r = g.add([2], [0.8], [[0.3] * 4], count=100)
    assert r.status.tolist() == [1] and g.get(1, 1, 1, 1).program_id == 2


def test_the_fitness_rule_ignores_counts_and_today_s_grid_is_unchanged():
    rng = np.random.default_rng(3)
    ids = np.arange(3000)
    fitness = np.round(rng.random(3000), 2)
    rows = rng.random((3000, 4)) * 1.2 - 0.1
    today = qelt.Grid(6)
    s0, v0 = today.add(ids, fitness, rows)
    ones = qelt.Grid(6, rule="fitness")
    r = ones.add(ids, fitness, rows, count=1)
    assert (r.status == s0).all() and r.value.tobytes() == v0.tobytes() and not r.needed.any()
    assert ones == today and ones.to_bytes() == today.to_bytes()
    assert repr(ones) == "Grid(size=6, niches=%d)" % len(today)
    counted = qelt.Grid(6)
    r = counted.add(ids, fitness, rows, count=rng.integers(1, 50, 3000))
    assert (r.status == s0).all()  # the same placements, other evidence
    assert counted != today and counted.to_bytes()[8] == 3


def _evidence_grid():
    g = qelt.Grid(bins=(3, 4, 5, 6), ranges=(0.0, 1.0), rule="confidence", confidence=0.9)
    g.add([1, 2, 3], [0.25, 0.5, 0.75], [[0.1] * 4, [0.5] * 4, [0.9] * 4], count=[1, 5, 9],
          variance=[math.nan, 0.04, 0.01])
    return g


def test_a_grid_with_evidence_travels_whole(tmp_path):
    g = _evidence_grid()
    assert repr(g).endswith("rule='confidence', confidence=0.9, niches=3)")
    data = g.to_bytes()
    assert data[8] == 4  # the boxed version with evidence
    back = qelt.Grid.from_bytes(data)
    assert back == g and back.rule == "confidence" and back.confidence == 0.9
    assert back.get(2, 3, 4, 5) == qelt.Cell(3, 0.75, count=9, variance=0.01)
    for other in (pickle.loads(pickle.dumps(g)), copy.copy(g), copy.deepcopy(g)):
        assert other == g and other.to_bytes() == data
    g.save(tmp_path / "g.qelt")
    assert qelt.Grid.load(tmp_path / "g.qelt") == g
    cell = g.get(1, 2, 2, 3)
    assert (cell.count, cell.variance) == (5, 0.04)
    assert repr(cell) == "Cell(program_id=2, fitness=0.5, count=5, variance=0.04)"
    assert pickle.loads(pickle.dumps(cell)) == cell
    assert repr(qelt.Cell(1, 0.5)) == "Cell(program_id=1, fitness=0.5)"
    assert qelt.Cell(1, 0.5).__reduce__()[2] == (1, 0.5)  # today's state, for today's cell
    # The heat map reads the means, whatever the evidence.
    heat = g.heatmap_array(0, 1)
    assert heat[2, 1] == 0.5 and heat[3, 2] == 0.75
    # A grid of another rule does not merge; the same rule does, keeping the better cell.
    with pytest.raises(ValueError, match="rules differ"):
        g.merge(qelt.Grid(bins=(3, 4, 5, 6), ranges=(0.0, 1.0)))
    other = qelt.Grid(bins=(3, 4, 5, 6), ranges=(0.0, 1.0), rule="confidence", confidence=0.9)
    other.add([2], [0.5], [[0.5] * 4], count=50, variance=0.04)
    a, b = copy.copy(g), copy.copy(other)
    a.merge(other)
    b.merge(g)
    assert a == b and a.get(1, 2, 2, 3).count == 50


def test_reevaluated_is_the_corrected_archive():
    g = _evidence_grid()
    calls = []

    def evaluate(ids):
        calls.append(ids.tolist())
        return ids * 0.1 + len(calls) * 0.01

    corrected = g.reevaluated(evaluate, samples=3)
    assert calls == [[1, 2, 3]] * 3
    cell = corrected.get(2, 3, 4, 5)
    assert cell.count == 3 and cell.fitness == pytest.approx(0.32)
    assert cell.variance == pytest.approx(np.var([0.31, 0.32, 0.33], ddof=1))
    assert corrected.stats().qd_score == pytest.approx(0.12 + 0.22 + 0.32)
    assert g.get(2, 3, 4, 5).count == 9  # the grid itself is untouched
    median = g.reevaluated(lambda ids: np.full(len(ids), 0.5), samples=1, reduce="median")
    assert math.isnan(median.get(0, 0, 0, 0).variance)
    with pytest.raises(ValueError, match="samples: 0"):
        g.reevaluated(evaluate, samples=0)
    with pytest.raises(ValueError, match="reduce must be"):
        g.reevaluated(evaluate, reduce="max")
    with pytest.raises(ValueError, match="shape"):
        g.reevaluated(lambda ids: [0.5], samples=1)
    with pytest.raises(ValueError, match="nan, want a finite number"):
        g.reevaluated(lambda ids: np.full(len(ids), math.nan), samples=1)
    with pytest.raises(ZeroDivisionError):
        g.reevaluated(lambda ids: 1 / 0)


def test_the_rule_arguments_name_what_is_wrong():
    with pytest.raises(ValueError, match='rule must be "fitness", "adaptive" or "confidence"'):
        qelt.Grid(4, rule="luck")
    with pytest.raises(TypeError, match="rule must be"):
        qelt.Grid(4, rule=1)
    with pytest.raises(ValueError, match="confidence: 1.5"):
        qelt.Grid(4, rule="confidence", confidence=1.5)
    with pytest.raises(ValueError, match="Cell\\(\\): count: row 0 is 0"):
        qelt.Cell(1, 0.5, count=0)
