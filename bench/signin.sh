#!/usr/bin/env bash
# Sign-in timings: protecting and unprotecting the session text, loading the
# session file while the Bridge is built (both run at every start), and a whole
# password sign-in against the stand-in over HTTPS on loopback.
#
# Usage: bench/signin.sh [BUILD_DIR]
# Settings (environment): BENCH_REPETITIONS (default 3; the median is printed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QUILTARIUM_BUILD_DIR:-$root/build/test}}
repetitions=${BENCH_REPETITIONS:-3}

exe="$build/signin_bench"
[ -x "$exe" ] || { echo "signin: $exe is not built" >&2; exit 1; }

"$exe" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.5 2>&1 | grep -E '^(Benchmark|-+$|.*_median)'
