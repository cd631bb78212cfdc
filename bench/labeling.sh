#!/usr/bin/env bash
# Paid labeling timings: an estimate of 100,000 files against the stand-in over
# HTTPS on loopback (50 restore calls; target under 1 s) and with instant hosted
# answers (the service's own work, the answer's text included; target under
# 50 ms); one step with 0, 1,000 and 10,000 jobs in the store, against the
# stand-in and with instant answers (targets for the step's own work: under 10 ms
# at 1,000 jobs, under 60 ms at 10,000); one write of a 10,000-job store (14.7 MB,
# fsync included; target under 25 ms) beside Python's json module writing the
# same store with fsync; a step and a begin with 50,000 jobs in the store (about
# 30 MB; target under 300 ms each).
#
# Usage: bench/labeling.sh [BUILD_DIR]
# Settings (environment): BENCH_REPETITIONS (default 3; the median is printed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QUILTARIUM_BUILD_DIR:-$root/build/test}}
repetitions=${BENCH_REPETITIONS:-3}
source "$root/bench/common.bash"

exe="$build/labeling_bench"
[ -x "$exe" ] || { echo "labeling: $exe is not built" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

QUILTARIUM_BENCH_STORE_COPY="$work/store.json" \
  "$exe" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.5 --benchmark_out="$work/results.json" --benchmark_out_format=json 2>&1 |
  grep -E '^(Benchmark|-+$|.*_median)'

# The anchor: the same store file written by Python's json module, flushed and
# synced to disk, median of the same number of writes.
python3 - "$work/store.json" "$work/python.json" "$repetitions" > "$work/anchor" <<'PY'
import json, os, statistics, sys, time
source, target, repetitions = sys.argv[1], sys.argv[2], max(3, int(sys.argv[3]))
with open(source, "rb") as f:
    original = f.read()
store = json.loads(original)
times = []
for _ in range(repetitions):
    start = time.perf_counter()
    with open(target, "w", encoding="ascii") as f:
        json.dump(store, f)
        f.flush()
        os.fsync(f.fileno())
    times.append((time.perf_counter() - start) * 1000)
with open(target, "rb") as f:
    if f.read() != original:
        print("labeling: Python's json module wrote other bytes than the service", file=sys.stderr)
print(f"{statistics.median(times):.2f}")
PY
python_ms=$(cat "$work/anchor")
echo "store of 10,000 jobs written by Python's json module with fsync: $python_ms ms (median)"

# The medians in milliseconds, by benchmark name.
median() {
  python3 - "$work/results.json" "$1" <<'PY'
import json, sys
results, name = sys.argv[1], sys.argv[2]
for b in json.load(open(results))["benchmarks"]:
    if b.get("run_name") == name and b.get("aggregate_name") == "median":
        factor = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        print(f"{b['real_time'] * factor:.2f}")
        break
PY
}

bench_row "estimate of 100,000 items, instant hosted answers (own work)" \
  "$(median assess_100k_instant/1/real_time)" 50 ms
bench_row "/step own work, 1,000 stored jobs" "$(median step_instant/1000/real_time)" 10 ms
bench_row "/step own work, 10,000 stored jobs" "$(median step_instant/10000/real_time)" 60 ms
bench_row "writing a store of 10,000 jobs (14.7 MB), fsync included" \
  "$(median persist_store/10000/real_time)" 25 ms "$python_ms" "Python json.dump + fsync, same store"
bench_row "/step own work, 50,000 stored jobs (30 MB)" \
  "$(median step_instant_one_group_runs/50000/real_time)" 300 ms
bench_row "/begin own work, 50,000 stored jobs (30 MB)" \
  "$(median begin_instant_one_group_runs/50000/real_time)" 300 ms
