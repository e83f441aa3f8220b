"""Pictures of the archive, with matplotlib (imported only here, when a picture is drawn)."""

from __future__ import annotations

from typing import Any, Optional

import numpy as np

from ._qelt import Grid

DESCRIPTORS = ("aggression", "economy", "exploration", "formation")


def heatmap(grid: Grid, x: int = 0, y: int = 1, ax: Optional[Any] = None) -> Any:
    """Draws the archive over descriptors ``x`` and ``y`` and returns the ``AxesImage``.

    Each square is the highest numeric fitness of the niches with those two bins, the other
    two dimensions folded (``Grid.heatmap_array``), drawn with ``imshow(origin="lower")``
    over the unit square. Niches without a number are masked and drawn in the axes' own
    background, apart from the colour scale, so that an empty niche never looks like a poor
    one whatever the colour bar's range. The axis labels name the descriptors. Draws into
    ``ax``, or the current axes when it is None. ValueError for a dimension outside 0..3 or
    x == y.
    """
    import matplotlib.pyplot as plt

    values = grid.heatmap_array(x, y)
    if ax is None:
        ax = plt.gca()
    cmap = plt.get_cmap("viridis").copy()
    cmap.set_bad(alpha=0.0)  # masked squares show the axes' background
    image = ax.imshow(np.ma.masked_invalid(values), origin="lower", extent=(0, 1, 0, 1),
                      cmap=cmap, interpolation="nearest")
    ax.set_xlabel(DESCRIPTORS[x])
    ax.set_ylabel(DESCRIPTORS[y])
    return image
