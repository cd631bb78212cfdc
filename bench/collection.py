"""Collection plan figures:
 1. in process (collection_bench): create + save of 100,000 fingerprints in
    1,000 families, fsync included (target: under 25 ms), the load of that plan
    file, one chunk opened and closed on it;
 2. end to end on loopback, with the account-service stand-in: POST
    /collection/start with those 100,000 fingerprints (about 7 MB of JSON;
    target: under 150 ms), POST /collection/next on that plan (it prepares a
    chunk of 150 families at the stand-in), and start-up to READY with that
    plan file in the account folder (target: under 50 ms), with how long each
    start-up step took (the service names them when QUILTARIUM_STARTUP_TIMES is
    set) and what lies outside them (process start, loading the libraries); the
    plan file is read when the store is first used, so the first GET
    /collection/state after READY is timed beside the next one.
Each figure with a target is also a row of the table of scripts/bench.

Usage: python3 bench/collection.py [BUILD_DIR]
Settings (environment): BENCH_REPETITIONS (default 3), BENCH_ROUNDS (default 10).
"""
import hashlib
import json
import os
import sys
import tempfile
import time

from bench_common import (ROOT, Service, Standin, bench_row, benchmark_median_ms, cache_value, install_root, median,
                          run_google_benchmark, steps_summary)


def in_process(build, work, repetitions):
    results = run_google_benchmark(os.path.join(build, "collection_bench"), os.path.join(work, "in-process.json"),
                                   [f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true"])
    create_ms = benchmark_median_ms(results, "create_and_save")
    if create_ms is not None:
        bench_row("collection create + save of 100,000 fingerprints", create_ms, 25, "ms")


def end_to_end(build, work, rounds):
    key_suffix = "collection-bench"
    root = os.path.join(work, "install")
    key = cache_value(build, "QUILTARIUM_PUBLISHABLE_KEY_PREFIX") + key_suffix
    with Standin(build, key) as standin:
        install_root(root, build, key_suffix, standin.url)
        standin.control("POST", "/control/accounts", {"email": "bench@example.com", "password": "bench", "credits": 10**9})
        groups = [[hashlib.sha256(f"{f}-{i}".encode()).hexdigest() for i in range(100)] for f in range(1000)]
        body = json.dumps({"groups": groups}, separators=(",", ":")).encode()
        data = os.path.join(work, "data")
        service = Service(root, data)
        try:
            status, answer = service.request("POST", "/auth/signin", {"email": "bench@example.com", "password": "bench"})
            if status != 200:
                sys.exit(f"collection: sign-in failed: {status} {answer!r}")
            starts, nexts = [], []
            for _ in range(rounds):
                service.request("POST", "/collection/stop", b"{}")
                began = time.perf_counter()
                status, answer = service.request("POST", "/collection/start", body)
                starts.append((time.perf_counter() - began) * 1000)
                if status != 200:
                    sys.exit(f"collection: start failed: {status} {answer[:200]!r}")
                began = time.perf_counter()
                status, answer = service.request("POST", "/collection/next", b"{}")
                nexts.append((time.perf_counter() - began) * 1000)
                if status != 200 or b'"job"' not in answer:
                    sys.exit(f"collection: next failed: {status} {answer[:200]!r}")
                # The job stays open at the stand-in; cancel it so that the next start is allowed.
                job = json.loads(answer)["job"]
                service.request("POST", "/batch/cancel", {"job": job})
            print(f"POST /collection/start, 100,000 fingerprints ({len(body) / 1e6:.1f} MB), {rounds} rounds: "
                  f"median {median(starts):.1f} ms, max {max(starts):.1f} ms (target: under 150 ms)")
            bench_row("POST /collection/start, 100,000 fingerprints", median(starts), 150, "ms")
            print(f"POST /collection/next on that plan (prepares 150 families at the stand-in), {rounds} rounds: "
                  f"median {median(nexts):.1f} ms, max {max(nexts):.1f} ms")
            service.request("POST", "/collection/stop", b"{}")
            service.request("POST", "/collection/start", body)
        finally:
            service.stop()
        size = os.path.getsize(os.path.join(data, "account", "collection-plans.json"))
        # Starts with and without the plan file, in turn, so that both see the same
        # load of the machine.
        empty = os.path.join(work, "empty")
        times, baseline, steps, baseline_steps, first_states, next_states = [], [], [], [], [], []
        for _ in range(rounds * 2):
            service = Service(root, data)
            times.append(service.ready_ms)
            # The plan file is read when the store is first used: here, by the first
            # GET /collection/state (which also asks the stand-in for the account state).
            for into in (first_states, next_states):
                began = time.perf_counter()
                status, answer = service.request("GET", "/collection/state")
                into.append((time.perf_counter() - began) * 1000 if status == 200 else None)
            steps.append(service.stop())
            service = Service(root, empty)
            baseline.append(service.ready_ms)
            baseline_steps.append(service.stop())
        print(f"Start-up to READY with a {size / 1e6:.1f} MB plan file (100,000 fingerprints), {len(times)} starts: "
              f"median {median(times):.1f} ms, max {max(times):.1f} ms (target: under 50 ms); "
              f"without a plan file: median {median(baseline):.1f} ms")
        if all(steps) and all(baseline_steps):
            print(f"  steps with the plan file (median ms): {steps_summary(steps, times)}")
            print(f"  steps without a plan file (median ms): {steps_summary(baseline_steps, baseline)}")
        if None not in first_states + next_states:
            print(f"  GET /collection/state after READY (median): the first, which reads the plan file, "
                  f"{median(first_states):.1f} ms; the next {median(next_states):.1f} ms")
        bench_row("READY with a 100,000-fingerprint plan on disk", median(times), 50, "ms")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("QUILTARIUM_BUILD_DIR", os.path.join(ROOT, "build", "test"))
    for exe in ("collection_bench", "quiltarium-service", "quiltarium-standin"):
        if not os.access(os.path.join(build, exe), os.X_OK):
            sys.exit(f"collection: {build}/{exe} is not built")
    with tempfile.TemporaryDirectory(prefix="quiltarium-collection-bench.") as work:
        in_process(build, work, int(os.environ.get("BENCH_REPETITIONS", "3")))
        end_to_end(build, work, int(os.environ.get("BENCH_ROUNDS", "10")))


if __name__ == "__main__":
    main()
