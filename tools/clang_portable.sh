#!/usr/bin/env bash
# The clang flavour of the test suite: the package and the C++ core built with
# clang++ and the portable quad type forced (-Wall -Wextra -pedantic: any
# compiler warning in the package's sources fails), the C++ core tests, a
# fast subset of the testthat suite against that build (installed into a
# temporary library), and the agreement of its p-values with those of the
# package as installed first on the library path.
#   tools/clang_portable.sh WORKDIR COUNTS   writes "passed failed skipped"
# Installs Debian's clang with apt-get where clang++ is missing; skips (one
# skipped test) with a message only where that is impossible.
set -u
cd "$(dirname "$0")/.."
work="$1"
counts="$2"
mkdir -p "$work"
pass=0; fail=0

if ! command -v clang++ > /dev/null 2>&1; then
  if command -v apt-get > /dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
    echo "installing clang with apt-get"
    (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang) \
      > "$work/apt.log" 2>&1 || tail -20 "$work/apt.log"
  fi
fi
if ! command -v clang++ > /dev/null 2>&1; then
  echo "SKIPPED: clang++ is not installed and cannot be installed here (apt-get as root" \
       "is needed); the clang build with the portable quad type was not tested"
  echo "0 0 1" > "$counts"
  exit 0
fi

# 1. The package: a copy of the sources (the default build's objects stay),
# built by clang with the portable type, into a library of its own.
mkdir -p "$work/src" "$work/lib"
tar --exclude=./.git --exclude='./tests/cpp/build*' --exclude='./src/*.o' \
    --exclude='./src/*.so' --exclude=./src/Makevars -cf - . | tar -C "$work/src" -xf -
cat > "$work/Makevars" <<'EOT'
CXX17 = clang++
CXX17STD = -std=c++17
CXX17FLAGS = -O2 -Wall -Wextra -pedantic
CXX17PICFLAGS = -fPIC
SHLIB_CXX17LD = clang++
CPPFLAGS = -DPELLANDOR_PORTABLE_QUAD
EOT
if MAKEFLAGS="${MAKEFLAGS:--j2}" R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-test-load -l "$work/lib" "$work/src" \
     > "$work/install.log" 2>&1; then
  if grep -q "portable (PELLANDOR_PORTABLE_QUAD set)" "$work/install.log" &&
     ! grep -E "warning:" "$work/install.log"; then
    pass=$((pass + 1))
  else
    echo "clang build: compiler warnings, or the portable type was not chosen"
    grep -E "configure:|warning:" "$work/install.log" | head -20
    fail=$((fail + 1))
  fi
else
  tail -40 "$work/install.log"
  echo "clang build: install failed"
  echo "0 1 0" > "$counts"
  exit 1
fi

# 2. The C++ core tests, clang with the portable type.
echo "== C++ core tests, clang, portable quad type"
CXX=clang++ PORTABLE_QUAD=1 BUILD=build-clang CORE_TESTS=build-clang/core_tests \
  bash tests/cpp/run.sh "$work/cpp.txt"
read -r a b < "$work/cpp.txt" || { a=0; b=1; }
pass=$((pass + a)); fail=$((fail + b))

# 3. A fast subset of the testthat suite against the clang build.
echo "== testthat subset, clang, portable quad type"
R_LIBS="$work/lib:${R_LIBS:-}" NOT_CRAN=true \
  Rscript tools/testthat_counts.R "$work/r.txt" \
  "log-p|enumeration|native-call|batch"
read -r a b skip < "$work/r.txt" || { a=0; b=1; skip=0; }
pass=$((pass + a)); fail=$((fail + b))

# 4. The same p-values as the default build.
echo "== p-values of the clang build against the default build"
Rscript tools/compare_builds.R run "$work/default.rds" &&
  R_LIBS="$work/lib:${R_LIBS:-}" Rscript tools/compare_builds.R run "$work/portable.rds" &&
  Rscript tools/compare_builds.R compare "$work/default.rds" "$work/portable.rds" "$work/cmp.txt"
read -r a b < "$work/cmp.txt" || { a=0; b=1; }
pass=$((pass + a)); fail=$((fail + b))

echo "$pass $fail $skip" > "$counts"
[ "$fail" -eq 0 ]
