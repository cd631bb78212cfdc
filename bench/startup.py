"""Two figures of the service process:
 1. start-up: time from starting the process to its READY line (target: under
    100 ms), over BENCH_STARTS starts (default 20), with how long each start-up
    step took (the service names them when QUILTARIUM_STARTUP_TIMES is set) and
    what lies outside them (process start, loading the libraries);
 2. GET /health latency while another request holds the bridge lock waiting on a
    slow hosted answer from the account-service stand-in (target: p99 under 5 ms),
    beside the same figure with the lock free, over BENCH_REQUESTS requests each
    (default 1000).
Each figure with a target is also a row of the table of scripts/bench. The
start-up with a large collection plan is measured by bench/collection.py.

Usage: python3 bench/startup.py [BUILD_DIR]
"""
import os
import sys
import tempfile
import threading
import time

from bench_common import ROOT, Service, Standin, bench_row, install_root, percentile, steps_summary


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("QUILTARIUM_BUILD_DIR", os.path.join(ROOT, "build", "test"))
    starts = int(os.environ.get("BENCH_STARTS", "20"))
    requests = int(os.environ.get("BENCH_REQUESTS", "1000"))
    for exe in ("quiltarium-service", "quiltarium-standin"):
        if not os.access(os.path.join(build, exe), os.X_OK):
            sys.exit(f"startup: {build}/{exe} is not built")

    with tempfile.TemporaryDirectory(prefix="quiltarium-startup.") as work, Standin(build) as standin:
        # An installation root for this build, speaking to the stand-in with its
        # default publishable key.
        root = os.path.join(work, "install")
        install_root(root, build, "standin", standin.url)
        data = os.path.join(work, "data")

        # ---- 1. Time to READY
        times, steps = [], []
        for _ in range(starts):
            service = Service(root, data)
            times.append(service.ready_ms)
            steps.append(service.stop())
        print(f"Start-up to READY over {starts} starts: median {percentile(times, 50):.1f} ms, "
              f"p90 {percentile(times, 90):.1f} ms, max {max(times):.1f} ms (target: under 100 ms)")
        if all(steps):
            print("  steps (median ms): " + steps_summary(steps, times))
        bench_row("start-up to READY, no collection plan", percentile(times, 50), 100, "ms")

        # ---- 2. /health while the bridge lock waits on a slow hosted answer
        standin.control("POST", "/control/accounts", {"email": "bench@example.com", "password": "bench", "state": "confirmed"})
        service = Service(root, data)
        try:
            status, body = service.request("POST", "/auth/signin", {"email": "bench@example.com", "password": "bench"})
            if status != 200:
                sys.exit(f"startup: sign-in failed: {status} {body!r}")

            def latencies():
                values = []
                for _ in range(requests):
                    began = time.perf_counter()
                    status, _ = service.request("GET", "/health")
                    values.append((time.perf_counter() - began) * 1000)
                    if status != 200:
                        sys.exit(f"startup: /health answered {status}")
                return values

            free = latencies()
            path = "/functions/v1/quiltarium/free/reserve"
            standin.control("POST", "/control/requests/clear", {})
            standin.control("POST", "/control/script", {"path": path, "delay_ms": 60000})
            slow = threading.Thread(target=lambda: service.request("POST", "/free/reserve", {}), daemon=True)
            slow.start()
            deadline = time.time() + 30
            while not any(r["path"] == path for r in standin.control("GET", "/control/requests")["requests"]):
                if time.time() > deadline:
                    sys.exit("startup: the slow request never reached the stand-in")
                time.sleep(0.01)
            held = latencies()
            still_waiting = slow.is_alive()
            for name, values in (("lock free", free), ("lock held", held)):
                print(f"/health latency, {name}, {requests} requests: p50 {percentile(values, 50):.2f} ms, "
                      f"p99 {percentile(values, 99):.2f} ms, max {max(values):.2f} ms")
            print(f"  (target: p99 under 5 ms with the lock held; the slow request was "
                  f"{'still waiting' if still_waiting else 'ALREADY DONE'} at the end)")
            bench_row("GET /health p99 while the bridge lock waits on a hosted answer", percentile(held, 99), 5, "ms")
        finally:
            service.kill()


if __name__ == "__main__":
    main()
