#!/usr/bin/env bash
# Builds and runs the Poisson evaluator micro-benchmark with R's compiler
# flags for packages (-O2).  Arguments: seconds per measurement (default 1),
# and a mode string containing "noref" (skip the plain evaluator) and/or
# "threads" (wall-clock speed-up of two workers over one; needs two idle cores).
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/.."
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
flags="$(R CMD config CXXFLAGS) -std=c++17 -pthread"
rinc="$(Rscript -e 'cat(R.home("include"))')"
files="$(ls "$root"/src/*.cpp | grep -v '/binding\.cpp$')"
g++ $flags -I"$root/src" -I"$root/tests/cpp" -I"$rinc" -o "$out/poisson_terms" "$here/poisson_terms.cpp" \
  $files "$root/tests/cpp/r_shim.cpp" -lquadmath
"$out/poisson_terms" "${1:-1}" "${2:-}"
