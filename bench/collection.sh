#!/usr/bin/env bash
# Collection plan figures:
#  1. in process (collection_bench): create + save of 100,000 fingerprints in
#     1,000 families, fsync included (target: under 25 ms), the load of that plan
#     file, one chunk opened and closed on it;
#  2. end to end on loopback, with the account-service stand-in: POST
#     /collection/start with those 100,000 fingerprints (about 7 MB of JSON;
#     target: under 150 ms), POST /collection/next on that plan (it prepares a
#     chunk of 150 families at the stand-in), and start-up to READY with that
#     plan file in the account folder (target: under 50 ms), with how long each
#     start-up step took (the service names them when QUILTARIUM_STARTUP_TIMES is
#     set) and what lies outside them (process start, loading the libraries); the
#     plan file is read when the store is first used, so the first GET
#     /collection/state after READY is timed beside the next one.
# The stand-in listens on the build's configured address (47443 in test builds);
# when that port is taken the end-to-end figures are skipped.
# Each figure with a target is also a row of the table of scripts/bench
# (bench_row, QUILTARIUM_BENCH_TABLE).
#
# Usage: bench/collection.sh [BUILD_DIR]
# Settings (environment): BENCH_REPETITIONS (default 3), BENCH_ROUNDS (default 10).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QUILTARIUM_BUILD_DIR:-$root/build/test}}
source "$root/bench/common.bash"
repetitions=${BENCH_REPETITIONS:-3}
rounds=${BENCH_ROUNDS:-10}

for exe in collection_bench quiltarium-service quiltarium-standin; do
  [ -x "$build/$exe" ] || { echo "collection.sh: $build/$exe is not built" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "collection.sh: python3 is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/quiltarium-collection-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

"$build/collection_bench" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/in-process.json" --benchmark_out_format=json \
  2>&1 | grep -E '^(Benchmark|-+$|.*_median)'
create_ms=$(python3 - "$work/in-process.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
# The median aggregate, or the one run when there is no aggregate.
times = [r["real_time"] for r in runs if r["run_name"] == "create_and_save" and r.get("aggregate_name", "median") == "median"]
print(f"{times[0]:.2f}" if times else "")
PY
)
[ -n "$create_ms" ] && bench_row "collection create + save of 100,000 fingerprints" "$create_ms" 25 ms
supabase_url=$(cache_value QUILTARIUM_SUPABASE_URL)
key_suffix=collection-bench
make_install_root "$work/install" "$key_suffix"
key="$(cache_value QUILTARIUM_PUBLISHABLE_KEY_PREFIX)$key_suffix"

PYTHONPATH="$root/bench" exec python3 - "$work" "$build" "$supabase_url" "$key" "$rounds" "$root" <<'PY'
import hashlib, json, os, re, socket, subprocess, sys, time
from bench_common import bench_row, free_port, steps_of

work, build, supabase_url, key, rounds, root = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6]
service = os.path.join(work, "install", "bin", "x", "quiltarium-service")

def median(values):
    ordered = sorted(values); return ordered[len(ordered) // 2]

def http(port, method, path, data=None, timeout=120):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    if data is not None:
        head += f"Origin: http://127.0.0.1:{port}\r\nContent-Type: application/json\r\nContent-Length: {len(data)}\r\n"
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(head.encode() + b"\r\n" + (data or b""))
    chunks = []
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
    s.close()
    raw = b"".join(chunks)
    return int(raw[9:12]) if len(raw) >= 12 else 0, raw.split(b"\r\n\r\n", 1)[-1]

def steps_summary(runs, readies):
    names = [name for name in runs[0] if name != "total"]
    parts = [f"{name} {median([r[name] for r in runs if name in r]):.1f}" for name in names]
    parts.append(f"in main in all {median([r['total'] for r in runs]):.1f}")
    parts.append(f"outside main (process start, loading the libraries) "
                 f"{median([ready - r['total'] for ready, r in zip(readies, runs)]):.1f}")
    return "; ".join(parts)

def start_service(data, port):
    began = time.perf_counter()
    env = dict(os.environ, QUILTARIUM_STARTUP_TIMES="1")
    proc = subprocess.Popen([service, data, str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    line = proc.stdout.readline()
    elapsed = (time.perf_counter() - began) * 1000
    if line.strip() != b"READY":
        proc.kill()
        raise SystemExit("collection.sh: no READY: " + proc.stderr.read().decode(errors="replace"))
    return proc, elapsed

def stop_service(proc):
    proc.stdin.close(); proc.wait(timeout=30)
    return steps_of(proc.stderr.read())

standin_port = int(re.search(r":(\d+)$", supabase_url).group(1))
probe = socket.socket()
probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    probe.bind(("127.0.0.1", standin_port))
except OSError:
    print(f"end-to-end figures: skipped, port {standin_port} of the stand-in is in use")
    sys.exit(0)
finally:
    probe.close()

control_port = free_port()
standin = subprocess.Popen([os.path.join(build, "quiltarium-standin"), "--port", str(standin_port),
                            "--control-port", str(control_port), "--publishable-key", key,
                            "--cert", os.path.join(root, "build", "certs", "standin.crt"),
                            "--key", os.path.join(root, "build", "certs", "standin.key")],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

def control(path, body):
    data = json.dumps(body).encode()
    s = socket.create_connection(("127.0.0.1", control_port), timeout=30)
    s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n".encode() + data)
    while s.recv(65536):
        pass
    s.close()

try:
    if not standin.stdout.readline().startswith(b"READY"):
        raise SystemExit("collection.sh: the stand-in did not start")
    control("/control/accounts", {"email": "bench@example.com", "password": "bench", "credits": 10**9})
    groups = [[hashlib.sha256(f"{f}-{i}".encode()).hexdigest() for i in range(100)] for f in range(1000)]
    body = json.dumps({"groups": groups}, separators=(",", ":")).encode()
    data = os.path.join(work, "data")
    port = free_port()
    proc, _ = start_service(data, port)
    try:
        status, answer = http(port, "POST", "/auth/signin", json.dumps({"email": "bench@example.com", "password": "bench"}).encode())
        if status != 200:
            raise SystemExit(f"collection.sh: sign-in failed: {status} {answer!r}")
        starts, nexts = [], []
        for _ in range(rounds):
            http(port, "POST", "/collection/stop", b"{}")
            began = time.perf_counter()
            status, answer = http(port, "POST", "/collection/start", body)
            starts.append((time.perf_counter() - began) * 1000)
            if status != 200:
                raise SystemExit(f"collection.sh: start failed: {status} {answer[:200]!r}")
            began = time.perf_counter()
            status, answer = http(port, "POST", "/collection/next", b"{}")
            nexts.append((time.perf_counter() - began) * 1000)
            if status != 200 or b'"job"' not in answer:
                raise SystemExit(f"collection.sh: next failed: {status} {answer[:200]!r}")
            # The job stays open at the stand-in; cancel it so that the next start is allowed.
            job = json.loads(answer)["job"]
            http(port, "POST", "/batch/cancel", json.dumps({"job": job}).encode())
        print(f"POST /collection/start, 100,000 fingerprints ({len(body) / 1e6:.1f} MB), {rounds} rounds: "
              f"median {median(starts):.1f} ms, max {max(starts):.1f} ms (target: under 150 ms)")
        bench_row("POST /collection/start, 100,000 fingerprints", median(starts), 150, "ms")
        print(f"POST /collection/next on that plan (prepares 150 families at the stand-in), {rounds} rounds: "
              f"median {median(nexts):.1f} ms, max {max(nexts):.1f} ms")
        http(port, "POST", "/collection/stop", b"{}")
        http(port, "POST", "/collection/start", body)
    finally:
        stop_service(proc)
    size = os.path.getsize(os.path.join(data, "account", "collection-plans.json"))
    # Starts with and without the plan file, in turn, so that both see the same
    # load of the machine.
    empty = os.path.join(work, "empty")
    times, baseline, steps, baseline_steps, first_states, next_states = [], [], [], [], [], []
    for _ in range(rounds * 2):
        port = free_port()
        proc, elapsed = start_service(data, port)
        times.append(elapsed)
        # The plan file is read when the store is first used: here, by the first
        # GET /collection/state (which also asks the stand-in for the account state).
        for into in (first_states, next_states):
            began = time.perf_counter()
            status, answer = http(port, "GET", "/collection/state")
            into.append((time.perf_counter() - began) * 1000 if status == 200 else None)
        steps.append(stop_service(proc))
        proc, elapsed = start_service(empty, free_port())
        baseline.append(elapsed)
        baseline_steps.append(stop_service(proc))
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
finally:
    standin.terminate()
    standin.wait()
PY
