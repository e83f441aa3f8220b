"""The arena of the qelt trainer, from Python.

Win rates with their 95% Wilson interval (``win_rate``, ``win_rates`` for whole arrays), the
Nash value of an opponent set (``compute_nash``, ``fictitious_play_nash``), the MAP-Elites
niche grid (``Grid``), the promotion gate (``GateConfig``, ``Gate``) and rating-spread
opponent selection (``Bot``, ``Generator``, ``select_diverse``), and the league: an exact
zero-sum solver (``solve_zero_sum``, ``ZeroSum``), the payoff table of a population with its
meta-game Nash and Bradley–Terry ratings (``PayoffTable``, ``MetaNash``: the maximum-entropy
equilibrium and each player's Nash average, ``Ratings``), PFSP weights (``pfsp_weights``) and
opponent draws (``sample_opponents``). The batch calls return named tuples (``AddResult``,
``WinRates``, ...) that unpack as plain tuples; the calls that draw take a ``Generator`` or an
int seed. Grids, tables and generators save to files and load back (``save``/``load``), and a
whole run's objects go into one file (``save_run``, ``load_run``), written atomically and
checked by checksums. Grids merge, travel as bytes and pickle; ``qelt.islands`` runs the
island model on a Dask cluster. Every function calls the C++ library, so its doubles are the
same bit for bit as a C++ caller's.
"""

from ._qelt import (
    AddResult,
    ArchiveStats,
    Bot,
    Cell,
    CellArrays,
    Elite,
    EliteArrays,
    Gate,
    GateBatch,
    GateConfig,
    GateResult,
    GateReasons,
    Generator,
    Grid,
    MatchOutcome,
    MetaNash,
    Nash,
    PayoffTable,
    PlaceResult,
    Placement,
    Ratings,
    Result,
    TableCounts,
    WinRate,
    WinRates,
    ZeroSum,
    compute_from_result,
    compute_nash,
    fictitious_play_nash,
    load_run,
    pfsp_weights,
    sample_opponents,
    select_diverse,
    solve_zero_sum,
    win_rate,
    win_rates,
)

import os

from . import _qelt

__version__ = "0.1.0"


def save_run(path: "str | bytes | os.PathLike[str] | os.PathLike[bytes]", /, **objects: object) -> None:
    """save_run(path, /, **objects) -> None

    Writes the named ``objects`` to one run file at ``path``, atomically: a temporary file in
    the same folder, written in full and fsync'ed, renamed over ``path``, the folder fsync'ed,
    so the file holds the whole old run or the whole new one whatever happens to the process.
    Each value is a Grid, PayoffTable or Generator (its whole state), a numpy array of
    booleans, integers, floats, complex numbers or fixed-width strings, or a plain value: an
    int, float, bool, str, bytes or None. ``qelt.load_run(path)`` gives them back as a dict::

        qelt.save_run("run.qelt", grid=grid, table=table, rng=rng, generation=12)
        run = qelt.load_run("run.qelt")

    The file holds no pickle (loading it runs no code) and carries checksums, so a damaged
    file is refused, never read as another run. TypeError naming the object for a value of
    another type; OSError naming the path when the write fails, the old file then unchanged.
    Writes where ``load_run`` reads: ``path`` names nothing, a regular file, or a symbolic link
    to one (the file it leads to is replaced, the link kept); a folder, a FIFO, a device or a
    link to one of them is refused with OSError before anything is written.
    """
    _qelt._save_run(path, objects)


__all__ = [
    "AddResult",
    "ArchiveStats",
    "Bot",
    "Cell",
    "CellArrays",
    "Elite",
    "EliteArrays",
    "Gate",
    "GateBatch",
    "GateConfig",
    "GateResult",
    "GateReasons",
    "Generator",
    "Grid",
    "MatchOutcome",
    "MetaNash",
    "Nash",
    "PayoffTable",
    "PlaceResult",
    "Placement",
    "Ratings",
    "Result",
    "TableCounts",
    "WinRate",
    "WinRates",
    "ZeroSum",
    "compute_from_result",
    "compute_nash",
    "fictitious_play_nash",
    "load_run",
    "pfsp_weights",
    "sample_opponents",
    "save_run",
    "select_diverse",
    "solve_zero_sum",
    "win_rate",
    "win_rates",
]
