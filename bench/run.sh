#!/usr/bin/env bash
# Builds Release, then runs kiv-bench with the same parameters against the election service (Redis mode
# and local mode) and against the comparison peers (Boost.Beast echo, Node.js ws echo), measures the
# Redis ceiling with redis-benchmark, and prints one table of ratios (ours / peer).
#
#   bash bench/run.sh                 # everything, about 5 minutes on 2 cores
#   KIV_BENCH_ONLY="kiv-redis beast" bash bench/run.sh   # a subset of targets
#
# Every parameter below can be set from the environment. Results (one JSON file per run) stay in
# $KIV_BENCH_OUT (default: a new directory under /tmp), the table is printed at the end.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${KIV_BENCH_BUILD:-$ROOT/build-bench}
OUT=${KIV_BENCH_OUT:-$(mktemp -d /tmp/kiv-bench-XXXXXX)}
JOBS=${JOBS:-2}
ONLY=${KIV_BENCH_ONLY:-"kiv-redis kiv-local beast node"}

QUOTA=${QUOTA:-30}
IDLE_CONNS=${IDLE_CONNS:-10000}
BASE_CONNS=${BASE_CONNS:-2000}            # held before the idle measurement starts (see run_target)
UPGRADE_CONNS=${UPGRADE_CONNS:-64}        # connections being opened at any moment
UPGRADE_SECS=${UPGRADE_SECS:-8}
SAT_CONNS=${SAT_CONNS:-500}               # closed loop: each node reports again once answered
SAT_GROUPS=${SAT_GROUPS:-50}              # 10 nodes per Gid, under the quota: every report is answered
SAT_SECS=${SAT_SECS:-10}
RATE_CONNS=${RATE_CONNS:-1000}            # fixed rate: RATE_CONNS / RATE_PERIOD reports per second, below every target's saturation
RATE_GROUPS=${RATE_GROUPS:-50}
RATE_PERIOD=${RATE_PERIOD:-1}
RATE_SECS=${RATE_SECS:-15}
PROCS=${PROCS:-1}
SEED=${SEED:-1}
PORT=8000

mkdir -p "$OUT"
echo "results in $OUT" >&2

# --- build ------------------------------------------------------------------------------------------
# An existing build tree is used as it is configured; a new one is Release without tests. Warnings that
# only the optimiser raises do not stop a measurement (the test builds keep -Werror).
if [[ ! -f "$BUILD/CMakeCache.txt" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF -DKIV_WERROR=OFF >"$OUT/cmake.log"
fi
cmake --build "$BUILD" -j"$JOBS" --target kiv-master kiv-bench beast-echo >"$OUT/build.log"
BENCH=$BUILD/tools/kiv-bench/kiv-bench
if [[ " $ONLY " == *" node "* && ! -d "$ROOT/bench/peers/node_ws/node_modules/ws" ]]; then
  (cd "$ROOT/bench/peers/node_ws" && npm ci --no-audit --no-fund >"$OUT/npm.log" 2>&1)
fi

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
require_free_port
start_private_redis "$OUT/redis"
rcli() { redis-cli -p "$RPORT" "$@" >/dev/null; }

wait_port() {
  for _ in $(seq 200); do port_busy $PORT && return 0; sleep 0.05; done
  echo "nothing listens on $PORT" >&2
  return 1
}
stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for _ in $(seq 100); do port_busy $PORT || return 0; sleep 0.05; done
}

TARGET_PID=
start_target() {
  local name=$1 dir=$OUT/$1
  mkdir -p "$dir"
  case $name in
    kiv-redis | kiv-local)
      local mode=0
      [[ $name == kiv-local ]] && mode=1
      write_service_config "$dir" "$mode" "$QUOTA"
      (cd "$dir" && MODE=prod exec "$BUILD/src/kiv-master" >/dev/null 2>"$dir/stderr") &
      ;;
    beast) "$BUILD/bench/peers/beast_echo/beast-echo" $PORT "$(nproc)" >/dev/null 2>"$dir/stderr" & ;;
    node) node "$ROOT/bench/peers/node_ws/server.js" $PORT >/dev/null 2>"$dir/stderr" & ;;
  esac
  TARGET_PID=$!
  PIDS+=("$TARGET_PID")
  wait_port
}

# Waits until the process's RSS has not changed for a second (the holder's connections are all up).
wait_rss_steady() {
  local last=-1 now
  for _ in $(seq 60); do
    sleep 1
    now=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status")
    [[ $now == "$last" ]] && return 0
    last=$now
  done
}

# Runs a command and writes the target's CPU seconds over it to $1.
with_cpu() {
  local file=$1 before
  shift
  before=$(cpu_ticks "$TARGET_PID")
  "$@"
  echo "$(($(cpu_ticks "$TARGET_PID") - before)) $(getconf CLK_TCK)" | awk '{print $1 / $2}' >"$file"
}

MODE_OF() { case $1 in kiv-redis) echo redis ;; kiv-local) echo local ;; *) echo echo ;; esac; }

run_target() {
  local name=$1 mode
  mode=$(MODE_OF "$name")
  echo "== $name" >&2
  local common=(--mode "$mode" --quota "$QUOTA" --seed "$SEED" --procs "$PROCS")
  rcli flushall
  start_target "$name"
  # What one more held connection costs: a first client holds BASE_CONNS connections (so what a burst of
  # handshakes and the allocator's first growth need once is in the baseline), then the measured client
  # adds IDLE_CONNS and reads the target's RSS growth.
  "$BENCH" idle "${common[@]}" --conns "$BASE_CONNS" --settle 600 --quiet >/dev/null 2>&1 &
  local holder=$!
  wait_rss_steady "$TARGET_PID"
  "$BENCH" idle "${common[@]}" --conns "$IDLE_CONNS" --pid "$TARGET_PID" --settle 2 --json >"$OUT/$name.idle.json"
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  wait_cpu_quiet "$TARGET_PID"
  with_cpu "$OUT/$name.upgrade.cpu" \
    "$BENCH" upgrade "${common[@]}" --conns "$UPGRADE_CONNS" --duration "$UPGRADE_SECS" --json >"$OUT/$name.upgrade.json"
  rcli flushall
  with_cpu "$OUT/$name.saturation.cpu" \
    "$BENCH" report "${common[@]}" --conns "$SAT_CONNS" --groups "$SAT_GROUPS" --period 0 --duration "$SAT_SECS" \
    --json >"$OUT/$name.saturation.json"
  rcli flushall
  "$BENCH" report "${common[@]}" --conns "$RATE_CONNS" --groups "$RATE_GROUPS" --period "$RATE_PERIOD" \
    --duration "$RATE_SECS" --json >"$OUT/$name.rate.json"
  stop_pid "$TARGET_PID"
}

for t in $ONLY; do run_target "$t"; done

# --- the Redis ceiling: the commands a report costs, one at a time and pipelined by 16 --------------
echo "== redis-benchmark" >&2
rcli flushall
for p in 1 16; do
  redis-benchmark -p "$RPORT" -q -n 200000 -c 50 -P $p -t set,get,zadd >"$OUT/redis-P$p.txt"
  redis-benchmark -p "$RPORT" -q -n 200000 -c 50 -P $p PUBLISH kiv-bench-channel \
    '[{"Fd":"10.1.2.3:57","Level":1}]' >>"$OUT/redis-P$p.txt"
done

# --- the table --------------------------------------------------------------------------------------
python3 - "$OUT" "$ONLY" <<'PY'
import json, os, re, sys
out, only = sys.argv[1], sys.argv[2].split()

def load(name, run):
    p = os.path.join(out, f"{name}.{run}.json")
    if not os.path.exists(p): return None
    r = json.load(open(p))
    c = os.path.join(out, f"{name}.{run}.cpu")
    if os.path.exists(c): r["target_cpu_s"] = float(open(c).read())
    return r

# The target's CPU time per operation: the steadier figure on a box whose cores the load client shares.
def cpu_per(r, key):
    return r["target_cpu_s"] * 1e6 / r[key] if r.get("target_cpu_s") is not None and r[key] else None

rows = [
    ("RSS per idle connection (bytes)", "idle", lambda r: r.get("rss_per_conn_bytes"), False),
    ("upgrades/s", "upgrade", lambda r: r["upgrades_per_s"], True),
    ("target CPU per upgrade (us)", "upgrade", lambda r: cpu_per(r, "upgrades"), False),
    ("answered messages/s, closed loop", "saturation", lambda r: r["answered_per_s"], True),
    ("target CPU per answered message (us)", "saturation", lambda r: cpu_per(r, "answered"), False),
    ("p99 latency at fixed rate (ms)", "rate", lambda r: r["latency"]["p99_us"] / 1000, False),
    ("p50 latency at fixed rate (ms)", "rate", lambda r: r["latency"]["p50_us"] / 1000, False),
]
vals = {}
for t in only:
    for label, run, f, _ in rows:
        r = load(t, run)
        vals[(t, label)] = f(r) if r else None

def fmt(v):
    if v is None: return "-"
    return f"{v:,.0f}" if abs(v) >= 100 else f"{v:.3g}"

ours = [t for t in only if t.startswith("kiv")]
peers = [t for t in only if not t.startswith("kiv")]
head = ["metric"] + only + [f"{o}/{p}" for o in ours for p in peers]
table = []
for label, _, _, _ in rows:
    line = [label] + [fmt(vals[(t, label)]) for t in only]
    for o in ours:
        for p in peers:
            a, b = vals[(o, label)], vals[(p, label)]
            line.append(f"{a / b:.2f}" if a is not None and b else "-")
    table.append(line)

# Correctness beside speed: what was lost and what went wrong, per run.
for run in ("saturation", "rate"):
    line = [f"lost / errors ({run})"]
    for t in only:
        r = load(t, run)
        line.append(f"{r['lost']} / {r['error_total']}" if r else "-")
    line += [""] * (len(head) - len(line))
    table.append(line)

w = [max(len(str(row[i])) for row in [head] + table) for i in range(len(head))]
print()
print("  ".join(h.ljust(w[i]) for i, h in enumerate(head)))
for row in table:
    print("  ".join(str(c).rjust(w[i]) if i else str(c).ljust(w[i]) for i, c in enumerate(row)))

def rps(p):
    d = {}
    for line in open(os.path.join(out, f"redis-P{p}.txt")):
        m = re.match(r"\s*(\S+).*?:\s*([\d.]+) requests per second", line.replace("\r", "\n").split("\n")[-2] if "\r" in line else line)
        if m: d[m.group(1).upper()] = float(m.group(2))
    return d

print()
print("Redis ceiling (redis-benchmark, 50 clients): requests/s")
per_report = ["SET", "ZADD", "GET", "PUBLISH"]  # what one answered report of a listed master costs
for p in (1, 16):
    d = rps(p)
    parts = "  ".join(f"{k} {d.get(k, 0):,.0f}" for k in per_report)
    ceiling = 1 / sum(1 / d[k] for k in per_report if d.get(k)) if all(d.get(k) for k in per_report) else 0
    line = f"  -P {p:<2}  {parts}  -> one report's commands: {ceiling:,.0f}/s"
    sat = vals.get(("kiv-redis", "answered messages/s, closed loop"))
    if sat and ceiling:
        line += f"  (kiv-redis closed loop = {sat / ceiling:.2f} of it)"
    print(line)
PY
