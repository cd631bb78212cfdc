#!/usr/bin/env bash
# Rotation: `rotate` in process and POST /rotate through the standalone rotation
# service and through the service process's loopback API (Base64 and JSON
# included), on 250,000-record designs of every format; then the peak memory of
# each service while it rotates the largest accepted input (an 8,388,608-byte PES).
# Targets: under 10 ms in process, under 15 ms through the service process's
# /rotate measured end to end from curl (a separate client process, as the page
# sees it), peak under 40 MB in both services. Each is also reported as a row of
# the table scripts/bench prints (bench_row); the in-process rows are those of the
# run with the services' allocator setting, anchored (DST, EXP, JEF) by the plain
# Python reference rotation (bench/reference_rotation.py) timed on the same design
# files in the same run: decode, rotate and encode in memory, no file I/O.
#
# Usage: bench/rotation.sh [BUILD_DIR]
# Settings (environment): BENCH_RUNS (timed runs per figure, default 20),
# BENCH_PYTHON_RUNS (timed runs of the Python reference per format, default 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QUILTARIUM_BUILD_DIR:-$root/build/test}}
source "$root/bench/common.bash"
runs=${BENCH_RUNS:-20}
python_runs=${BENCH_PYTHON_RUNS:-5}

bench_exe="$build/rotation_bench"
rotation_exe="$build/quiltarium-rotation"
service_exe="$build/quiltarium-service"
for exe in "$bench_exe" "$rotation_exe"; do
  [ -x "$exe" ] || { echo "rotation: $exe is not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/quiltarium-rotation-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "rotation: nothing listens on port $1" >&2
  return 1
}
# Resident memory of a process, in MB: current (VmRSS) or peak (VmHWM).
memory_mb() { awk -v key="$2:" '$1 == key { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
echo "wall times on a busy machine run long; the CPU column shows the work itself"
echo
"$bench_exe" generate "$work/designs"
largest="$work/designs/largest.pes"

# ---- the Python reference rotation: first a check that it rotates real designs
# and reads its own output back with the same commands, then its times on the
# designs the in-process figures use.
echo "Python reference rotation, check on the sample designs"
samples=("$root"/tests/data/samples/dst/*.dst "$root"/tests/data/samples/exp/*.exp
  "$root"/tests/data/samples/jef/*.jef "$work"/designs/design.{dst,exp,jef})
if ! python3 "$root/bench/reference_rotation.py" check "${samples[@]}" >"$work/check.txt"; then
  cat "$work/check.txt" >&2
  exit 1
fi
echo "  ${#samples[@]} designs (the samples and the 250,000-record designs) read back alike"
echo
echo "Python reference rotation in process (decode, rotate, encode; no file I/O)," \
  "250,000-record designs, $python_runs runs after a warm-up"
printf '  %-6s %10s %10s %12s %12s %12s\n' format bytes records "median ms" "slowest ms" "median cpu"
for format in dst exp jef; do
  python3 "$root/bench/reference_rotation.py" time "$work/designs/design.$format" "$python_runs"
done | tee "$work/reference.txt"
declare -A reference_ms=()
while read -r format _ _ median _; do
  reference_ms[$format]=$median
done < "$work/reference.txt"
echo

"$bench_exe" inprocess "$runs" retain | tee "$work/inprocess.txt"
# "  dst  bytes  records  median  slowest  cpu"
while read -r format _ records median _; do
  if [ -n "${reference_ms[$format]:-}" ]; then
    bench_row "rotate in process, ${format^^} 250,000 records" "$median" 10 ms \
      "${reference_ms[$format]}" "Python reference"
  else
    bench_row "rotate in process, ${format^^} 250,000 records" "$median" 10 ms
  fi
done < <(awk '$1 ~ /^(dst|exp|jef|pec|pes)$/' "$work/inprocess.txt")
echo
"$bench_exe" inprocess "$runs"
echo

# Times POST /rotate of every format's design against the server on port $1 (process
# $3), sent from origin $2.
http_table() {
  local port=$1 origin=$2 server=$3
  printf '  %-14s %10s %12s %12s %12s %12s\n' file "file bytes" "body bytes" "median ms" "slowest ms" "server cpu"
  for format in dst exp jef pec pes; do
    "$bench_exe" http "$port" "$origin" "$work/designs/design.$format" "$format" "$runs" "$server"
  done
}

# ---- the standalone rotation service
port=$(free_port)
"$rotation_exe" --port "$port" &
pid=$!
pids+=($pid)
wait_for_port "$port"
echo "POST /rotate, standalone rotation service, $runs runs after a warm-up"
http_table "$port" "http://127.0.0.1:4210" "$pid"
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true

port=$(free_port)
"$rotation_exe" --port "$port" &
pid=$!
pids+=($pid)
wait_for_port "$port"
idle=$(memory_mb "$pid" VmRSS)
"$bench_exe" http "$port" "http://127.0.0.1:4210" "$largest" pes 2 >/dev/null
peak=$(memory_mb "$pid" VmHWM)
echo "standalone service memory: ${idle} MB at start, peak $peak MB" \
  "over four rotations of the largest input ($(stat -c %s "$largest") bytes) (target < 40 MB)"
bench_row "peak memory rotating an 8 MB PES, standalone rotation service" "$peak" 40 MB
echo

# ---- the service process's loopback API
if [ ! -x "$service_exe" ]; then
  echo "rotation: $service_exe is not built; the loopback API is not measured"
  exit 0
fi
make_install_root "$work/install" bench
mkdir -p "$work/data"
start_service() {
  port=$(free_port)
  rm -f "$work/stdin" "$work/stdout"
  mkfifo "$work/stdin" "$work/stdout"
  "$work/install/bin/x/quiltarium-service" "$work/data" "$port" \
    <"$work/stdin" >"$work/stdout" 2>"$work/service.err" &
  pid=$!
  pids+=($pid)
  exec 7>"$work/stdin"
  exec 8<"$work/stdout"
  if ! read -r -t 10 line <&8 || [ "$line" != "READY" ]; then
    echo "rotation: the service did not print READY:" >&2
    cat "$work/service.err" >&2
    exit 1
  fi
}
stop_service() {
  exec 7>&- 8<&-
  wait "$pid" 2>/dev/null || true
}

# POST /rotate as the page sees it, end to end from a separate client process:
# curl sends the request body from a file (with "Expect:" off, so that it does not
# wait for a 100 Continue that an HTTP/1.0 server never sends) and reads the whole
# answer; the time is curl's own, from the start of the connection to the last
# byte of the answer. A new curl process makes each request.
curl_rotate() {
  local port=$1 body=$2
  curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' -H 'Expect:' \
    -H "Origin: http://127.0.0.1:$port" -H 'Content-Type: application/json' \
    --data-binary "@$body" "http://127.0.0.1:$port/rotate"
}
end_to_end_table() {
  local port=$1
  printf '  %-14s %10s %12s %12s %12s\n' file "file bytes" "body bytes" "median ms" "slowest ms"
  for format in dst exp jef pec pes; do
    local design="$work/designs/design.$format" body="$work/body.$format.json"
    printf '{"data": "%s", "format": "%s", "turns": 1}' "$(base64 -w0 "$design")" "$format" >"$body"
    curl_rotate "$port" "$body" >/dev/null  # warm-up
    local times=()
    for _ in $(seq "$runs"); do
      read -r code seconds < <(curl_rotate "$port" "$body")
      [ "$code" = 200 ] || { echo "rotation: POST /rotate of design.$format answered $code" >&2; exit 1; }
      times+=("$seconds")
    done
    printf '%s\n' "${times[@]}" | sort -g | awk -v file="design.$format" -v bytes="$(stat -c %s "$design")" \
      -v body="$(stat -c %s "$body")" '{ t[NR] = $1 * 1000 } END {
        printf "  %-14s %10d %12d %12.2f %12.2f\n", file, bytes, body, t[int((NR + 1) / 2)], t[NR] }'
  done
}

start_service
echo "POST /rotate, service process loopback API, from curl end to end (as the page sees it)," \
  "$runs runs after a warm-up (target < 15 ms)"
end_to_end_table "$port" | tee "$work/service.txt"
# "  design.dst  file-bytes  body-bytes  median  slowest"
while read -r file _ _ median _; do
  format=${file#design.}
  bench_row "POST /rotate from curl end to end, service process, ${format^^} 250,000 records" "$median" 15 ms
done < <(awk '$1 ~ /^design\./' "$work/service.txt")
echo "The same from a client in one process (rotation_bench), with the service's CPU time per request"
http_table "$port" "http://127.0.0.1:$port" "$pid"
stop_service

start_service
idle=$(memory_mb "$pid" VmRSS)
"$bench_exe" http "$port" "http://127.0.0.1:$port" "$largest" pes 2 >/dev/null
peak=$(memory_mb "$pid" VmHWM)
echo "service process memory: ${idle} MB at start, peak $peak MB" \
  "over four rotations of the largest input (target < 40 MB)"
bench_row "peak memory rotating an 8 MB PES, service process" "$peak" 40 MB
stop_service
