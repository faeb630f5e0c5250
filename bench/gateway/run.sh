#!/usr/bin/env bash
# Idle-connection memory and upgrade rate of the gateway against the Beast peer, in one run on the same
# load. Build first (Release):
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF
#   cmake --build build-rel --target gateway-server gateway-load gateway-micro beast-echo
# then: bench/gateway/run.sh build-rel [threads=2] [rounds=3]
set -euo pipefail
build=${1:?build directory}
threads=${2:-2}
rounds=${3:-3}
port=18100
ulimit -n "$(ulimit -Hn)"

run() {  # name, binary, conns
  local name=$1 bin=$2 conns=$3
  "$bin" "$port" "$threads" >/dev/null 2>&1 &
  local pid=$!
  sleep 1
  "$build/bench/gateway/gateway-load" --port "$port" --conns "$conns" --server-pid "$pid" --procs 2 \
    --settle-ms 2000 --label "$name" || true
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  port=$((port + 1))
  sleep 2
}

for conns in 5000 19000; do
  for ((r = 1; r <= rounds; r++)); do
    run gateway "$build/bench/gateway/gateway-server" "$conns"
    run beast-echo "$build/bench/peers/beast_echo/beast-echo" "$conns"
  done
done
"$build/bench/gateway/gateway-micro" --benchmark_min_time=0.2
