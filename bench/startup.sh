#!/usr/bin/env bash
# The service process's start-up and /health under a held bridge lock: see
# bench/startup.py, which drives the service and the stand-in.
#
# Usage: bench/startup.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QUILTARIUM_BUILD_DIR:-$root/build/test}}
PYTHONPATH="$root/bench" exec python3 "$root/bench/startup.py" "$build"
