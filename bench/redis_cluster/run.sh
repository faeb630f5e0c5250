#!/usr/bin/env bash
# Builds Release, then runs the same Redis-mode closed-loop load (kiv-bench, as bench/run.sh does for
# kiv-redis) twice in one run: once with the service on one redis-server, once on a cluster of three
# primaries. For each, over a steady phase in the middle of the load, it prints answered reports per
# second, the service's CPU per answered report, and each primary's CPU per answered report.
#
#   bash bench/redis_cluster/run.sh            # about 40 s on 2 cores
#   ROUNDS=3 bash bench/redis_cluster/run.sh   # single, cluster, single, ...: medians and ranges, for a
#                                              # machine whose other work comes and goes
#
# Parameters are environment variables (see below). The service's log, kiv-bench's summaries and the
# samples stay in $KIV_BENCH_OUT (default: a new directory under /tmp).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${KIV_BENCH_BUILD:-$ROOT/build-bench}
OUT=${KIV_BENCH_OUT:-$(mktemp -d /tmp/kiv-bench-cluster-XXXXXX)}
JOBS=${JOBS:-2}

QUOTA=${QUOTA:-30}
SAT_CONNS=${SAT_CONNS:-500}  # closed loop: each node reports again once answered
SAT_GROUPS=${SAT_GROUPS:-50}  # 10 nodes per Gid, under the quota: every report is answered
WARMUP=${WARMUP:-3}      # seconds of load before the steady phase
STEADY=${STEADY:-10}     # seconds of the steady phase
SEED=${SEED:-1}
ROUNDS=${ROUNDS:-1}
PORT=8000

mkdir -p "$OUT"
echo "results in $OUT" >&2

# An existing build tree is used as it is configured; a new one is Release without tests.
if [[ ! -f "$BUILD/CMakeCache.txt" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF -DKIV_WERROR=OFF >"$OUT/cmake.log"
fi
cmake --build "$BUILD" -j"$JOBS" --target kiv-master kiv-bench >"$OUT/build.log"
BENCH=$BUILD/tools/kiv-bench/kiv-bench

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
require_free_port

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# A free port whose cluster bus port (10000 above it, so at most 55535) is free too.
free_node_port() {
  python3 - <<'PY'
import socket
while True:
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]
    if p > 55535: continue
    b = socket.socket()
    try:
        b.bind(("127.0.0.1", p + 10000))
    except OSError:
        continue
    print(p)
    break
PY
}
wait_ping() {
  for _ in $(seq 200); do redis-cli -p "$1" ping >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "redis-server on $1 does not answer" >&2
  return 1
}

# Three primaries on free ports, data and logs in $1, joined by redis-cli; sets NODE_PORTS and NODE_PIDS.
start_private_cluster() {
  NODE_PORTS=()
  NODE_PIDS=()
  local p dir
  for i in 1 2 3; do
    p=$(free_node_port)
    dir=$1/node$i
    mkdir -p "$dir"
    redis-server --port "$p" --bind 127.0.0.1 --save "" --appendonly no --dir "$dir" --maxclients 1000 \
      --cluster-enabled yes --cluster-config-file nodes.conf --cluster-node-timeout 5000 >"$dir/log" 2>&1 &
    PIDS+=($!)
    NODE_PIDS+=($!)
    wait_ping "$p"
    NODE_PORTS+=("$p")
  done
  redis-cli --cluster create "${NODE_PORTS[@]/#/127.0.0.1:}" --cluster-replicas 0 --cluster-yes \
    >"$1/create.log" 2>&1
  for p in "${NODE_PORTS[@]}"; do
    for _ in $(seq 200); do
      redis-cli -p "$p" cluster info | grep -q cluster_state:ok && break
      sleep 0.05
    done
  done
}

# A metric's value on the service's operator endpoint.
metric() { curl -s "http://$ADMIN/metrics" | awk -v m="$1" '$1 == m {print $2}'; }
redis_cpu() { redis-cli -p "$1" info cpu | awk -F: '/^used_cpu_(sys|user):/ {s += $2} END {printf "%.6f", s}'; }

# Runs the load against the service with this redis entry body ($2, lines after "- name: cluster1") and
# writes "<name>.samples": seconds, answered, service CPU seconds, then each primary's CPU seconds.
run_case() {
  local name=$1 entry=$2 dir=$OUT/$1
  shift 2
  local ports=("$@")
  mkdir -p "$dir"
  for f in server-dev.yaml server-prod.yaml; do
    printf 'redis:\n  - name: cluster1\n%s    poolSize: 8\nlocal:\n  mode: 0\n  huiyuanNum: %s\n' \
      "$entry" "$QUOTA" >"$dir/$f"
  done
  ADMIN=127.0.0.1:$(free_port)
  (cd "$dir" && MODE=prod KIV_ADMIN_ADDR=$ADMIN exec "$BUILD/src/kiv-master" >"$dir/service.log" 2>"$dir/stderr") &
  local svc=$!
  PIDS+=("$svc")
  for _ in $(seq 200); do port_busy $PORT && break; sleep 0.05; done
  echo "== $name" >&2
  "$BENCH" report --mode redis --quota "$QUOTA" --seed "$SEED" --conns "$SAT_CONNS" --groups "$SAT_GROUPS" --period 0 \
    --duration "$((WARMUP + STEADY + 2))" --json --quiet >"$OUT/$name.json" &
  local bench=$!
  # The steady phase starts WARMUP seconds after the first answers.
  for _ in $(seq 600); do [[ $(metric 'kiv_announcement_entries_total{result="delivered"}') -gt 0 ]] && break; sleep 0.05; done
  sleep "$WARMUP"
  sample() {
    local line
    line="$(date +%s.%N) $(metric 'kiv_announcement_entries_total{result="delivered"}') $(cpu_ticks "$svc")"
    for p in "${ports[@]}"; do line+=" $(redis_cpu "$p")"; done
    echo "$line"
  }
  { sample; sleep "$STEADY"; sample; } >"$dir/samples"
  wait "$bench"
  kill "$svc"
  wait "$svc" 2>/dev/null || true
  for _ in $(seq 100); do port_busy $PORT || break; sleep 0.05; done
  # seconds answered service_cpu_s primary_cpu_s...
  awk -v tck="$(getconf CLK_TCK)" 'NR == 1 {split($0, a)} NR == 2 {
      printf "%.3f %d %.6f", $1 - a[1], $2 - a[2], ($3 - a[3]) / tck
      for (i = 4; i <= NF; i++) printf " %.6f", $i - a[i]
      printf "\n"
    }' "$dir/samples" >"$OUT/$name.samples"
}

stop() {
  kill "$@" 2>/dev/null || true
  wait "$@" 2>/dev/null || true
}

for round in $(seq "$ROUNDS"); do
  start_private_redis "$OUT/single-redis.$round"
  single_pid=${PIDS[-1]}
  run_case "single.$round" "    host: 127.0.0.1:$RPORT
" "$RPORT"
  stop "$single_pid"

  start_private_cluster "$OUT/cluster-redis.$round"
  seeds=$(printf '"127.0.0.1:%s", ' "${NODE_PORTS[@]}")
  run_case "cluster.$round" "    cluster: true
    addrs: [${seeds%, }]
" "${NODE_PORTS[@]}"
  stop "${NODE_PIDS[@]}"
done

python3 - "$OUT" "$ROUNDS" <<'PY'
import json, os, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
cases = ["single", "cluster"]

def load(case, r):
    f = open(os.path.join(out, f"{case}.{r}.samples")).read().split()
    secs, answered, svc = float(f[0]), int(f[1]), float(f[2])
    nodes = [float(x) for x in f[3:]]
    summary = json.load(open(os.path.join(out, f"{case}.{r}.json")))
    per = lambda cpu: cpu * 1e6 / answered if answered else None
    m = {"answered reports/s (steady phase)": answered / secs, "service CPU per report (us)": per(svc)}
    for i in range(3):
        m[f"Redis CPU per report, primary {i + 1} (us)"] = per(nodes[i]) if i < len(nodes) else None
    m["Redis CPU per report, all primaries (us)"] = per(sum(nodes))
    return m, summary

runs = {c: [load(c, r) for r in range(1, rounds + 1)] for c in cases}

def cell(values):
    values = [v for v in values if v is not None]
    if not values: return "-"
    f = (lambda v: f"{v:,.0f}") if max(values) >= 1000 else (lambda v: f"{v:.1f}")
    if len(values) == 1: return f(values[0])
    return f"{f(statistics.median(values))} ({f(min(values))}-{f(max(values))})"

metrics = list(runs["single"][0][0].keys())
head = ["metric"] + cases
table = [[m] + [cell([r[0][m] for r in runs[c]]) for c in cases] for m in metrics]
table.append(["lost / errors (all rounds)"] +
             [f"{sum(r[1]['lost'] for r in runs[c])} / {sum(r[1]['error_total'] for r in runs[c])}" for c in cases])
w = [max(len(row[i]) for row in [head] + table) for i in range(len(head))]
print()
if rounds > 1: print(f"median (min-max) of {rounds} rounds")
print("| " + " | ".join(h.ljust(w[i]) for i, h in enumerate(head)) + " |")
print("|" + "|".join("-" * (x + 2) for x in w) + "|")
for row in table:
    print("| " + " | ".join(c.ljust(w[i]) if i == 0 else c.rjust(w[i]) for i, c in enumerate(row)) + " |")
PY
