#!/usr/bin/env bash
# Paid labeling timings: an estimate of 100,000 files against the stand-in over
# HTTPS on loopback (50 restore calls; target under 1 s) and with instant hosted
# answers (the service's own work; target for the grouping under 50 ms); one step
# with 0, 1,000 and 10,000 jobs in the store, against the stand-in and with
# instant answers (target for the step's own work under 20 ms at 1,000 jobs).
#
# Usage: bench/labeling.sh [BUILD_DIR]
# Settings (environment): BENCH_REPETITIONS (default 3; the median is printed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QUILTARIUM_BUILD_DIR:-$root/build/test}}
repetitions=${BENCH_REPETITIONS:-3}

exe="$build/labeling_bench"
[ -x "$exe" ] || { echo "labeling: $exe is not built" >&2; exit 1; }

"$exe" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.5 2>&1 | grep -E '^(Benchmark|-+$|.*_median)'
