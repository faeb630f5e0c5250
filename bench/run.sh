#!/usr/bin/env bash
# Builds Release, then runs kiv-bench with the same parameters against the election service (Redis mode
# and local mode) and against the comparison peers (Boost.Beast echo, Node.js ws echo), measures the
# Redis ceiling with redis-benchmark, and prints one table of ratios (ours / peer) and each target figure
# beside its goal. The service logs as in production: MODE=prod, standard output to a file on the disk.
#
#   bash bench/run.sh                 # everything, about 8 minutes on 2 cores
#   KIV_BENCH_ONLY="kiv-redis beast" bash bench/run.sh   # a subset of targets
#
# The CPU goals compare closed loops, and on a box whose cores the load client and Redis share one closed
# loop moves by 15-30% from one minute to the next. So besides each target's own runs, PAIR_ROUNDS rounds
# run the closed loop (and, for kiv-redis, the half-rate run) once more on a fresh process of every target,
# one target after the other (the order reversed every other round); each goal's line shows the rounds'
# median and range beside the own runs' figure.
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
HALF_PERIOD=${HALF_PERIOD:-0.5}           # Redis mode at half its closed-loop rate: nodes report this often
HALF_GROUP=${HALF_GROUP:-20}              # nodes per Gid there, under the quota
HALF_WARMUP=${HALF_WARMUP:-3}             # seconds whose reports stay out of the latency figures
PROCS=${PROCS:-1}
PAIR_ROUNDS=${PAIR_ROUNDS:-3}             # closed-loop rounds on fresh processes beside the goals (0: none)
SEED=${SEED:-1}
RB_REQUESTS=${RB_REQUESTS:-200000}        # redis-benchmark requests of each command at the end of the run
RB_PAIRED_REQUESTS=${RB_PAIRED_REQUESTS:-100000}  # and right after each Redis-mode closed loop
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
require_time
require_free_port
start_private_redis "$OUT/redis"
rcli() { redis-cli -p "$RPORT" "$@" >/dev/null; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ADMIN_PORT=$(free_port)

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
      # The log goes where production's goes, a file on the disk; the admin endpoint tells whether any of
      # it was dropped.
      (cd "$dir" && MODE=prod KIV_ADMIN_ADDR=127.0.0.1:$ADMIN_PORT exec "$BUILD/src/kiv-master" \
        >"$dir/service.log" 2>"$dir/stderr") &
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

# The kiv-bench options every run against target $1 shares, one per line (mapfile -t common < <(...)).
common_args() { printf '%s\n' --mode "$(MODE_OF "$1")" --quota "$QUOTA" --seed "$SEED" --procs "$PROCS"; }

# What the closed loop costs beside the target's CPU, read right before ($2 = before) and after it: the
# size of the service's log file and Redis's own counters (INFO commandstats and cpu).
sample_steady() {
  local name=$1 file=$OUT/$1.steady.$2
  {
    echo "log_bytes:$(stat -c %s "$OUT/$name/service.log" 2>/dev/null || echo 0)"
    redis-cli -p "$RPORT" INFO commandstats
    redis-cli -p "$RPORT" INFO cpu
  } | tr -d '\r' >"$file"
}

# Redis's CPU seconds so far (user + system).
redis_cpu() { redis-cli -p "$RPORT" INFO cpu | tr -d '\r' | awk -F: '/^used_cpu_(sys|user):/ {s += $2} END {printf "%.6f", s}'; }

# The service's count of log entries it could not write (kiv_log_entries_dropped_total).
log_dropped() {
  curl -s --max-time 5 "http://127.0.0.1:$ADMIN_PORT/metrics" | awk '$1 == "kiv_log_entries_dropped_total" {print $2}'
}

# Latency at half the rate this very process answered in the closed loop of $OUT/$1.$2.json, on a fresh
# fleet, into $OUT/$1.$2-half.json.
half_rate() {
  local name=$1 half conns groups common
  mapfile -t common < <(common_args "$name")
  half=$(python3 -c "import json; print(json.load(open('$OUT/$name.$2.json'))['answered_per_s'] / 2)")
  conns=$(python3 -c "print(max(1, round($half * $HALF_PERIOD)))")
  groups=$(python3 -c "print(max(1, $conns // $HALF_GROUP))")
  echo "  half rate: $conns nodes every $HALF_PERIOD s in $groups Gids" >&2
  rcli flushall
  # What the box spent on it, in cores: the service, the load client and Redis share the box's cores, so
  # a p99 beside a box that was nearly full is the box's queue as much as the service's.
  local tag=$OUT/$name.$2-half r0 w0 w1
  r0=$(redis_cpu)
  w0=$(date +%s.%N)
  with_cpu "$tag.cpu" /usr/bin/time -o "$tag.client" -f "%U %S" \
    "$BENCH" report "${common[@]}" --conns "$conns" --groups "$groups" --period "$HALF_PERIOD" \
    --duration "$RATE_SECS" --warmup "$HALF_WARMUP" --json >"$tag.json"
  w1=$(date +%s.%N)
  # The client's figures are the file's last line (time puts a note on a failed exit status before them).
  echo "$(cat "$tag.cpu") $(tail -n 1 "$tag.client") $r0 $(redis_cpu) $w0 $w1" |
    awk '{printf "%.3f %.3f %.3f %.3f\n", $1, $2 + $3, $5 - $4, $7 - $6}' >"$tag.box"
}

# One redis-benchmark of one command, appended to $4.txt, with Redis's CPU read around it into $4.cpu
# under the name $1 (so that its CPU per request can be read): pipelined by $2, $3 requests, 50 clients;
# the rest are redis-benchmark's options and the command.
bench_command() {
  local name=$1 p=$2 n=$3 out=$4 before
  shift 4
  before=$(redis_cpu)
  redis-benchmark -p "$RPORT" -q -n "$n" -c 50 -P "$p" "$@" >>"$out.txt"
  echo "$name $before $(redis_cpu) $n" >>"$out.cpu"
}

# redis-benchmark's own form of the commands one report costs, pipelined by $1, $2 requests of each, into
# $3.txt and $3.cpu (bench_command).
redis_ceiling() {
  : >"$3.txt"
  : >"$3.cpu"
  for t in set get zadd; do bench_command "${t^^}" "$1" "$2" "$3" -t "$t"; done
  bench_command PUBLISH "$1" "$2" "$3" PUBLISH kiv-bench-channel '[{"Fd":"10.1.2.3:57","Level":1}]'
}

# What a report's commands carry, read from Redis in the middle of a closed loop (the departures at its
# end delete the records and ranks) into $1: a record's key and value, a master list's key and value, a
# rank set's key, one member and its score, a line each.
sample_shapes() {
  local info master rank
  info=$(redis-cli -p "$RPORT" --scan --pattern 'info:*' | head -n 1 || true)
  master=$(redis-cli -p "$RPORT" --scan --pattern 'master:*' | head -n 1 || true)
  rank=$(redis-cli -p "$RPORT" --scan --pattern 'rank:*' | head -n 1 || true)
  [[ -n $info && -n $master && -n $rank ]] || return 0
  {
    echo "$info"
    redis-cli -p "$RPORT" --raw GET "$info"
    echo "$master"
    redis-cli -p "$RPORT" --raw GET "$master"
    echo "$rank"
    redis-cli -p "$RPORT" --raw ZRANGE "$rank" 0 0 WITHSCORES
  } >"$1"
}

# The commands one report costs as the service sends them, with what sample_shapes found ($3.shapes): the
# record SET with its expiry under keys of the same form, a GET of the master list, a ZADD into a rank set
# of a group's size, and a PUBLISH of an announcement to one subscriber (an instance of the service is
# one). Pipelined by $1, $2 requests of each, into $3.txt and $3.cpu (bench_command).
shaped_ceiling() {
  local p=$1 n=$2 info record master list rank member score sub
  [[ -f $3.shapes ]] || return 0
  { read -r info; read -r record; read -r master; read -r list; read -r rank; read -r member; read -r score; } \
    <"$3.shapes" || return 0
  [[ -n $record && -n $list && -n $score ]] || return 0
  rcli flushall
  rcli set "$master" "$list"
  redis-cli -p "$RPORT" SUBSCRIBE kiv-bench-channel >/dev/null &
  sub=$!
  : >"$3.txt"
  : >"$3.cpu"
  bench_command SET "$p" "$n" "$3" -r "$SAT_CONNS" SET "${info%:*}:__rand_int__" "$record" EX 60
  bench_command GET "$p" "$n" "$3" GET "$master"
  bench_command ZADD "$p" "$n" "$3" -r $((SAT_CONNS / SAT_GROUPS)) ZADD "$rank" "$score" "${member%:*}:__rand_int__"
  bench_command PUBLISH "$p" "$n" "$3" PUBLISH kiv-bench-channel "[{\"Fd\":\"$member\",\"Level\":1}]"
  kill "$sub" 2>/dev/null || true
  wait "$sub" 2>/dev/null || true
}

# sample_shapes halfway through the closed loop tagged $1, in the background; wait_shapes waits for it.
SHAPES_PID=
shapes_midway() {
  (sleep "$(python3 -c "print($SAT_SECS / 2)")" && sample_shapes "$OUT/redis-P16shaped.$1.shapes") &
  SHAPES_PID=$!
}
wait_shapes() {
  [[ -z $SHAPES_PID ]] || wait "$SHAPES_PID" || true
  SHAPES_PID=
}

# Redis's CPU per request under redis-benchmark -P 16 right after a closed loop tagged $1, into
# redis-P16.$1.cpu (its default commands, as at the end of the run) and redis-P16shaped.$1.cpu (the
# service's own, shaped_ceiling): the box's speed moves by up to half within minutes, so each closed loop
# is compared with ceilings measured beside it rather than with the one at the end of the run.
paired_ceiling() {
  shaped_ceiling 16 "$RB_PAIRED_REQUESTS" "$OUT/redis-P16shaped.$1"
  rcli flushall
  redis_ceiling 16 "$RB_PAIRED_REQUESTS" "$OUT/redis-P16.$1"
  rcli flushall
}

run_target() {
  local name=$1 common
  echo "== $name" >&2
  mapfile -t common < <(common_args "$name")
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
  if [[ $name == kiv-* ]]; then sample_steady "$name" saturation.before; fi
  if [[ $name == kiv-redis ]]; then shapes_midway saturation; fi
  with_cpu "$OUT/$name.saturation.cpu" \
    "$BENCH" report "${common[@]}" --conns "$SAT_CONNS" --groups "$SAT_GROUPS" --period 0 --duration "$SAT_SECS" \
    --json >"$OUT/$name.saturation.json"
  wait_shapes
  if [[ $name == kiv-* ]]; then sample_steady "$name" saturation.after; fi
  if [[ $name == kiv-redis ]]; then paired_ceiling saturation; fi
  rcli flushall
  "$BENCH" report "${common[@]}" --conns "$RATE_CONNS" --groups "$RATE_GROUPS" --period "$RATE_PERIOD" \
    --duration "$RATE_SECS" --json >"$OUT/$name.rate.json"
  # Beast too: the peer's p99 at half its own closed-loop rate is what the goal's load asks of a box
  # this size.
  if [[ $name == kiv-redis || $name == beast ]]; then half_rate "$name" saturation; fi
  if [[ $name == kiv-* ]]; then log_dropped >"$OUT/$name.log_dropped"; fi
  stop_pid "$TARGET_PID"
}

for t in $ONLY; do run_target "$t"; done

# One more closed loop on a fresh process of $1, its files tagged $2 (kiv-redis.round1.json, ...).
closed_loop_round() {
  local name=$1 tag=$2 common
  mapfile -t common < <(common_args "$name")
  rcli flushall
  start_target "$name"
  if [[ $name == kiv-redis ]]; then
    sample_steady "$name" "$tag.before"
    shapes_midway "$tag"
  fi
  with_cpu "$OUT/$name.$tag.cpu" \
    "$BENCH" report "${common[@]}" --conns "$SAT_CONNS" --groups "$SAT_GROUPS" --period 0 --duration "$SAT_SECS" \
    --json >"$OUT/$name.$tag.json"
  wait_shapes
  if [[ $name == kiv-redis ]]; then
    sample_steady "$name" "$tag.after"
    paired_ceiling "$tag"
    half_rate "$name" "$tag"
  fi
  stop_pid "$TARGET_PID"
}

paired=()
for t in kiv-redis kiv-local beast; do [[ " $ONLY " == *" $t "* ]] && paired+=("$t"); done
if ((PAIR_ROUNDS > 0 && ${#paired[@]} > 1)); then
  for r in $(seq "$PAIR_ROUNDS"); do
    echo "== closed-loop round $r of $PAIR_ROUNDS" >&2
    order=("${paired[@]}")
    if ((r % 2 == 0)); then
      order=()
      for ((i = ${#paired[@]} - 1; i >= 0; i--)); do order+=("${paired[i]}"); done
    fi
    for t in "${order[@]}"; do closed_loop_round "$t" "round$r"; done
  done
fi

# --- the Redis ceiling: the commands a report costs, one at a time and pipelined by 16 --------------
echo "== redis-benchmark" >&2
rcli flushall
for p in 1 16; do redis_ceiling "$p" "$RB_REQUESTS" "$OUT/redis-P$p"; done

# --- the table --------------------------------------------------------------------------------------
python3 - "$OUT" "$ONLY" "$SAT_CONNS" <<'PY'
import json, os, re, sys
out, only, SAT_CONNS = sys.argv[1], sys.argv[2].split(), sys.argv[3]

def load(name, run):
    p = os.path.join(out, f"{name}.{run}.json")
    if not os.path.exists(p): return None
    r = json.load(open(p))
    c = os.path.join(out, f"{name}.{run}.cpu")
    if os.path.exists(c): r["target_cpu_s"] = float(open(c).read())
    if run.endswith("-half"):
        box = half_box(run[: -len("-half")], name)
        if box: r["box_cores"] = sum(box)
    return r

# The target's CPU time per operation: the steadier figure on a box whose cores the load client shares.
def cpu_per(r, key):
    return r["target_cpu_s"] * 1e6 / r[key] if r.get("target_cpu_s") is not None and r[key] else None

# The cores the service, the load client and Redis used over the half-rate run tagged run (each one's
# CPU seconds over the run's wall time), or None.
def half_box(run, name="kiv-redis"):
    p = os.path.join(out, f"{name}.{run}-half.box")
    if not os.path.exists(p): return None
    service, client, redis, wall = (float(x) for x in open(p).read().split())
    return (service / wall, client / wall, redis / wall) if wall > 0 else None

def box_text(b):
    return "-" if b is None else f"{sum(b):.2f} cores ({b[0]:.2f} + {b[1]:.2f} + {b[2]:.2f})"

# What the closed loop cost beside the target's CPU: log bytes and Redis's counters, read right before and
# right after it (sample_steady).
def steady(name, run="saturation"):
    def read(tag):
        p = os.path.join(out, f"{name}.steady.{run}.{tag}")
        if not os.path.exists(p): return None
        d = {"calls": {}}
        for line in open(p):
            k, _, v = line.strip().partition(":")
            if k == "log_bytes": d["log_bytes"] = int(v)
            elif k in ("used_cpu_sys", "used_cpu_user"): d["cpu"] = d.get("cpu", 0.0) + float(v)
            elif k.startswith("cmdstat_"):
                d["calls"][k[8:].upper()] = int(dict(f.split("=") for f in v.split(","))["calls"])
        return d
    a, b = read("before"), read("after")
    sat = load(name, run)
    if not a or not b or not sat or not sat["answered"]: return None
    n = sat["answered"]
    # The sampling's own INFO commands are not the service's.
    calls = {c: b["calls"][c] - a["calls"].get(c, 0) for c in b["calls"] if c != "INFO"}
    calls = {c: v for c, v in calls.items() if v > 0}
    return {
        "log_bytes_per_answer": (b["log_bytes"] - a["log_bytes"]) / n,
        "redis_cmds_per_answer": sum(calls.values()) / n,
        "redis_cmds_each": {c: v / n for c, v in sorted(calls.items(), key=lambda x: -x[1])},
        "redis_cpu_us_per_answer": (b["cpu"] - a["cpu"]) * 1e6 / n,
    }

def steady_of(key):
    return lambda r, t: (steady(t) or {}).get(key)

def dropped(t):
    p = os.path.join(out, f"{t}.log_dropped")
    if not os.path.exists(p): return None
    v = open(p).read().strip()
    return float(v) if v else None

rows = [
    ("RSS per idle connection (bytes)", "idle", lambda r: r.get("rss_per_conn_bytes"), False),
    ("upgrades/s", "upgrade", lambda r: r["upgrades_per_s"], True),
    ("target CPU per upgrade (us)", "upgrade", lambda r: cpu_per(r, "upgrades"), False),
    ("answered messages/s, closed loop", "saturation", lambda r: r["answered_per_s"], True),
    ("target CPU per answered message (us)", "saturation", lambda r: cpu_per(r, "answered"), False),
    ("p99 latency at fixed rate (ms)", "rate", lambda r: r["latency"]["p99_us"] / 1000, False),
    ("p50 latency at fixed rate (ms)", "rate", lambda r: r["latency"]["p50_us"] / 1000, False),
    ("p99 at half the closed-loop rate (ms)", "saturation-half", lambda r: r["latency"]["p99_us"] / 1000, False),
    ("  that rate (reports/s)", "saturation-half", lambda r: r["conns"] / r["period"], False),
    ("  box's cores busy at that rate", "saturation-half", lambda r: r.get("box_cores"), False),
    ("log bytes per answered report, closed loop", "saturation", steady_of("log_bytes_per_answer"), False),
    ("log entries dropped (whole run)", "saturation", lambda r, t: dropped(t), False),
    ("Redis commands per answered report, closed loop", "saturation", steady_of("redis_cmds_per_answer"), False),
    ("Redis CPU per answered report (us), closed loop", "saturation", steady_of("redis_cpu_us_per_answer"), False),
]
vals = {}
for t in only:
    for label, run, f, _ in rows:
        r = load(t, run)
        if not r:
            vals[(t, label)] = None
        elif f.__code__.co_argcount == 2:
            vals[(t, label)] = f(r, t) if t.startswith("kiv") else None
        else:
            vals[(t, label)] = f(r)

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

# Redis's CPU per request of each command under redis-benchmark, in microseconds.
def cpu_per_request(p, tag=None, kind=""):
    d = {}
    path = os.path.join(out, f"redis-P{p}{kind}.{tag}.cpu" if tag else f"redis-P{p}.cpu")
    if not os.path.exists(path): return d
    for line in open(path):
        cmd, before, after, n = line.split()
        d[cmd] = (float(after) - float(before)) * 1e6 / int(n)
    return d

per_report = ["SET", "ZADD", "GET", "PUBLISH"]  # what one answered report of a listed master costs
def p16_report(tag=None, kind=""):  # Redis's CPU for one report's commands under -P 16; None when not measured
    cpu16 = cpu_per_request(16, tag, kind)
    return sum(cpu16[k] for k in per_report) if all(k in cpu16 for k in per_report) else None
# A closed loop is compared with the ceiling measured right after it, else with the one at the end.
def p16_beside(run):
    return p16_report(run) or p16_report()

print()
print("Redis ceiling (redis-benchmark, 50 clients): requests/s")
for p in (1, 16):
    d = rps(p)
    parts = "  ".join(f"{k} {d.get(k, 0):,.0f}" for k in per_report)
    ceiling = 1 / sum(1 / d[k] for k in per_report if d.get(k)) if all(d.get(k) for k in per_report) else 0
    line = f"  -P {p:<2}  {parts}  -> one report's commands: {ceiling:,.0f}/s"
    sat = vals.get(("kiv-redis", "answered messages/s, closed loop"))
    if sat and ceiling:
        line += f"  (kiv-redis closed loop = {sat / ceiling:.2f} of it)"
    print(line)
    cpu = cpu_per_request(p)
    if all(k in cpu for k in per_report):
        print(f"         Redis CPU per request (us): " + "  ".join(f"{k} {cpu[k]:.2f}" for k in per_report) +
              f"  -> one report's commands: {sum(cpu[k] for k in per_report):.2f} us")

beside = [m.group(1) for f in sorted(os.listdir(out)) for m in [re.match(r"redis-P16\.([^.]+)\.cpu$", f)] if m]
for kind, what in (("", "its own commands"), ("shaped", "the service's commands and values, one subscriber")):
    figs = [f"{tag} {p16_report(tag, kind):.2f}" for tag in beside if p16_report(tag, kind)]
    if figs:
        print(f"  -P 16 right after each kiv-redis closed loop, {what}: Redis CPU for one report's commands (us): " +
              ", ".join(figs))

st = steady("kiv-redis")
if st:
    print()
    print("kiv-redis, Redis commands per answered report (closed loop): " +
          ", ".join(f"{c} {v:.2f}" for c, v in st["redis_cmds_each"].items()))

# --- each figure beside its goal --------------------------------------------------------------------
def per_cpu_s(t, run="saturation"):  # answered reports per CPU-second of the target, closed loop
    r = load(t, run)
    return r["answered"] / r["target_cpu_s"] if r and r.get("target_cpu_s") else None

def ratio(a, b):
    return a / b if a is not None and b else None

def median(xs):  # of a non-empty list
    xs = sorted(xs)
    n = len(xs)
    return xs[n // 2] if n % 2 else (xs[n // 2 - 1] + xs[n // 2]) / 2

def half_p99(h):
    return h["latency"]["p99_us"] / 1000 if h else None

# The closed-loop rounds on fresh processes: each figure per round, and their median and range.
rounds = sorted({int(m.group(1)) for f in os.listdir(out) for m in [re.match(r".+\.round(\d+)\.json$", f)] if m})
per_round = {
    "redis": lambda run: ratio(per_cpu_s("kiv-redis", run), per_cpu_s("beast", run)),
    "local": lambda run: ratio(per_cpu_s("kiv-local", run), per_cpu_s("beast", run)),
    "redis_cpu": lambda run: ratio((steady("kiv-redis", run) or {}).get("redis_cpu_us_per_answer"), p16_beside(run)),
    "redis_cpu_shaped": lambda run: ratio((steady("kiv-redis", run) or {}).get("redis_cpu_us_per_answer"),
                                          p16_report(run, "shaped")),
    "half_p99": lambda run: half_p99(load("kiv-redis", f"{run}-half")),
}
def spread(key):  # the rounds' median and range of one figure, as text; "" without rounds
    vals = [v for v in (per_round[key](f"round{r}") for r in rounds) if v is not None]
    if not vals: return ""
    return f"rounds: median {median(vals):.3g}, {min(vals):.3g}-{max(vals):.3g}"
if rounds:
    print()
    print(f"Closed-loop rounds on fresh processes ({SAT_CONNS} nodes): CPU per answered message (us), answered/s")
    print(f"  {'round':<6} {'kiv-redis':>18} {'kiv-local':>18} {'beast':>18}   redis/beast  local/beast  Redis CPU/-P16  "
          "p99 at half (ms)")
    for r in rounds:
        run = f"round{r}"
        cells = []
        for t in ("kiv-redis", "kiv-local", "beast"):
            x = load(t, run)
            cells.append(f"{cpu_per(x, 'answered'):.1f} at {x['answered_per_s']:,.0f}" if x and cpu_per(x, "answered") else "-")
        figs = [per_round[k](run) for k in ("redis", "local", "redis_cpu")]
        hp = load("kiv-redis", f"{run}-half")
        at = f" at {hp['reports_per_s']:,.0f}/s" if hp and hp.get("reports_per_s") else ""
        p99 = half_p99(hp)
        box = half_box(run)
        print(f"  {r:<6} {cells[0]:>18} {cells[1]:>18} {cells[2]:>18}   " +
              "  ".join(f"{'-' if v is None else f'{v:.3g}':>11}" for v in figs) +
              f"  {'-' if p99 is None else f'{p99:.3g}':>14}{at}" + (f", box {box_text(box)}" if box else ""))
    print("  each round's processes are fresh, unlike the targets' own runs above (after the held connections and")
    print("  the upgrades); the goals below are the own runs' figures, the rounds' spread beside them")
    print("  box: the cores the service + the load client + Redis used over the half-rate run, of the box's"
          f" {os.cpu_count()}")
# The p99 goal's load fills this box for any target (half its own closed-loop rate), so the peer's p99 at
# the same relative load is the reading that does not move with the box.
own_half, beast_half = per_round["half_p99"]("saturation"), half_p99(load("beast", "saturation-half"))
goals = [
    ("Redis mode: answered reports per service CPU-second / Beast echo's", per_round["redis"]("saturation"), ">=", 0.5, "redis"),
    ("local mode: answered reports per service CPU-second / Beast echo's", per_round["local"]("saturation"), ">=", 1.0, "local"),
    ("Redis mode: p99 report->answer at half its closed-loop rate (ms)", own_half, "<=", 5.0, "half_p99"),
    ("Redis CPU per answered report / redis-benchmark -P 16's for SET, GET, ZADD, PUBLISH",
     per_round["redis_cpu"]("saturation"), "<=", 1.25, "redis_cpu"),
    ("Redis mode: RSS per idle connection / Beast's", ratio(vals.get(("kiv-redis", "RSS per idle connection (bytes)")), vals.get(("beast", "RSS per idle connection (bytes)"))), "<=", 0.10),
    ("local mode: RSS per idle connection / Beast's", ratio(vals.get(("kiv-local", "RSS per idle connection (bytes)")), vals.get(("beast", "RSS per idle connection (bytes)"))), "<=", 0.10),
]
print()
print("Targets")
gw = max(len(g[0]) for g in goals)
for name, v, op, goal, *key in goals:
    if v is None:
        verdict = "not measured"
    else:
        verdict = "met" if (v >= goal if op == ">=" else v <= goal) else "NOT met"
    shown = "-" if v is None else f"{v:.3g}"
    extra = spread(key[0]) if key else ""
    print(f"  {name.ljust(gw)}  {shown:>7}  goal {op} {goal:<5}  {verdict:<12}  {extra}".rstrip())
shaped = per_round["redis_cpu_shaped"]("saturation")
if shaped is not None:
    print(f"  (the Redis CPU ratio against -P 16 of the service's own commands and values, one subscriber: "
          f"{shaped:.3g}; {spread('redis_cpu_shaped') or 'no rounds'})")
if own_half is not None and beast_half:
    print(f"  (the p99 at half the closed-loop rate / Beast's at half its own, this run: {own_half / beast_half:.3g}"
          f" = {own_half:.3g} / {beast_half:.3g} ms)")
PY
