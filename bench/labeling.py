"""Paid labeling timings: an estimate of 100,000 files against the stand-in over
HTTPS on loopback (50 restore calls; target under 1 s) and with instant hosted
answers (the service's own work, the answer's text included; target under
50 ms); one step with 0, 1,000 and 10,000 jobs in the store, against the
stand-in and with instant answers (targets for the step's own work: under 10 ms
at 1,000 jobs, under 60 ms at 10,000); one write of a 10,000-job store (14.7 MB,
fsync included; target under 25 ms) beside Python's json module writing the
same store with fsync; a step and a begin with 50,000 jobs in the store (about
30 MB; target under 300 ms each).

Usage: python3 bench/labeling.py [BUILD_DIR]
Settings (environment): BENCH_REPETITIONS (default 3; the median is printed).
"""
import json
import os
import statistics
import sys
import tempfile
import time

from bench_common import ROOT, bench_row, benchmark_median_ms, run_google_benchmark


def python_anchor(source, target, repetitions):
    """The same store file written by Python's json module, flushed and synced to
    disk: the median of the same number of writes, in ms."""
    with open(source, "rb") as f:
        original = f.read()
    store = json.loads(original)
    times = []
    for _ in range(max(3, repetitions)):
        start = time.perf_counter()
        with open(target, "w", encoding="ascii") as f:
            json.dump(store, f)
            f.flush()
            os.fsync(f.fileno())
        times.append((time.perf_counter() - start) * 1000)
    with open(target, "rb") as f:
        if f.read() != original:
            print("labeling: Python's json module wrote other bytes than the service", file=sys.stderr)
    return statistics.median(times)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("QUILTARIUM_BUILD_DIR", os.path.join(ROOT, "build", "test"))
    repetitions = int(os.environ.get("BENCH_REPETITIONS", "3"))
    exe = os.path.join(build, "labeling_bench")
    if not os.access(exe, os.X_OK):
        sys.exit(f"labeling: {exe} is not built")
    with tempfile.TemporaryDirectory() as work:
        store = os.path.join(work, "store.json")
        results = run_google_benchmark(
            exe, os.path.join(work, "results.json"),
            [f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true",
             "--benchmark_min_time=0.5"],
            env=dict(os.environ, QUILTARIUM_BENCH_STORE_COPY=store))
        python_ms = python_anchor(store, os.path.join(work, "python.json"), repetitions)
    print(f"store of 10,000 jobs written by Python's json module with fsync: {python_ms:.2f} ms (median)")

    def row(figure, name, target, *anchor):
        value = benchmark_median_ms(results, name)
        bench_row(figure, "" if value is None else value, target, "ms", *anchor)

    row("estimate of 100,000 items, instant hosted answers (own work)", "assess_100k_instant/1/real_time", 50)
    row("/step own work, 1,000 stored jobs", "step_instant/1000/real_time", 10)
    row("/step own work, 10,000 stored jobs", "step_instant/10000/real_time", 60)
    row("writing a store of 10,000 jobs (14.7 MB), fsync included", "persist_store/10000/real_time", 25,
        f"{python_ms:.2f}", "Python json.dump + fsync, same store")
    row("/step own work, 50,000 stored jobs (30 MB)", "step_instant_one_group_runs/50000/real_time", 300)
    row("/begin own work, 50,000 stored jobs (30 MB)", "begin_instant_one_group_runs/50000/real_time", 300)


if __name__ == "__main__":
    main()
