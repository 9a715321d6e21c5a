#!/usr/bin/env bash
# The whole test suite: installs the package from this checkout, runs the C++
# tests of the numeric core and the testthat suite, and ends with one line
# "tests: P passed, F failed, S skipped".  Exits non-zero when anything failed.
set -u
cd "$(dirname "$0")/.."
repo="$(pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

Rscript -e 'for (p in c("testthat", "BH"))
  if (!requireNamespace(p, quietly = TRUE)) install.packages(p)' || exit 1
# Suggested packages the batch tests use (future plans, progress bars).
Rscript -e 'for (p in c("future", "future.apply", "progressr"))
  if (!requireNamespace(p, quietly = TRUE)) install.packages(p)' || exit 1
# FFTW 3 for the FFT seam: installed where missing (Debian/Ubuntu, as root),
# so that both sides of the seam are tested; without it the package and the
# tests build on the seam's own kernel only.
if ! pkg-config --exists fftw3 2>/dev/null && command -v apt-get >/dev/null 2>&1 &&
   [ "$(id -u)" -eq 0 ]; then
  apt-get update -qq > /dev/null 2>&1 &&
    apt-get install -y -qq pkg-config libfftw3-dev > /dev/null 2>&1 ||
    echo "note: libfftw3-dev could not be installed; testing the own FFT kernel only"
fi
# The C++ tests read the checkout's src/Makevars: configured again when it
# was written before FFTW was installed.
if [ -f src/Makevars ] && ! grep -q PELLANDOR_HAVE_FFTW src/Makevars &&
   pkg-config --exists fftw3 2>/dev/null; then
  sh ./configure > /dev/null
fi
# The package is installed from a source tarball built in the temporary
# folder (vignettes are not built here: R CMD check builds them), so that
# neither the install nor the C++ tests leave objects or build folders in
# the checkout.
if ! (cd "$tmp" && R CMD build --no-build-vignettes --no-manual "$repo" > "$tmp/build.log" 2>&1 &&
      R CMD INSTALL --no-test-load Pellandor_*.tar.gz > "$tmp/install.log" 2>&1); then
  cat "$tmp/build.log" "$tmp/install.log" 2>/dev/null
  echo "tests: 0 passed, 1 failed"
  exit 1
fi
export CORE_BUILD_DIR="$tmp/cpp"

echo "== C++ core tests"
bash tests/cpp/run.sh "$tmp/cpp.txt"
read -r cpp_pass cpp_fail < "$tmp/cpp.txt" || { cpp_pass=0; cpp_fail=1; }

# The transforms on the FFT seam's own kernel (the build above uses FFTW
# when pkg-config finds it; only fft.cpp differs).
echo "== C++ core tests of the Poisson terms, FFT seam on its own kernel"
CORE_TESTS=build/core_tests_own bash tests/cpp/run.sh "$tmp/own.txt" "[poisson],[fft],[series]"
read -r o_pass o_fail < "$tmp/own.txt" || { o_pass=0; o_fail=1; }
cpp_pass=$((cpp_pass + o_pass)); cpp_fail=$((cpp_fail + o_fail))

# The same tests with the core under AddressSanitizer + UndefinedBehavior-
# Sanitizer, and the threaded ones with the core under ThreadSanitizer.
echo "== C++ core tests, core under ASan + UBSan"
CORE_TESTS=build-asan/core_tests bash tests/cpp/run.sh "$tmp/asan.txt"
read -r a_pass a_fail < "$tmp/asan.txt" || { a_pass=0; a_fail=1; }
echo "== threaded C++ core tests, core under TSan"
CORE_TESTS=build-tsan/core_tests bash tests/cpp/run.sh "$tmp/tsan.txt" \
  "[enum],[series][pool],[series][threads],[time],[setup][mgf],[setup][damping],[windows][threads],[batch]"
read -r t_pass t_fail < "$tmp/tsan.txt" || { t_pass=0; t_fail=1; }
cpp_pass=$((cpp_pass + a_pass + t_pass)); cpp_fail=$((cpp_fail + a_fail + t_fail))

echo "== testthat suite"
NOT_CRAN=true Rscript tools/testthat_counts.R "$tmp/r.txt"
read -r r_pass r_fail r_skip < "$tmp/r.txt" || { r_pass=0; r_fail=1; r_skip=0; }

# The other side of the quad seam: clang with the portable quad type forced
# (the type of macOS arm64 and other platforms without __float128).
echo "== clang build, portable quad type"
bash tools/clang_portable.sh "$tmp/clang" "$tmp/clang.txt"
read -r c_pass c_fail c_skip < "$tmp/clang.txt" || { c_pass=0; c_fail=1; c_skip=0; }
r_skip=$((r_skip + c_skip))

# The Windows side of the platform seams, compiled by the MinGW-w64 cross
# compiler (nothing runs: no Windows here).
echo "== Windows (MinGW-w64) compile of every source"
bash tools/windows_compile.sh "$tmp/win.txt"
read -r w_pass w_fail w_skip < "$tmp/win.txt" || { w_pass=0; w_fail=1; w_skip=0; }
c_pass=$((c_pass + w_pass)); c_fail=$((c_fail + w_fail)); c_skip=$((c_skip + w_skip))
r_skip=$((r_skip + w_skip))

pass=$((cpp_pass + r_pass + c_pass)); fail=$((cpp_fail + r_fail + c_fail))
echo "C++ core: $cpp_pass passed, $cpp_fail failed; testthat: $r_pass passed, $r_fail failed, $r_skip skipped"
echo "clang, portable quad, Windows compile: $c_pass passed, $c_fail failed, $c_skip skipped"
echo "tests: $pass passed, $fail failed, $r_skip skipped"
[ "$fail" -eq 0 ]
