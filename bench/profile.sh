#!/usr/bin/env bash
# Runs one kiv-bench load against a freshly started kiv-master (with a private redis-server) and, while
# the load runs, profiles the service: the figures behind the "Profile" section of bench/README.md.
#
#   bench/profile.sh BUILD [what] [kiv-bench options...]
#     what: none   just the load (default)
#           cpu    the service's CPU time (user + system) over the whole load, and per answered report
#                  (per upgrade for the upgrade scenario)
#           stat   perf stat: the service's CPU time and its system calls by kind
#           record perf record with DWARF call graphs into $OUT/perf.data (perf report -i ... afterwards)
#           cg     run the service under valgrind --tool=callgrind (user-space instructions; use a low
#                  fixed rate, e.g. --period 1 --conns 500) into $OUT/callgrind.out
#   Environment: MODE_LOCAL=1 local election mode; QUOTA (huiyuanNum, default 30); KIV_THREADS;
#                OUT (default a new /tmp directory);
#                SECS for perf (default 5, taken after 2 s of load); PERF_EVENT for record: an event to
#                sample every occurrence of instead of the CPU clock (e.g. syscalls:sys_enter_futex).
#   Example: bench/profile.sh build-bench stat report --mode redis --conns 500 --groups 50 --period 0 --duration 8
set -euo pipefail

BUILD=$(cd "${1:?build directory}" && pwd)
WHAT=${2:-none}
shift 2 || shift $#
ARGS=("$@")
[[ ${#ARGS[@]} -gt 0 ]] || ARGS=(report --mode redis --conns 500 --groups 50 --period 0 --duration 8)
OUT=${OUT:-$(mktemp -d /tmp/kiv-profile-XXXXXX)}
SECS=${SECS:-5}
PORT=8000
mkdir -p "$OUT"

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_time
require_free_port
start_private_redis "$OUT/redis"
write_service_config "$OUT" "${MODE_LOCAL:-0}" "${QUOTA:-30}"
PREFIX=()
[[ $WHAT == cg ]] && PREFIX=(valgrind --tool=callgrind "--callgrind-out-file=$OUT/callgrind.out")
# exec keeps the PID the service's own, so perf attaches to it and kill stops it.
(cd "$OUT" && MODE=prod exec "${PREFIX[@]}" "$BUILD/src/kiv-master" >/dev/null 2>"$OUT/stderr") &
KIV=$!
PIDS+=("$KIV")
for _ in $(seq 600); do port_busy $PORT && break; sleep 0.05; done

PERF=
case $WHAT in
  stat)
    (sleep 2 && perf stat -e task-clock,context-switches,'syscalls:sys_enter_*' -p "$KIV" -o "$OUT/stat.txt" \
      -- sleep "$SECS" >/dev/null 2>&1) &
    ;;
  record)
    SAMPLE=(-F 499)
    [[ -n ${PERF_EVENT:-} ]] && SAMPLE=(-e "$PERF_EVENT")
    (sleep 2 && perf record "${SAMPLE[@]}" --call-graph dwarf,16384 -p "$KIV" -o "$OUT/perf.data" -- sleep "$SECS" \
      >/dev/null 2>&1) &
    ;;
esac
[[ $WHAT == stat || $WHAT == record ]] && PERF=$!

# Redis's CPU and its socket reads and writes, over the whole load like the service's CPU.
redis_figures() {
  redis-cli -p "$RPORT" INFO | tr -d '\r' |
    awk -F: '/^used_cpu_(sys|user):/ {c += $2} /^total_(reads|writes|commands)_processed:/ {v[$1] = $2}
      END {printf "%s %s %s %s", c, v["total_reads_processed"], v["total_writes_processed"], v["total_commands_processed"]}'
}
REDIS0=$(redis_figures)
TICKS0=$(cpu_ticks "$KIV")
/usr/bin/time -o "$OUT/bench-cpu.txt" -f "%U %S" "$BUILD/tools/kiv-bench/kiv-bench" "${ARGS[@]}" 2>"$OUT/progress.txt" |
  tee "$OUT/bench.txt"
TICKS1=$(cpu_ticks "$KIV")
REDIS1=$(redis_figures)
[[ -n $PERF ]] && { wait "$PERF" 2>/dev/null || true; }

if [[ $WHAT == stat ]]; then
  echo
  grep -E 'task-clock|context-switches|seconds time elapsed' "$OUT/stat.txt" | sed 's/^ */  /'
  echo "  system calls (counted over ${SECS} s):"
  grep 'syscalls:sys_enter_' "$OUT/stat.txt" | awk '$1 != "0" && $1 != "<not" {print}' | sort -rn | head -12 |
    sed 's/^ */    /'
fi
if [[ $WHAT == cpu ]]; then
  # CPU seconds $2 of $1, in all and per answered report (per upgrade for the upgrade scenario).
  per_op() {
    awk -v who="$1" -v c="$2" '
      $1 == "reports" { n = $6; what = "answered report" }
      $1 == "upgrades" { n = $2; what = "upgrade" }
      END { printf "  %s CPU %.2f s", who, c; if (n > 0) printf ", %.1f us per %s", c / n * 1e6, what; print "" }' \
      "$OUT/bench.txt"
  }
  per_op service "$(awk -v t=$((TICKS1 - TICKS0)) -v hz="$(getconf CLK_TCK)" 'BEGIN {print t / hz}')"
  # The load client shares the box: what it used is CPU the service and Redis could not. Its figures are
  # the file's last line (time puts a note on the load's exit status before them).
  per_op "load client" "$(tail -n 1 "$OUT/bench-cpu.txt" | awk '{print $1 + $2}')"
  awk -v a="$REDIS0" -v b="$REDIS1" '
    $1 == "reports" { n = $6 }
    END {
      split(a, x, " "); split(b, y, " ")
      cpu = y[1] - x[1]; reads = y[2] - x[2]; writes = y[3] - x[3]; cmds = y[4] - x[4]
      printf "  Redis CPU %.2f s", cpu
      if (n > 0) printf ", %.1f us, %.2f reads, %.2f writes, %.2f commands per answered report", cpu / n * 1e6, reads / n, writes / n, cmds / n
      print ""
    }' "$OUT/bench.txt"
fi
echo "output in $OUT" >&2
