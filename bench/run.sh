#!/usr/bin/env bash
# Builds the bench preset, runs the whole benchmark suite (every benchmark
# QELT_BENCH_REPETITIONS times, 5 unless set, in random interleaved order, so that drift
# spreads evenly over operations and baselines) and writes docs/performance.md and
# docs/performance.png from its JSON. Needs libbenchmark-dev and python3-matplotlib.
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions="${QELT_BENCH_REPETITIONS:-5}"
cmake --preset bench >/dev/null
cmake --build --preset bench
run=(build/bench/bench/arena_bench "--benchmark_repetitions=$repetitions"
  --benchmark_enable_random_interleaving=true
  --benchmark_out=build/bench/results.json --benchmark_out_format=json "$@")
"${run[@]}"
/usr/bin/python3 bench/report.py build/bench/results.json docs \
  "QELT_BENCH_REPETITIONS=$repetitions bench/run.sh $*"
