// The Python module qelt._qelt: the arena's win rate, Nash value, niche grid, promotion gate
// and opponent selection, with the C++ names in Python's style. Every function gives the
// same doubles as the C++ library, bit for bit: it calls the library itself, compiled with
// the same flags. Arguments are converted strictly (convert.hpp); arrays go in and out as
// numpy arrays that own their memory. Each area has its binding file (bindings.hpp).
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "errors.hpp"

PYBIND11_MODULE(_qelt, m) {
  namespace qp = qelt_python;
  // The docstrings are the contracts alone: FinishSignatures writes each call's signature in
  // front of its docstring, from its py::arg list, and the stub _qelt.pyi gives the types.
  pybind11::options options;
  options.disable_function_signatures();
  m.doc() =
      "The arena of the qelt trainer: win rates with their Wilson interval, the Nash value of "
      "an opponent set, the MAP-Elites niche grid, the promotion gate, opponent "
      "selection and the league (an exact zero-sum solver, the payoff table, PFSP and "
      "opponent draws, Bradley–Terry ratings), the same bit for bit as the C++ library.";
  qp::BindWinRate(m);
  qp::BindNash(m);
  qp::BindGrid(m);
  qp::BindGate(m);
  qp::BindSelect(m);
  qp::BindLeague(m);
  qp::BindRatings(m);
  qp::BindAllocation(m);
  qp::BindPersist(m);
  qp::BindTesting(m);
  qp::BindErrorTable(m);
  qp::FinishClasses(m);
  qp::FinishSignatures(m);
  qp::AddFastPaths(m);
}
