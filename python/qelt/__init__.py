"""The arena of the qelt trainer, from Python.

Win rates with their 95% Wilson interval (``win_rate``, ``win_rates`` for whole arrays), the
Nash value of an opponent set (``compute_nash``, ``fictitious_play_nash``), the MAP-Elites
niche grid (``Grid``), the promotion gate (``GateConfig``, ``Gate``) and rating-spread
opponent selection (``Bot``, ``Generator``, ``select_diverse``), and the league: an exact
zero-sum solver (``solve_zero_sum``, ``ZeroSum``), the payoff table of a population with its
meta-game Nash and Bradley–Terry ratings (``PayoffTable``, ``Ratings``), PFSP weights
(``pfsp_weights``) and opponent draws (``sample_opponents``). The batch calls return named
tuples (``AddResult``, ``WinRates``, ...) that unpack as plain tuples; the calls that draw
take a ``Generator`` or an int seed. Grids merge, travel as bytes and pickle;
``qelt.islands`` runs the island model on a Dask cluster. Every function calls the C++
library, so its doubles are the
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
    Generator,
    Grid,
    MatchOutcome,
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
    pfsp_weights,
    sample_opponents,
    select_diverse,
    solve_zero_sum,
    win_rate,
    win_rates,
)

__version__ = "0.1.0"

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
    "Generator",
    "Grid",
    "MatchOutcome",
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
    "pfsp_weights",
    "sample_opponents",
    "select_diverse",
    "solve_zero_sum",
    "win_rate",
    "win_rates",
]
