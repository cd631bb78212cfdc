#!/usr/bin/env bash
# Paid labeling timings: see bench/labeling.py, which runs labeling_bench and
# the Python anchor.
#
# Usage: bench/labeling.sh [BUILD_DIR]
# Settings (environment): BENCH_REPETITIONS (default 3; the median is printed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QUILTARIUM_BUILD_DIR:-$root/build/test}}
PYTHONPATH="$root/bench" exec python3 "$root/bench/labeling.py" "$build"
