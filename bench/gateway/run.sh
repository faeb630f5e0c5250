#!/usr/bin/env bash
# Idle-connection memory and upgrade rate of the gateway against the Beast peer, in one run on the same
# load, then the micro benchmarks. Build first (Release):
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF
#   cmake --build build-rel --target gateway-server gateway-load gateway-micro beast-echo
# then: bench/gateway/run.sh build-rel ["1 2" server threads] [rounds=3]
# Each line is one run; the summary gives the median of the rounds.
set -euo pipefail
build=${1:?build directory}
thread_counts=${2:-"1 2"}
rounds=${3:-3}
port=18100
ulimit -n "$(ulimit -Hn)"
out=$(mktemp)

run() {  # name, binary, threads, conns
  local name=$1 bin=$2 threads=$3 conns=$4
  "$bin" "$port" "$threads" >/dev/null 2>&1 &
  local pid=$!
  sleep 1
  "$build/bench/gateway/gateway-load" --port "$port" --conns "$conns" --server-pid "$pid" --procs 2 \
    --settle-ms 2000 --label "$name/t$threads" | tee -a "$out" || true
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  port=$((port + 1))
  sleep 2
}

for conns in 5000 19000; do
  for threads in $thread_counts; do
    for ((r = 1; r <= rounds; r++)); do
      run gateway "$build/bench/gateway/gateway-server" "$threads" "$conns"
      run beast-echo "$build/bench/peers/beast_echo/beast-echo" "$threads" "$conns"
    done
  done
done

echo
echo "median of $rounds rounds:"
printf '%-18s %7s %12s %14s %18s\n' server conns upgrades/s rss/conn "server cpu/upgrade"
awk '{
  key = $1 " " substr($2, 7)
  for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
  n = ++count[key]
  ups[key, n] = v["upgrades_per_s"] + 0; rss[key, n] = v["rss_per_conn"] + 0; cpu[key, n] = v["server_cpu_per_upgrade"] + 0
} END {
  for (k in count) {
    n = count[k]; split(k, parts, " ")
    printf "%-18s %7s %12.0f %13.0fB %16.1fus\n", parts[1], parts[2], med(ups, k, n), med(rss, k, n), med(cpu, k, n)
  }
}
function med(a, k, n,   i, j, t, s) {
  for (i = 1; i <= n; i++) s[i] = a[k, i]
  for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (s[j] < s[i]) { t = s[i]; s[i] = s[j]; s[j] = t }
  return s[int((n + 1) / 2)]
}' "$out" | sort -k2,2n -k1,1
rm -f "$out"
echo
"$build/bench/gateway/gateway-micro" --benchmark_min_time=0.2
