#!/usr/bin/env bash
# The organizer page's library in headless Chromium against the real service:
# the time from choosing 400 sample design files to a usable library (every file
# read, drawn, stored and listed), and the time from opening the page to a usable
# library of 2,000 designs with their pictures. Target: under 2 s each.
#
# Usage: bench/page_library.sh [BUILD_DIR]
# Settings (environment): BENCH_RUNS (timed runs per figure, default 3; the median counts).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QUILTARIUM_BUILD_DIR:-$root/build/test}}
build=$(cd "$build" && pwd)
[ -x "$build/quiltarium-service" ] || { echo "page_library: $build/quiltarium-service is not built" >&2; exit 1; }
[ -d "$root/tests/browser/node_modules/playwright-core" ] || { echo "page_library: run scripts/setup first" >&2; exit 1; }
cd "$root/tests/browser"
exec node "$root/bench/page_library.mjs" "$build"
