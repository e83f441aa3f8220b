"""The archive's heat map: the array against a fold of to_arrays() in numpy, and the picture:
masked empty niches, the orientation, the labels."""

# Needs: matplotlib

import math

import numpy as np
import pytest

import qelt
import qelt.plot

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def folded(grid, x, y):
    """The heat map written out in numpy from the archive's arrays."""
    keys, _, fitness = grid.to_arrays()
    out = np.full((grid.size, grid.size), np.nan)
    for key, f in zip(keys, fitness):
        if np.all((key >= 0) & (key < grid.size)) and not math.isnan(f):
            cur = out[key[y], key[x]]
            out[key[y], key[x]] = f if math.isnan(cur) else max(cur, f)
    return out


def random_grid(seed, n=3000, size=6):
    rng = np.random.default_rng(seed)
    grid = qelt.Grid(size)
    behaviours = rng.uniform(-0.2, 1.2, (n, 4))
    behaviours[rng.random((n, 4)) < 0.02] = np.nan
    fitness = rng.normal(0, 1, n)
    fitness[rng.random(n) < 0.05] = np.nan
    grid.try_place_many(np.arange(n), fitness, behaviours)
    return grid


@pytest.mark.parametrize("x, y", [(0, 1), (1, 0), (2, 3), (3, 0)])
def test_the_array_is_the_fold_of_the_archive(x, y):
    grid = random_grid(seed=x * 4 + y)
    got = grid.heatmap_array(x, y)
    assert got.shape == (6, 6) and got.dtype == np.float64
    np.testing.assert_array_equal(got, folded(grid, x, y))


@pytest.mark.parametrize("x, y, error", [(0, 0, ValueError), (4, 1, ValueError),
                                         (-1, 2, ValueError), (2**70, 1, OverflowError),
                                         (0.5, 1, TypeError)])
def test_a_bad_dimension_is_refused(x, y, error):
    with pytest.raises(error, match="heatmap_array"):
        qelt.Grid(3).heatmap_array(x, y)


def test_the_picture_masks_empty_niches_and_names_its_axes():
    grid = qelt.Grid(4)
    grid.try_place(1, 0.25, 0.1, 0.9, 0.5, 0.5)  # x bin 0, y bin 3
    grid.try_place(2, 0.75, 0.9, 0.1, 0.5, 0.5)  # x bin 3, y bin 0
    fig, ax = plt.subplots()
    image = qelt.plot.heatmap(grid, x=0, y=1, ax=ax)
    data = image.get_array()
    assert isinstance(data, np.ma.MaskedArray)
    assert data.mask.sum() == 14  # every square but the two filled niches
    assert data[3, 0] == 0.25 and data[0, 3] == 0.75  # [y_bin, x_bin], origin at the bottom
    assert image.origin == "lower"
    # An empty square is drawn transparent, not as the colour scale's lowest colour.
    assert image.cmap.get_bad()[3] == 0.0
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("aggression", "economy")
    plt.close(fig)


def test_the_picture_is_drawn_in_descriptor_units_with_given_labels():
    grid = qelt.Grid(bins=(4, 2, 1, 1), ranges=[(-10, 30), (0, 5), (0, 1), (0, 1)])
    grid.try_place(1, 0.25, 25.0, 1.0, 0.5, 0.5)  # x bin 3, y bin 0
    fig, ax = plt.subplots()
    image = qelt.plot.heatmap(grid, x=0, y=1, ax=ax, labels=("units", "distance (m)"))
    assert tuple(image.get_extent()) == (-10.0, 30.0, 0.0, 5.0)
    assert image.get_array().shape == (2, 4) and image.get_array()[0, 3] == 0.25
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("units", "distance (m)")
    assert tuple(qelt.plot.heatmap(qelt.Grid(3), ax=ax).get_extent()) == (0.0, 1.0, 0.0, 1.0)
    for bad in ("xy", ("x",), ("x", 2), ("a", "b", "c")):
        with pytest.raises(ValueError, match="labels must be two strings"):
            qelt.plot.heatmap(grid, ax=ax, labels=bad)
    plt.close(fig)
