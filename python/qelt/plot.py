"""Pictures of the archive, with matplotlib (imported only here, when a picture is drawn)."""

from __future__ import annotations

from typing import Any, Optional, Sequence

import numpy as np

from ._qelt import Grid

DESCRIPTORS = ("aggression", "economy", "exploration", "formation")


def heatmap(
    grid: Grid,
    x: int = 0,
    y: int = 1,
    ax: Optional[Any] = None,
    labels: Optional[Sequence[str]] = None,
) -> Any:
    """Draws the archive over descriptors ``x`` and ``y`` and returns the ``AxesImage``.

    Each square is the highest fitness of the elites with those two bins, the other two
    dimensions folded (``Grid.heatmap_array``), drawn with ``imshow(origin="lower")`` over
    the descriptors' own units: a boxed grid's ranges (``Grid.edges``), the unit square for
    ``Grid(size)``. Niches without an elite are masked and drawn in the axes' own
    background, apart from the colour scale, so that an empty niche never looks like a poor
    one whatever the colour bar's range. The axes are labelled ``labels`` (an x and a y
    label), or by default with the descriptors' names. Draws into ``ax``, or the current
    axes when it is None. ValueError for a dimension outside 0..3, x == y, or labels that
    are not two strings.
    """
    import matplotlib.pyplot as plt

    if labels is None:
        labels = (DESCRIPTORS[x], DESCRIPTORS[y]) if 0 <= x < 4 and 0 <= y < 4 else ("", "")
    elif isinstance(labels, str) or len(labels) != 2 or not all(isinstance(s, str) for s in labels):
        raise ValueError(f"heatmap(): labels must be two strings (x, y), not {labels!r}")
    values = grid.heatmap_array(x, y)
    x_edges, y_edges = grid.edges(x), grid.edges(y)
    if ax is None:
        ax = plt.gca()
    cmap = plt.get_cmap("viridis").copy()
    cmap.set_bad(alpha=0.0)  # masked squares show the axes' background
    extent = (x_edges[0], x_edges[-1], y_edges[0], y_edges[-1])
    image = ax.imshow(np.ma.masked_invalid(values), origin="lower", extent=extent, aspect="auto",
                      cmap=cmap, interpolation="nearest")
    ax.set_xlabel(labels[0])
    ax.set_ylabel(labels[1])
    return image
