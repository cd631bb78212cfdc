#!/usr/bin/env bash
# scripts/run with an input that is not a terminal: it stays up (it keeps the
# desktop host's input open itself) until SIGTERM, which stops the host, the
# service and the stand-in. Builds the test preset as scripts/run does.
#
#   bash tests/host/run_script_test.sh   (inside a private network namespace:
#                                         the demo's stand-in has fixed ports)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
data="$work/data folder"

fail() { echo "FAIL: $*" >&2; cat "$work/err" >&2 || true; exit 1; }

XDG_DATA_HOME="$work/share" bash "$root/scripts/run" --no-browser "$data" "$port" </dev/null >"$work/out" 2>"$work/err" &
run=$!
for _ in $(seq 1 600); do
  grep -q "^http://127.0.0.1:$port/" "$work/out" && break
  kill -0 "$run" 2>/dev/null || fail "scripts/run ended before the address"
  sleep 0.5
done
grep -q "^http://127.0.0.1:$port/" "$work/out" || fail "no address"
# Its input ended at once; the service keeps answering.
for _ in $(seq 1 6); do
  curl -fsS "http://127.0.0.1:$port/health" >/dev/null || fail "the service stopped while scripts/run runs"
  kill -0 "$run" 2>/dev/null || fail "scripts/run ended"
  sleep 0.5
done
kill -TERM "$run"
status=0
wait "$run" || status=$?
[ "$status" = 143 ] || fail "exit status $status after SIGTERM"
if curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1; then fail "the service still answers"; fi
if pgrep -f "quiltarium-service $data" >/dev/null; then fail "a service process is left"; fi
if pgrep -f "quiltarium-standin.*$work" >/dev/null; then fail "the stand-in is left"; fi
echo "ok: scripts/run stayed up with its input at its end and stopped on SIGTERM"
