#!/usr/bin/env bash
# The Windows side of the platform seams, compiled: every source of src/ (the
# binding against R's headers included) checked by the MinGW-w64 cross
# compiler that Rtools is built on, once with __float128 and libquadmath (as
# configure finds them with Rtools' GCC) and once with the portable quad type,
# -Wall -Wextra -pedantic (any diagnostic fails).  This compiles the Windows
# branch of src/platform.cpp and catches any POSIX-only call on a path that
# Windows reaches; nothing is linked or run.
#   tools/windows_compile.sh COUNTS   writes "passed failed skipped"
# Installs Debian's MinGW-w64 C++ compiler with apt-get where it is missing;
# skips (one skipped test) with a message only where that is impossible.
set -u
cd "$(dirname "$0")/.."
counts="$1"
cxx=x86_64-w64-mingw32-g++-posix

if ! command -v "$cxx" > /dev/null 2>&1 && command -v apt-get > /dev/null 2>&1 &&
   [ "$(id -u)" -eq 0 ]; then
  echo "installing the MinGW-w64 cross compiler with apt-get"
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
     --no-install-recommends g++-mingw-w64-x86-64-posix) > /dev/null 2>&1 ||
    echo "apt-get could not install g++-mingw-w64-x86-64-posix"
fi
if ! command -v "$cxx" > /dev/null 2>&1; then
  echo "SKIPPED: $cxx is not installed and cannot be installed here (apt-get as root is" \
       "needed); the Windows side of the platform seams was not compiled"
  echo "0 0 1" > "$counts"
  exit 0
fi

r_include="$(Rscript -e 'cat(R.home("include"))')"
bh_include="$(Rscript -e 'cat(system.file("include", package = "BH"))')"
pass=0; fail=0
for quad in -DPELLANDOR_HAVE_FLOAT128 -DPELLANDOR_PORTABLE_QUAD; do
  # one compiler per source, two at a time
  if ls src/*.cpp | xargs -P 2 -I{} sh -c \
       "$cxx -std=c++17 -fsyntax-only -Wall -Wextra -pedantic -Werror $quad \
          -I'$r_include' -I'$bh_include' {} || { echo 'failed: {}'; exit 255; }"; then
    echo "Windows (MinGW-w64) compile, $quad: every source compiles cleanly"
    pass=$((pass + 1))
  else
    echo "Windows (MinGW-w64) compile, $quad: FAILED"
    fail=$((fail + 1))
  fi
done
echo "$pass $fail 0" > "$counts"
[ "$fail" -eq 0 ]
