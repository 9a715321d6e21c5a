#!/usr/bin/env bash
# Builds and runs the exact-term benchmark (bench_terms.cpp) against the core
# sources, with the optimisation level R uses for the package (-O2).
# Usage: bench/bench_terms.sh [seconds per measurement, default 0.5]
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
src="$here/../src"
out="$here/build"
mkdir -p "$out"
g++ -std=c++17 -O2 -Wall -Wextra -pthread -I"$src" -o "$out/bench_terms" "$here/bench_terms.cpp" \
  "$src/scaled.cpp" "$src/schedule.cpp" "$src/terms.cpp" "$src/scores.cpp" "$src/tilted.cpp" \
  "$src/complex_util.cpp" "$src/quadmath_util.cpp" "$src/options.cpp" -lquadmath
"$out/bench_terms" "${1:-0.5}"
