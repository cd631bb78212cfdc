#!/usr/bin/env bash
# Collection plan figures, in process and end to end with the stand-in: see
# bench/collection.py, which drives the benchmark, the service and the stand-in.
#
# Usage: bench/collection.sh [BUILD_DIR]
# Settings (environment): BENCH_REPETITIONS (default 3), BENCH_ROUNDS (default 10).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QUILTARIUM_BUILD_DIR:-$root/build/test}}
PYTHONPATH="$root/bench" exec python3 "$root/bench/collection.py" "$build"
