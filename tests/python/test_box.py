"""The boxed grid from Python: its arguments, its bins at the edges and against pyribs'
GridArchive, its refusals in every call that offers a candidate, statistics that agree on
the same elites, and the box carried by bytes, pickles, copies and merges.

The comparison with pyribs runs where `ribs` imports (put pyribs' source folder in the
environment variable QELT_PYRIBS); elsewhere those tests are skipped and the rest run."""

import copy
import math
import os
import pickle
import sys

import numpy as np
import pytest

import qelt

TINY = 5e-324


def boxed(bins=10, ranges=(0.0, 1.0), outside=None):
    return qelt.Grid(bins=bins, ranges=ranges, outside=outside)


def ribs_archives():
    folder = os.environ.get("QELT_PYRIBS")
    if folder and folder not in sys.path:
        sys.path.insert(0, folder)
    return pytest.importorskip("ribs.archives", reason="pyribs is not importable (set QELT_PYRIBS)")


def test_arguments_and_properties():
    g = qelt.Grid(bins=(2, 3, 4, 5), ranges=[(0, 1), (-1, 1), (10, 20), (0, 5)])
    assert g.bins == (2, 3, 4, 5) and g.size is None and g.outside == "clip" and len(g) == 0
    assert g.ranges == [(0.0, 1.0), (-1.0, 1.0), (10.0, 20.0), (0.0, 5.0)]
    assert g.edges(1).tolist() == np.linspace(-1, 1, 4).tolist()
    same = qelt.Grid(bins=np.int64(6), ranges=np.array([0.0, 2.0]), outside="refuse")
    assert same.bins == (6,) * 4 and same.size == 6 and same.ranges == [(0.0, 2.0)] * 4
    assert same.outside == "refuse"
    plain = qelt.Grid(10)
    assert plain.bins == (10,) * 4 and plain.ranges is None and plain.outside is None
    assert plain.edges(0).tolist() == [k / 10 for k in range(11)]
    assert repr(g) == (
        "Grid(bins=(2, 3, 4, 5), ranges=[(0.0, 1.0), (-1.0, 1.0), (10.0, 20.0), (0.0, 5.0)], "
        "outside='clip', niches=0)"
    )


@pytest.mark.parametrize(
    "kwargs, error, words",
    [
        (dict(bins=0, ranges=(0, 1)), ValueError, "Grid(): bins: dimension 0 (aggression) has 0 bins"),
        (dict(bins=(1, 2, 3), ranges=(0, 1)), ValueError, "bins must hold four counts"),
        (dict(bins="four", ranges=(0, 1)), TypeError, "bins must be an int or four ints"),
        (dict(bins=3, ranges=[(0, 1)] * 3), ValueError, "ranges must be a (lower, upper) pair or four"),
        (dict(bins=3, ranges=[(0, 1)] * 3 + [0.5]), TypeError, "ranges[3] must be a (lower, upper) pair"),
        (dict(bins=3, ranges=[(0, 1), (0, 1), (2, 1), (0, 1)]), ValueError,
         "dimension 2 (exploration) has the range [2, 1], want lower < upper"),
        (dict(bins=3, ranges=(0, math.inf)), ValueError, "want finite bounds"),
        (dict(bins=3, ranges=(math.nan, 1)), ValueError, "[nan, 1], want finite bounds"),
        (dict(bins=3, ranges=(0, 1), outside="wrap"), ValueError, "outside must be \"clip\" or \"refuse\""),
        (dict(bins=3, ranges=(0, 1), outside=1), TypeError, "outside must be"),
        (dict(bins=3), TypeError, "a boxed grid needs ranges too"),
        (dict(ranges=(0, 1)), TypeError, "a boxed grid needs bins too"),
        (dict(size=3, bins=3, ranges=(0, 1)), TypeError, "give size, or bins and ranges"),
        (dict(size=3, outside="clip"), TypeError, "give size, or bins and ranges"),
    ],
)
def test_bad_boxes_are_named(kwargs, error, words):
    with pytest.raises(error) as info:
        qelt.Grid(**kwargs)
    assert words in str(info.value)


# (lower, upper, value, bin under "clip", bin under "refuse"; None: refused), 4 bins.
EDGE_CASES = [
    (-1.0, 1.0, -math.inf, 0, None),
    (-1.0, 1.0, math.nextafter(-1.0, -2), 0, None),
    (-1.0, 1.0, -1.0, 0, 0),
    (-1.0, 1.0, -0.5, 1, 1),
    (-1.0, 1.0, math.nextafter(-0.5, -1), 0, 0),
    (-1.0, 1.0, -0.0, 2, 2),
    (-1.0, 1.0, 0.0, 2, 2),
    (-1.0, 1.0, 1.0, 3, 3),
    (-1.0, 1.0, math.nextafter(1.0, 2), 3, None),
    (-1.0, 1.0, math.inf, 3, None),
    (-1.0, 1.0, math.nan, None, None),
    (0.0, 1.0, -0.0, 0, 0),
    (0.0, 1.0, -TINY, 0, None),
    (0.0, 1.0, TINY, 0, 0),
    (0.0, 4 * TINY, 3 * TINY, 3, 3),
    (0.0, 4 * TINY, TINY, 1, 1),
]


@pytest.mark.parametrize("lower, upper, value, clip, refuse", EDGE_CASES)
def test_bins_at_the_edges(lower, upper, value, clip, refuse):
    for rule, want in (("clip", clip), ("refuse", refuse)):
        g = boxed(4, (lower, upper), rule)
        row = [lower, lower, lower, value]
        if want is None:
            with pytest.raises(ValueError, match="behavior_to_cell\\(\\): formation: "):
                g.behavior_to_cell(*row)
            with pytest.raises(ValueError, match="try_place\\(\\): formation"):
                g.try_place(1, 0.5, *row)
            with pytest.raises(ValueError, match="add\\(\\): behaviors: row 1, dimension 3 \\(formation\\)"):
                g.add([1, 2], [0.5, 0.5], [[lower] * 4, row])
            with pytest.raises(ValueError, match="try_place_many\\(\\): behaviors: row 1, dimension 3 \\(formation\\)"):
                g.try_place_many([1, 2], [0.5, 0.5], [[lower] * 4, row])
            assert len(g) == 0
        else:
            assert g.behavior_to_cell(*row) == (0, 0, 0, want)
            status, _ = g.add([1], [0.5], [row])
            assert status.tolist() == [2] and g.get(0, 0, 0, want).program_id == 1


def test_a_unit_box_bins_as_the_unboxed_grid():
    rng = np.random.default_rng(3)
    for n in (1, 3, 10, 1000):
        values = np.concatenate([rng.random(2000), np.arange(n + 1) / n])
        values = np.concatenate([values, np.nextafter(values, -1), np.nextafter(values, 2)])
        values = np.clip(values, 0.0, 1.0)
        a, b = boxed(n), qelt.Grid(n)
        for v in values:
            assert a.behavior_to_cell(v, v, v, v) == b.behavior_to_cell(v, v, v, v), (n, v)


def test_bins_and_edges_against_pyribs():
    archives = ribs_archives()
    rng = np.random.default_rng(11)
    boxes = [
        ((10, 10, 10, 10), [(0.0, 1.0)] * 4),
        ((7, 3, 20, 1), [(-1.0, 3.0), (1e6, 1e6 + 1), (0.0, 0.3), (-5.0, -2.0)]),
        ((50, 2, 9, 13), [(-1e-3, 1e-3), (0.0, 20.0), (-100.0, 250.0), (0.5, 0.75)]),
    ]
    for bins, ranges in boxes:
        lo, hi = np.array(ranges).T
        width = hi - lo
        # Random measures inside and up to a third of the range outside, plus every edge
        # and its neighbours.
        measures = lo + width * rng.uniform(-0.3, 1.3, (20000, 4))
        edges = [np.linspace(l, h, b + 1) for l, h, b in zip(lo, hi, bins)]
        for d in range(4):
            at = np.tile(lo, (3 * (bins[d] + 1), 1))
            e = edges[d]
            at[:, d] = np.concatenate([e, np.nextafter(e, -np.inf), np.nextafter(e, np.inf)])
            measures = np.concatenate([measures, at])
        g = qelt.Grid(bins=bins, ranges=ranges)
        ours = np.array([g.behavior_to_cell(*m) for m in measures])
        for d in range(4):
            assert g.edges(d).tobytes() == edges[d].tobytes()
        exact = archives.GridArchive(solution_dim=1, dims=bins, ranges=ranges, epsilon=0.0)
        assert all(b.tobytes() == e.tobytes() for b, e in zip(exact.boundaries, edges))
        theirs = exact.int_to_grid_index(exact.index_of(measures))
        assert np.array_equal(ours, theirs)
        # pyribs' default adds 1e-6 to bins * (m - lower) before dividing by the width: it
        # differs only where a measure lies within 1e-6 / bins descriptor units below an edge,
        # and there it takes the upper bin.
        default = archives.GridArchive(solution_dim=1, dims=bins, ranges=ranges)
        nudged = default.int_to_grid_index(default.index_of(measures))
        differ = np.any(nudged != ours, axis=1)
        assert np.all(nudged >= ours)
        near = np.zeros(len(measures), bool)
        for d in range(4):
            gap = np.min(np.abs(measures[:, d, None] - edges[d][None, :]), axis=1)
            near |= gap <= 1e-6 / bins[d] * 2
        assert np.all(near[differ])


def test_the_same_archive_as_pyribs():
    """The toy problem of a MAP-Elites user: 20,000 descriptors from N(0.5, 0.5) into 10^4
    niches of [0, 1]^4. The boxed grid keeps the archive pyribs keeps: the same elites, the
    same statistics."""
    archives = ribs_archives()
    rng = np.random.default_rng(5)
    measures = rng.normal(0.5, 0.5, (20000, 4))
    objective = rng.random(20000)
    g = qelt.Grid(bins=10, ranges=(0, 1))
    g.add(np.arange(20000), objective, measures)
    ribs = archives.GridArchive(solution_dim=1, dims=[10] * 4, ranges=[(0, 1)] * 4, epsilon=0.0)
    ribs.add(np.arange(20000, dtype=float)[:, None], objective, measures)
    data = ribs.data()
    theirs = {tuple(k): (int(s[0]), o) for k, s, o in zip(
        ribs.int_to_grid_index(data["index"]), data["solution"], data["objective"])}
    ours = {k: (c.program_id, c.fitness) for k, c in g.elites()}
    assert ours == theirs
    s, r = g.stats(), ribs.stats
    assert (s.num_elites, s.coverage, s.num_outside) == (r.num_elites, r.coverage, 0)
    assert s.obj_max == r.obj_max
    assert s.qd_score == pytest.approx(r.qd_score, rel=1e-12)
    assert s.obj_mean == pytest.approx(r.obj_mean, rel=1e-12)
    # Unboxed, the same descriptors make outside niches, which the figures count apart.
    plain = qelt.Grid(10)
    plain.add(np.arange(20000), objective, measures)
    p = plain.stats()
    assert p.num_outside > 0 and p.num_elites + p.num_outside + p.num_nan == len(plain)


def test_statistics_agree_on_the_same_elites():
    """On an unboxed grid with outside and NaN niches, every figure, the best elite, the draws
    and the heat map are over the same elites: inside the box, fitness a number."""
    rng = np.random.default_rng(8)
    g = qelt.Grid(5)
    g.try_place(-2, math.nan, 0.1, 0.1, 0.1, 0.95)  # a NaN elite, which nothing displaces
    g.add(np.arange(3000), rng.normal(0, 1, 3000), rng.normal(0.5, 0.6, (3000, 4)))
    g.try_place(-1, 99.0, -0.5, 0.5, 0.5, 0.5)  # the fittest niche lies outside the box
    elites = [(k, c) for k, c in g.elites() if all(0 <= b < 5 for b in k) and not math.isnan(c.fitness)]
    fitness = [c.fitness for _, c in elites]
    s = g.stats(-1.0)
    assert s.num_elites == len(elites) and s.num_nan == 1 and s.num_outside > 1
    assert s.num_elites + s.num_outside + s.num_nan == len(g)
    assert s.coverage == len(elites) / 5**4
    assert s.qd_score == math.fsum(f + 1.0 for f in fitness)
    assert s.norm_qd_score == s.qd_score / 5**4
    assert s.obj_max == max(fitness) < 99.0
    assert s.obj_mean == math.fsum(fitness) / len(fitness)
    key, best = g.best_elite()
    assert best.fitness == s.obj_max and key in dict(elites)
    keys, _, drawn = g.sample_elites(2000, qelt.Generator(1))
    assert {tuple(k) for k in keys} <= set(dict(elites)) and not np.isnan(drawn).any()
    heat = g.heatmap_array(0, 1)
    assert np.nanmax(heat) == s.obj_max and np.count_nonzero(~np.isnan(heat)) <= s.num_elites


def test_the_box_travels():
    g = qelt.Grid(bins=(3, 4, 5, 6), ranges=[(0, 1), (-2, 2), (0, 10), (5, 6)], outside="refuse")
    rng = np.random.default_rng(2)
    lo, hi = np.array(g.ranges).T
    g.add(np.arange(300), rng.random(300), lo + (hi - lo) * rng.random((300, 4)))
    data = g.to_bytes()
    assert data[8:16] == b"\x02\x00\x00\x00\x01\x00\x00\x00"  # version 2, refuse
    for other in (qelt.Grid.from_bytes(data), pickle.loads(pickle.dumps(g)), copy.copy(g), copy.deepcopy(g)):
        assert other == g and other.to_bytes() == data
        assert (other.bins, other.ranges, other.outside) == (g.bins, g.ranges, g.outside)
    assert g.heatmap_array(3, 1).shape == (4, 6)
    # Merging: the same box under the other rule merges, other boxes are refused unchanged.
    clip = qelt.Grid(bins=(3, 4, 5, 6), ranges=[(0, 1), (-2, 2), (0, 10), (5, 6)])
    clip.try_place(1000, 5.0, 0.5, 0.0, 5.0, 5.5)
    g.merge(clip)
    assert g.get(1, 2, 2, 3).program_id == 1000 and g.outside == "refuse"
    before = g.to_bytes()
    for other in (qelt.Grid(bins=(3, 4, 5, 7), ranges=[(0, 1), (-2, 2), (0, 10), (5, 6)]),
                  qelt.Grid(bins=(3, 4, 5, 6), ranges=[(0, 1), (-2, 2), (0, 10), (5, 6.5)]),
                  qelt.Grid(6)):
        with pytest.raises(ValueError, match="merge\\(\\): the grids' boxes differ"):
            g.merge(other)
        with pytest.raises(ValueError, match="boxes differ"):
            other.merge(g)
        assert g.to_bytes() == before
    # Version 1 bytes still read, as the unboxed grid they were.
    old = qelt.Grid(4)
    old.try_place(1, 0.5, 0.1, 0.2, 0.3, 0.4)
    assert old.to_bytes()[8:12] == b"\x01\x00\x00\x00"
    assert qelt.Grid.from_bytes(old.to_bytes()) == old


def test_the_gate_on_corrupt_evidence():
    """The gate never places or promotes a NaN fitness, fails the Nash criterion on rates
    outside [0, 1], refuses them in a batch, and a GateConfig holds no NaN."""
    grid = qelt.Grid(10)
    gate = qelt.Gate(qelt.GateConfig(0.5, 0.4), grid)
    series = qelt.Result(wins=8, losses=2, win_rate_vec=[0.8] * 10)
    nan = gate.evaluate(series, 1, math.nan, [0.5, 0.5])
    assert not nan.promoted and not nan.map_elites_placed and len(grid) == 0
    assert nan.reason == "rejected: niche [5,5,5,5] not offered: fitness is NaN"
    after = gate.evaluate(series, 2, 0.99, [0.5, 0.5])
    assert after.promoted and grid.best_elite()[1].program_id == 2
    wild = gate.evaluate(qelt.Result(wins=8, losses=2, win_rate_vec=[7.0, 3.0]), 3, 0.995, [0.1])
    assert not wild.promoted and wild.reason == (
        "rejected: Nash=NaN < 0.500 (corrupt win-rate list: entry 0 is 7.000, outside [0, 1])")
    before = grid.to_bytes()
    with pytest.raises(ValueError, match="evaluate_many\\(\\): fitness: row 1 is NaN"):
        gate.evaluate_many([8, 8], [2, 2], [0, 0], [[0.8], [0.8]], [4, 5], [0.9, math.nan], [[0.2], [0.3]])
    refusing = qelt.Gate(qelt.GateConfig(0.5, 0.4), boxed(10, (0, 1), "refuse"))
    with pytest.raises(ValueError, match="behaviors: row 0, dimension 1 \\(economy\\): 1.5 lies outside"):
        refusing.evaluate_many([8], [2], [0], [[0.8]], [4], [0.9], [[0.2, 1.5]])
    assert grid.to_bytes() == before and len(refusing.grid) == 0
    for kwargs in (dict(nash_threshold=math.nan), dict(win_rate_lower_bound=math.nan)):
        with pytest.raises(ValueError, match="GateConfig\\(\\): .*NaN is not a"):
            qelt.GateConfig(**kwargs)
    config = qelt.GateConfig(0.5, 0.4)
    with pytest.raises(ValueError, match="GateConfig: nash_threshold: NaN"):
        config.nash_threshold = math.nan
    assert config.nash_threshold == 0.5
    config.win_rate_lower_bound = -math.inf
    assert pickle.loads(pickle.dumps(config)).win_rate_lower_bound == -math.inf
    with pytest.raises(ValueError, match="GateConfig state: win_rate_lower_bound: NaN"):
        qelt.GateConfig.__new__(qelt.GateConfig).__setstate__((0.5, math.nan))
