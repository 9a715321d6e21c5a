#!/usr/bin/env bash
# Builds and runs the C++ core tests; writes "passed failed" test-case counts
# to the file named by $1 (when given).
set -u
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-}"
if ! make -s -C "$here" -j2 build/core_tests; then
  echo "C++ core tests: build failed"
  [ -n "$out" ] && echo "0 1" > "$out"
  exit 1
fi
log="$here/build/last_run.txt"
"$here/build/core_tests" "${@:2}" | tee "$log"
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
