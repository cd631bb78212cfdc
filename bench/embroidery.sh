#!/usr/bin/env bash
# Reads, writes and reads back a 250,000-stitch design in each embroidery format
# and prints the times and the memory used. Builds nothing: it runs the benchmark
# built by the test preset (cmake --build --preset test --target embroidery_bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/test/embroidery_bench"
if [[ ! -x "$bin" ]]; then
  echo "embroidery.sh: $bin is missing; build it with: cmake --build --preset test --target embroidery_bench" >&2
  exit 1
fi
echo "Embroidery: read + write + read-back of a 250,000-stitch design, median of 15 runs (target: under 20 ms)"
for format in dst exp jef pec pes; do
  "$bin" "$format" 15
done
