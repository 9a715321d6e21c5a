#!/usr/bin/env bash
# Builds and runs the C++ core tests; writes "passed failed" test-case counts
# to the file named by $1 (when given); further arguments go to Catch (test
# names or tags).  CORE_TESTS names the binary: $BUILD/core_tests (default:
# the plain build), build-asan/core_tests (core under ASan + UBSan) or
# build-tsan/core_tests (core under TSan).  The build folders go under CORE_BUILD_DIR (default:
# this folder, so that repeated runs while developing rebuild only what
# changed; tools/run_tests.sh points it at a temporary folder).
set -u
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-}"
# BUILD names the plain build's folder (build-clang for the clang build).
build_sub="${BUILD:-build}"
target="${CORE_TESTS:-$build_sub/core_tests}"
root="${CORE_BUILD_DIR:-$here}"
mkdir -p "$root"
root="$(cd "$root" && pwd)"
if ! make -s -C "$here" -j2 BUILD="$root/$build_sub" ASAN="$root/build-asan" TSAN="$root/build-tsan" \
     "$root/$target"; then
  echo "C++ core tests: build of $target failed"
  [ -n "$out" ] && echo "0 1" > "$out"
  exit 1
fi
log="$root/$(dirname "$target")/last_run.txt"
# A sanitizer report fails the run; a test of allocation failure asks for
# more memory than exists, which ASan must answer with a null pointer.
ASAN_OPTIONS="${ASAN_OPTIONS:-allocator_may_return_null=1:detect_leaks=1}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1}" \
  "$root/$target" "${@:2}" | tee "$log"
rc=${PIPESTATUS[0]}
# Catch's summary: "All tests passed (A assertions in N test cases)" or
# "test cases: N | P passed | F failed".
passed=0; failed=0
if line=$(grep -E '^All tests passed' "$log"); then
  passed=$(sed -E 's/.* in ([0-9]+) test case.*/\1/' <<<"$line")
elif line=$(grep -E '^test cases:' "$log"); then
  passed=$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
  failed=$(grep -oE '[0-9]+ failed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
fi
[ "$rc" -ne 0 ] && [ "$failed" -eq 0 ] && failed=1
[ -n "$out" ] && echo "$passed $failed" > "$out"
exit "$rc"
