#!/usr/bin/env bash
# Builds the package twice with the same compiler and flags (__float128 with
# libquadmath; the portable quad type forced) into bench/build/ and compares
# them with bench/bench_quad.R.   bash bench/bench_quad.sh [reps]
set -eu
cd "$(dirname "$0")/.."
build="bench/build/quad"
mkdir -p "$build/lib-float128" "$build/lib-portable" "$build/src"
rm -rf "$build/src"/*
tar --exclude=./.git --exclude=./bench --exclude='./tests/cpp/build*' --exclude='./src/*.o' \
    --exclude='./src/*.so' --exclude=./src/Makevars -cf - . | tar -C "$build/src" -xf -
R CMD INSTALL --preclean -l "$build/lib-float128" "$build/src" > "$build/float128.log" 2>&1
printf 'CPPFLAGS = -DPELLANDOR_PORTABLE_QUAD\n' > "$build/Makevars.portable"
R_MAKEVARS_USER="$PWD/$build/Makevars.portable" \
  R CMD INSTALL --preclean -l "$build/lib-portable" "$build/src" > "$build/portable.log" 2>&1
grep "quad precision" "$build/float128.log" "$build/portable.log"
Rscript bench/bench_quad.R "$build/lib-float128" "$build/lib-portable" "${1:-3}"
