#!/usr/bin/env bash
# GET /health throughput of the service process with one request per connection,
# side by side with nginx answering the same small JSON on other loopback ports in
# the same run: once with a Content-Length, and once like-for-like, delimited by
# closing the connection as the service does (the echo module with chunked transfer
# off), so that both ends pay the same protocol cost; and once more close-delimited
# with deferred accept, as the service's listener takes connections (their thread
# is not woken before the request has begun to arrive). Prints the rates and the
# ratios (target: at least 90% of the like-for-like nginx).
#
# Usage: bench/health_throughput.sh [BUILD_DIR]
# Settings (environment): BENCH_SECONDS (default 10), BENCH_CONNECTIONS (default 50),
# BENCH_THREADS (wrk threads, default 2), BENCH_ROUNDS (default 3; the median counts).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QUILTARIUM_BUILD_DIR:-$root/build/test}}
source "$root/bench/common.bash"
seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-50}
threads=${BENCH_THREADS:-2}
rounds=${BENCH_ROUNDS:-3}

for tool in wrk nginx; do
  command -v "$tool" >/dev/null 2>&1 || { echo "health_throughput: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
service_exe="$build/quiltarium-service"
[ -x "$service_exe" ] || { echo "health_throughput: $service_exe is not built" >&2; exit 1; }

work=$(mktemp -d /tmp/quiltarium-bench.XXXXXX)
service_pid=""
core_pid=""
nginx_pid=""
cleanup() {
  for pid in $nginx_pid $core_pid $service_pid; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# An installation root for the service built with this build's settings.
make_install_root "$work/install" bench
mkdir -p "$work/data"

# Starts a program that prints READY and stops when its standard input ends. Its
# standard input is a FIFO that this script holds open on descriptor $2 (7 or 8);
# no child inherits these descriptors, or the program would never see the end.
# Sets $started_pid.
start_ready() {
  local name=$1 fd=$2
  shift 2
  mkfifo "$work/$name.in"
  "$@" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" 7>&- 8>&- &
  started_pid=$!
  eval "exec $fd>\"\$work/\$name.in\""
  for _ in $(seq 200); do
    grep -qx READY "$work/$name.out" && return 0
    kill -0 "$started_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "health_throughput: $name did not print READY:" >&2
  cat "$work/$name.err" >&2
  exit 1
}

service_port=$(free_port)
start_ready service 7 "$work/install/bin/x/quiltarium-service" "$work/data" "$service_port"
service_pid=$started_pid
core_exe="$build/quiltarium-bench-net-health"
if [ -x "$core_exe" ]; then
  core_port=$(free_port)
  start_ready core 8 "$core_exe" "$core_port"
  core_pid=$started_pid
fi

# nginx as our own process with a temporary configuration.
nginx_port=$(free_port)
nginx_close_port=$(free_port)
nginx_deferred_port=$(free_port)
mkdir -p "$work/nginx"
echo_module=/usr/lib/nginx/modules/ngx_http_echo_module.so
[ -f "$echo_module" ] || { echo "health_throughput: the nginx echo module is not installed (scripts/setup)" >&2; exit 1; }
# An nginx server block answering /health close-delimited, like the service; $1 is
# what follows `listen`.
close_delimited_server() {
  cat <<BLOCK
  server {
    listen $1;
    location = /health {
      default_type application/json;
      chunked_transfer_encoding off;
      add_header Cache-Control no-store;
      add_header X-Content-Type-Options nosniff;
      echo -n '{"version": "supabase-073"}';
    }
  }
BLOCK
}
cat > "$work/nginx/nginx.conf" <<EOF
load_module $echo_module;
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log error;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health {
      default_type application/json;
      add_header Cache-Control no-store;
      add_header X-Content-Type-Options nosniff;
      return 200 '{"version": "supabase-073"}';
    }
  }
$(close_delimited_server "127.0.0.1:$nginx_close_port")
$(close_delimited_server "127.0.0.1:$nginx_deferred_port deferred")
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.err" 7>&- 8>&- &
nginx_pid=$!
for _ in $(seq 50); do
  curl -sf "http://127.0.0.1:$nginx_port/health" >/dev/null 2>&1 && break
  sleep 0.1
done

# Every server answers the same body before the run.
targets="service nginx nginx-close nginx-deferred"
[ -n "$core_pid" ] && targets="service core nginx nginx-close nginx-deferred"
port_of() {
  case $1 in
    service) echo "$service_port" ;;
    core) echo "$core_port" ;;
    nginx) echo "$nginx_port" ;;
    nginx-close) echo "$nginx_close_port" ;;
    nginx-deferred) echo "$nginx_deferred_port" ;;
  esac
}
for name in $targets; do
  port=$(port_of "$name")
  answer=$(curl -s -H "Host: 127.0.0.1:$port" "http://127.0.0.1:$port/health")
  if [ "$answer" != '{"version": "supabase-073"}' ]; then
    echo "health_throughput: $name answered: $answer" >&2
    exit 1
  fi
done

# One wrk run with one request per connection; prints its requests per second.
run_wrk() {
  local port=$1 out=$2
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency \
    -H "Host: 127.0.0.1:$port" -H 'Connection: close' "http://127.0.0.1:$port/health" >"$out"
  sed -n 's/^Requests\/sec: *//p' "$out"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# The servers take turns, so that a change in the machine's load touches them alike.
echo "GET /health, Connection: close, wrk -t$threads -c$connections -d${seconds}s, $rounds rounds"
for round in $(seq "$rounds"); do
  for name in $targets; do
    rate=$(run_wrk "$(port_of "$name")" "$work/$name.$round.wrk")
    echo "$rate" >>"$work/$name.rates"
    printf '  round %d  %-8s %10s requests/s\n' "$round" "$name" "$rate"
  done
done
for name in $targets; do
  echo "--- $name (last round)"
  grep -E 'Latency  |99%|requests in|Socket errors|Non-2xx' "$work/$name.$rounds.wrk" | sed 's/^ */  /'
done
echo "(wrk counts a read error for every answer that ends with the connection instead"
echo " of a Content-Length, and opens one extra connection after it; the service's"
echo " HTTP/1.0 answers carry no Content-Length.)"

service_rate=$(median <"$work/service.rates")
nginx_rate=$(median <"$work/nginx.rates")
close_rate=$(median <"$work/nginx-close.rates")
deferred_rate=$(median <"$work/nginx-deferred.rates")
percent() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b > 0 ? 100 * a / b : 0) }'; }
ratio=$(percent "$service_rate" "$nginx_rate")
close_ratio=$(percent "$service_rate" "$close_rate")
echo "=== medians"
printf 'service:     %10.0f requests/s\n' "$service_rate"
if [ -n "$core_pid" ]; then
  core_rate=$(median <"$work/core.rates")
  printf 'server core: %10.0f requests/s (net alone, same answer)\n' "$core_rate"
fi
printf 'nginx:       %10.0f requests/s (Content-Length)\n' "$nginx_rate"
printf 'nginx-close: %10.0f requests/s (close-delimited, like the service)\n' "$close_rate"
printf 'nginx-deferred: %7.0f requests/s (close-delimited, deferred accept like the service)\n' "$deferred_rate"
printf 'ratio:       %10s%% of nginx with Content-Length\n' "$ratio"
printf 'ratio:       %10s%% of the like-for-like nginx (target >= 90%%)\n' "$close_ratio"
printf 'ratio:       %10s%% of nginx close-delimited with deferred accept\n' "$(percent "$service_rate" "$deferred_rate")"
# The row of the table: the service's rate as a share of the like-for-like nginx.
bench_row "GET /health, one request per connection (rate)" "$close_ratio" 90 % \
  "$(printf '%.0f' "$close_rate")" "nginx, close-delimited"
# And beside nginx taking connections the way the service's listener does.
bench_row "GET /health, one request per connection, both with deferred accept (rate)" \
  "$(percent "$service_rate" "$deferred_rate")" 90 % \
  "$(printf '%.0f' "$deferred_rate")" "nginx, close-delimited, deferred accept"

# The programs stop with status 0 when their standard input ends.
exec 7>&-
status=0
wait "$service_pid" || status=$?
service_pid=""
if [ -n "$core_pid" ]; then
  exec 8>&-
  wait "$core_pid" || true
  core_pid=""
fi
[ "$status" -eq 0 ] || { echo "health_throughput: the service exited with status $status" >&2; exit 1; }
