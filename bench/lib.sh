# shellcheck shell=bash
# Shared by the bench scripts (sourced, not run): processes they start and stop, a private Redis, and
# the service's configuration files. The sourcing script sets PORT (the target's port) and OUT.

# Processes we start, and only those, are stopped on the way out.
PIDS=()
bench_cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap bench_cleanup EXIT

# A process's CPU time so far (user + system), in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Waits (up to 30 s) until process $1 has used less than 2% of a core over half a second: the work that
# a phase left behind (the departures of thousands of closed connections) must not be billed to the next
# phase. Says on stderr how long that took and what it cost.
wait_cpu_quiet() {
  local start now last waited=0 spent=0 tck
  tck=$(getconf CLK_TCK)
  start=$(cpu_ticks "$1")
  last=$start
  for _ in $(seq 60); do
    sleep 0.5
    waited=$((waited + 1))
    now=$(cpu_ticks "$1")
    (((now - last) * 100 < tck)) && break
    last=$now
  done
  spent=$((now - start))
  echo "  settled after $(awk -v w="$waited" 'BEGIN {print w / 2}') s, $(awk -v t="$spent" -v h="$tck" 'BEGIN {print t / h}') s of CPU" >&2
}

# The load client's CPU time is read with the time tool, which a minimal system may lack.
require_time() {
  [[ -x /usr/bin/time ]] && return 0
  echo "$0: /usr/bin/time is missing (sudo bash scripts/install-deps.sh --bench installs it)" >&2
  exit 1
}

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Refuses to go on when something already listens on the target's port.
require_free_port() {
  if port_busy "$PORT"; then
    echo "port $PORT is in use; stop whatever listens there first" >&2
    exit 1
  fi
}

# Starts a redis-server without persistence on a free loopback port, data and log in $1; sets RPORT.
start_private_redis() {
  RPORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$1"
  redis-server --port "$RPORT" --bind 127.0.0.1 --save "" --appendonly no --dir "$1" --maxclients 1000 \
    >"$1/log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do redis-cli -p "$RPORT" ping >/dev/null 2>&1 && break; sleep 0.1; done
}

# Writes server-dev.yaml and server-prod.yaml into directory $1 for the private Redis: local.mode $2,
# huiyuanNum $3.
write_service_config() {
  for f in server-dev.yaml server-prod.yaml; do
    printf 'redis:\n  - name: cluster1\n    host: 127.0.0.1:%s\n    poolSize: 8\nlocal:\n  mode: %s\n  huiyuanNum: %s\n' \
      "$RPORT" "$2" "$3" >"$1/$f"
  done
}
