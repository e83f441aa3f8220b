// The areas of the module qelt._qelt, one binding file each, registered in this order by
// module.cpp. Each function adds its area's classes and functions to `m`; an area may use
// the classes an earlier one registered (the gate takes a Grid and a Result).
#pragma once

#include <pybind11/pybind11.h>

namespace qelt_python {

void BindWinRate(pybind11::module_& m);  // bind_winrate.cpp: WinRate, MatchOutcome, Result
void BindNash(pybind11::module_& m);     // bind_nash.cpp: Nash, compute_nash, ...
void BindGrid(pybind11::module_& m);     // bind_grid.cpp: Cell, Placement, Grid
void BindGate(pybind11::module_& m);     // bind_gate.cpp: GateConfig, GateResult, Gate
void BindSelect(pybind11::module_& m);   // bind_select.cpp: Bot, Generator, select_diverse
void BindLeague(pybind11::module_& m);   // bind_league.cpp: ZeroSum, PayoffTable, PFSP, draws
void BindRatings(pybind11::module_& m);  // bind_ratings.cpp: Ratings, PayoffTable.ratings
// bind_allocation.cpp: Decision, PayoffTable.decided and next_games
void BindAllocation(pybind11::module_& m);
// bind_persist.cpp: save and load of Grid, PayoffTable and Generator, the generator's state,
// run files; adds to the classes of the areas above, so it comes after them.
void BindPersist(pybind11::module_& m);
// interrupt.cpp: the submodule _testing, the test-only hook of every Ctrl-C poll.
void BindTesting(pybind11::module_& m);

// Gives every class of `m` what all have alike (classes.cpp): an __init__ that refuses to
// make a class that only the module's calls make; __reduce__, so that every pickle
// protocol (0 to 5) and copy.copy / copy.deepcopy work through the class's state, or raise
// TypeError for a class without one; == by value (the states compared, doubles by their
// bits) where the class has no == of its own, NotImplemented for other kinds where it has.
// Runs once every area is registered, before FinishSignatures.
void FinishClasses(pybind11::module_& m);

// Derives from each function's py::arg list, for every function and method of `m`
// (signatures.cpp): the text signature that inspect.signature, help() and stubtest read, in
// front of the docstring; TypeError naming the argument that is missing, given twice,
// unknown or surplus, or of the wrong type, for a call that fits no overload; and the
// second spelling of a keyword (behaviours= for behaviors=). Runs last.
void FinishSignatures(pybind11::module_& m);

// Gives the hottest scalar paths the interpreter's own calling conventions: the fields of the
// small value types become getset descriptors and win_rate a vectorcall builtin in front of
// its pybind11 function, which still takes every call of another shape (fast_calls.cpp).
// Runs after FinishSignatures, so that the functions it stands in front of name the faults.
void AddFastPaths(pybind11::module_& m);

}  // namespace qelt_python
