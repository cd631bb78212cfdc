#!/usr/bin/env bash
# Two figures of the service process:
#  1. start-up: time from starting the process to its READY line (target: under
#     100 ms), over BENCH_STARTS starts (default 20), with how long each start-up
#     step took (the service names them when QUILTARIUM_STARTUP_TIMES is set) and
#     what lies outside them (process start, loading the libraries);
#  2. GET /health latency while another request holds the bridge lock waiting on a
#     slow hosted answer from the account-service stand-in (target: p99 under 5 ms),
#     beside the same figure with the lock free, over BENCH_REQUESTS requests each
#     (default 1000).
# The stand-in listens on the build's configured address (47443 in test builds);
# when that port is taken the second figure is skipped.
# Each figure with a target is also a row of the table of scripts/bench
# (QUILTARIUM_BENCH_TABLE). The start-up with a large collection plan is measured
# by bench/collection.sh.
#
# Usage: bench/startup.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QUILTARIUM_BUILD_DIR:-$root/build/test}}
source "$root/bench/common.bash"
starts=${BENCH_STARTS:-20}
requests=${BENCH_REQUESTS:-1000}

for exe in quiltarium-service quiltarium-standin; do
  [ -x "$build/$exe" ] || { echo "startup.sh: $build/$exe is not built" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "startup.sh: python3 is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/quiltarium-startup.XXXXXX)
trap 'rm -rf "$work"' EXIT

supabase_url=$(cache_value QUILTARIUM_SUPABASE_URL)

# An installation root for this build; the publishable key is the stand-in's
# default one.
make_install_root "$work/install" standin

PYTHONPATH="$root/bench" exec python3 - "$work" "$build" "$supabase_url" "$starts" "$requests" <<'PY'
import json, os, re, socket, ssl, subprocess, sys, threading, time
from bench_common import bench_row, free_port, steps_of

work, build, supabase_url, starts, requests = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
service = os.path.join(work, "install", "bin", "x", "quiltarium-service")

def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]

def http(port, method, path, body=None, origin=True, timeout=60):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    data = b""
    if body is not None:
        data = json.dumps(body).encode()
        head += f"Origin: http://127.0.0.1:{port}\r\nContent-Type: application/json\r\nContent-Length: {len(data)}\r\n"
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(head.encode() + b"\r\n" + data)
    chunks = []
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        chunks.append(chunk)
    s.close()
    raw = b"".join(chunks)
    status = int(raw[9:12]) if len(raw) >= 12 else 0
    return status, raw.split(b"\r\n\r\n", 1)[-1]

def start_service(port):
    data = os.path.join(work, "data")
    began = time.perf_counter()
    env = dict(os.environ, QUILTARIUM_STARTUP_TIMES="1")
    proc = subprocess.Popen([service, data, str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    line = proc.stdout.readline()
    elapsed = time.perf_counter() - began
    if line.strip() != b"READY":
        proc.kill()
        raise SystemExit("startup.sh: no READY: " + proc.stderr.read().decode(errors="replace"))
    return proc, elapsed

def stop_service(proc):
    proc.stdin.close()
    proc.wait(timeout=30)
    return steps_of(proc.stderr.read())

# ---- 1. Time to READY
times, steps = [], []
for _ in range(starts):
    proc, elapsed = start_service(free_port())
    times.append(elapsed * 1000)
    steps.append(stop_service(proc))
print(f"Start-up to READY over {starts} starts: median {percentile(times, 50):.1f} ms, "
      f"p90 {percentile(times, 90):.1f} ms, max {max(times):.1f} ms (target: under 100 ms)")
if all(steps):
    names = [name for name in steps[0] if name != "total"]
    parts = [f"{name} {percentile([s[name] for s in steps if name in s], 50):.1f}" for name in names]
    parts.append(f"in main in all {percentile([s['total'] for s in steps], 50):.1f}")
    parts.append("outside main (process start, loading the libraries) "
                 f"{percentile([t - s['total'] for t, s in zip(times, steps)], 50):.1f}")
    print("  steps (median ms): " + "; ".join(parts))
bench_row("start-up to READY, no collection plan", percentile(times, 50), 100, "ms")

# ---- 2. /health while the bridge lock waits on a slow hosted answer
standin_port = int(re.search(r":(\d+)$", supabase_url).group(1))
probe = socket.socket()
probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # connections in TIME_WAIT are no obstacle
try:
    probe.bind(("127.0.0.1", standin_port))
except OSError:
    print(f"/health under a held bridge lock: skipped, port {standin_port} of the stand-in is in use")
    sys.exit(0)
finally:
    probe.close()

control_port = free_port()
standin = subprocess.Popen([os.path.join(build, "quiltarium-standin"), "--port", str(standin_port),
                            "--control-port", str(control_port)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
try:
    if not standin.stdout.readline().startswith(b"READY"):
        raise SystemExit("startup.sh: the stand-in did not start")

    def control(method, path, body=None):
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{control_port}\r\nConnection: close\r\n"
        data = json.dumps(body).encode() if body is not None else b""
        if body is not None:
            head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
        s = socket.create_connection(("127.0.0.1", control_port), timeout=30)
        s.sendall(head.encode() + b"\r\n" + data)
        raw = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            raw += chunk
        s.close()
        return json.loads(raw.split(b"\r\n\r\n", 1)[1] or b"null")

    control("POST", "/control/accounts", {"email": "bench@example.com", "password": "bench", "state": "confirmed"})
    port = free_port()
    proc, _ = start_service(port)
    try:
        status, body = http(port, "POST", "/auth/signin", {"email": "bench@example.com", "password": "bench"})
        if status != 200:
            raise SystemExit(f"startup.sh: sign-in failed: {status} {body!r}")

        def latencies():
            values = []
            for _ in range(requests):
                began = time.perf_counter()
                status, _ = http(port, "GET", "/health")
                values.append((time.perf_counter() - began) * 1000)
                if status != 200:
                    raise SystemExit(f"startup.sh: /health answered {status}")
            return values

        free = latencies()
        path = "/functions/v1/quiltarium/free/reserve"
        control("POST", "/control/requests/clear", {})
        control("POST", "/control/script", {"path": path, "delay_ms": 60000})
        slow = threading.Thread(target=lambda: http(port, "POST", "/free/reserve", {}, timeout=120), daemon=True)
        slow.start()
        deadline = time.time() + 30
        while not any(r["path"] == path for r in control("GET", "/control/requests")["requests"]):
            if time.time() > deadline:
                raise SystemExit("startup.sh: the slow request never reached the stand-in")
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
        proc.kill()
        proc.wait()
finally:
    standin.terminate()
    standin.wait()
PY
