# Type stub of the extension module qelt._qelt (see the docstrings for the contracts).
from typing import Iterator, Optional, Sequence, SupportsFloat, SupportsIndex, Union

import numpy as np
import numpy.typing as npt

_Count = SupportsIndex
_Number = Union[SupportsFloat, SupportsIndex]
_IntArray = npt.ArrayLike
_FloatArray = npt.ArrayLike

class WinRate:
    @property
    def wins(self) -> int: ...
    @property
    def total(self) -> int: ...
    @property
    def rate(self) -> float: ...
    @property
    def lower(self) -> float: ...
    @property
    def upper(self) -> float: ...
    def __eq__(self, other: object) -> bool: ...

def win_rate(wins: _Count, total: _Count) -> WinRate: ...
def win_rates(
    wins: _IntArray, totals: _IntArray
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...

class MatchOutcome:
    opponent_bot_id: str
    opponent_name: str
    candidate_slot: int
    winner: int
    scores: list[int]
    turns: int
    err: Optional[str]
    def __init__(
        self,
        *,
        opponent_bot_id: str = "",
        opponent_name: str = "",
        candidate_slot: int = 0,
        winner: int = 0,
        scores: Sequence[int] = (),
        turns: int = 0,
        err: Optional[str] = None,
    ) -> None: ...

class Result:
    wins: int
    losses: int
    draws: int
    errors: int
    win_rate_vec: list[float]
    candidate_endpoint: str
    outcomes: list[MatchOutcome]
    opponent_win_rates: dict[str, float]
    def __init__(
        self,
        wins: _Count = 0,
        losses: _Count = 0,
        draws: _Count = 0,
        errors: _Count = 0,
        win_rate_vec: _FloatArray = ...,
        *,
        candidate_endpoint: str = "",
        outcomes: Sequence[MatchOutcome] = (),
        opponent_win_rates: dict[str, float] = ...,
    ) -> None: ...

def compute_from_result(result: Result) -> WinRate: ...

class Nash:
    @property
    def value(self) -> float: ...
    @property
    def mix(self) -> npt.NDArray[np.float64]: ...
    @property
    def win_rates(self) -> npt.NDArray[np.float64]: ...

def compute_nash(win_rates: _FloatArray) -> Nash: ...
def fictitious_play_nash(win_rates: _FloatArray, iterations: _Count = 1000) -> Nash: ...

class Cell:
    @property
    def program_id(self) -> int: ...
    @property
    def fitness(self) -> float: ...
    def __eq__(self, other: object) -> bool: ...

class Placement:
    @property
    def x(self) -> int: ...
    @property
    def y(self) -> int: ...
    @property
    def z(self) -> int: ...
    @property
    def w(self) -> int: ...
    def __iter__(self) -> Iterator[int]: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

_Key = tuple[int, int, int, int]

class Grid:
    def __init__(self, size: _Count) -> None: ...
    @property
    def size(self) -> int: ...
    def __len__(self) -> int: ...
    def try_place(
        self,
        program_id: _Count,
        fitness: _Number,
        aggression: _Number,
        economy: _Number,
        exploration: _Number,
        formation: _Number,
    ) -> tuple[Placement, bool]: ...
    def try_place_many(
        self, program_ids: _IntArray, fitness: _FloatArray, behaviours: _FloatArray
    ) -> npt.NDArray[np.bool_]: ...
    def get(self, x: _Count, y: _Count, z: _Count, w: _Count) -> Optional[Cell]: ...
    def behavior_to_cell(
        self, aggression: _Number, economy: _Number, exploration: _Number, formation: _Number
    ) -> _Key: ...
    def elites(self) -> list[tuple[_Key, Cell]]: ...
    def to_arrays(
        self,
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float64]]: ...

class GateConfig:
    nash_threshold: float
    win_rate_lower_bound: float
    def __init__(self, nash_threshold: _Number = 0.0, win_rate_lower_bound: _Number = 0.0) -> None: ...

class GateResult:
    @property
    def promoted(self) -> bool: ...
    @property
    def nash(self) -> Nash: ...
    @property
    def win_rate(self) -> WinRate: ...
    @property
    def map_elites_placed(self) -> bool: ...
    @property
    def map_elites_improved(self) -> bool: ...
    @property
    def placement(self) -> Placement: ...
    @property
    def reason(self) -> str: ...

class Gate:
    def __init__(self, config: GateConfig, grid: Grid) -> None: ...
    @property
    def config(self) -> GateConfig: ...
    @property
    def grid(self) -> Grid: ...
    def evaluate(
        self, result: Result, program_id: _Count, fitness: _Number, behaviour: _FloatArray
    ) -> GateResult: ...

class Bot:
    bot_id: str
    name: str
    endpoint_url: str
    secret: str
    rating_mu: float
    def __init__(
        self,
        bot_id: str,
        name: str,
        endpoint_url: str = "",
        secret: str = "",
        rating_mu: _Number = 0.0,
    ) -> None: ...

class Generator:
    def __init__(self, seed: _Count) -> None: ...
    def next(self) -> int: ...
    def below(self, bound: _Count) -> int: ...
    def permutation(self, k: _Count) -> list[int]: ...

def select_diverse(pool: list[Bot], n: _Count, rng: Generator) -> list[Bot]: ...
