#!/usr/bin/env bash
# Router CPU per proxied request (utime + stime over an 8-s wrk run, GET
# /small, after a 2-s warm-up) for two router binaries, alternated round by
# round against the same upstream nginx, so both see the machine's same
# moods. Uses the upstream configuration and identity scripts/bench-syscalls
# and scripts/bench-prepare leave under /tmp/mtls-bench; take the benchmark
# lock (/tmp/tarnwheel-bench.lock) around it.
#
# Usage: ab-cpu.sh OLD_ROUTER NEW_ROUTER [ROUNDS]
set -euo pipefail
wrapper=$(cd "$(dirname "$0")/../../.." && pwd)/scripts/bench-router-wrapper
old=$1 new=$2 rounds=${3:-3}
C=$(ls -d /tmp/mtls-bench/syscalls/*/conf/upstream-nginx.conf | tail -1); D=$(dirname $(dirname $C)); mkdir -p $D/run/upstream $D/logs
setsid nginx -c $C >/dev/null 2>&1 &
sleep 1
tck=$(getconf CLK_TCK)
run_one() { # bin conns
  local dir=$(mktemp -d)
  setsid "$wrapper" $1 /tmp/mtls-bench/router-data/identity/state.json 127.0.0.1:38420 $dir >/dev/null 2>&1 &
  local w=$!; sleep 1
  local pid=$(pgrep -f "serve --listen 127.0.0.1:38420")
  wrk -t1 -c$2 -d2s http://127.0.0.1:38420/small >/dev/null
  local a=$(awk '{print $14+$15}' /proc/$pid/stat)
  local out=$(wrk -t1 -c$2 -d8s http://127.0.0.1:38420/small)
  local b=$(awk '{print $14+$15}' /proc/$pid/stat)
  local req=$(echo "$out" | awk '/requests in/ {print $1}')
  kill $pid; wait $w 2>/dev/null || true; rm -rf $dir
  echo "$req $(( (b-a) * 1000000 / tck / req ))"
}
printf "%-5s %-5s %10s %10s %10s %10s\n" round conns old_req old_us/r new_req new_us/r
for r in $(seq 1 $rounds); do for c in 1 16; do
  o=$(run_one $old $c); n=$(run_one $new $c)
  printf "%-5s %-5s %10s %10s %10s %10s\n" $r $c $o $n
done; done
nginx -s stop -c $C 2>/dev/null || pkill -f "nginx -c $C"
