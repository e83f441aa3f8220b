#!/usr/bin/env bash
# Builds the bench preset, runs the benchmark suite and writes docs/performance.md and
# docs/performance.png from its JSON. Needs libbenchmark-dev and python3-matplotlib.
#
# Each family of benchmarks runs in a process of its own (so that the large pools and grids
# of one family do not disturb the caches of another), its operations and their baselines
# side by side: every benchmark QELT_BENCH_REPETITIONS times (7 unless set), in random
# interleaved order, so that drift spreads evenly over an operation and its baseline.
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions="${QELT_BENCH_REPETITIONS:-7}"
cmake --preset bench >/dev/null
cmake --build --preset bench
families=(
  'WinRate'
  'ComputeNash'
  'FictitiousPlayNash|FirstMinimum'
  'Grid(TryPlace|Get)|Map(TryPlace|Get)|GridHashedTryPlace|DenseArrayTryPlace'
  'GridDenseLimit'
  'GridAdd|GridBytesPerNiche'
  'GridMerge|MapMerge|GridSerialize|GridParse'
  'GateEvaluate'
  'SelectDiverse|SortPairs'
  'SolveZeroSum|PayoffTable'
  'SelfCheck|EmptyProgram|IostreamProgram|ForkOnce|CasesInProcess'
)
results=()
for k in "${!families[@]}"; do
  out="build/bench/results-$k.json"
  build/bench/bench/arena_bench "--benchmark_filter=${families[$k]}" \
    "--benchmark_repetitions=$repetitions" --benchmark_enable_random_interleaving=true \
    "--benchmark_out=$out" --benchmark_out_format=json "$@"
  results+=("$out")
done
/usr/bin/python3 bench/report.py docs "QELT_BENCH_REPETITIONS=$repetitions bench/run.sh $*" \
  "${results[@]}"
