"""Builds the extension qelt._qelt from the bindings and the libraries' own sources.

The sources come from cmake/library_sources.txt, the list the CMake build reads too, and the
flags are the project's: C++20, -ffp-contract=off (no fused multiply-add, so the doubles are
the same bit for bit as in the C++ build), no fast-math.
"""

import os
from pathlib import Path

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension
from setuptools import setup

ROOT = Path(__file__).resolve().parent


def library_sources():
    lines = (ROOT / "cmake" / "library_sources.txt").read_text().splitlines()
    sources = []
    for line in lines:
        if not line or line.startswith("#"):
            continue
        _library, path = line.split()
        sources.append(path)
    return sources


extension = Pybind11Extension(
    "qelt._qelt",
    sources=[*sorted(str(p.relative_to(ROOT)) for p in (ROOT / "python" / "src").glob("*.cpp")),
             *library_sources()],
    include_dirs=["cmd/qelt-evolver/internal", "support", "python/src"],
    cxx_std=20,
    extra_compile_args=["-ffp-contract=off", "-fno-math-errno", "-fopenmp-simd", "-O2"],
)

# The sources compile in parallel, one a core this process may run on (taskset is honoured
# where the system tells; 0 is pybind11's "every core"), or QELT_BUILD_JOBS=N at a time. The
# objects are the same as from a serial build.
_cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else 0
ParallelCompile("QELT_BUILD_JOBS", default=_cores).install()

setup(ext_modules=[extension])
