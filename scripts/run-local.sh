#!/usr/bin/env bash
# Installs what is missing, builds kiv-master (Release) and runs it from run/ with server-<MODE>.yaml
# (MODE defaults to dev). Starts a local redis-server when the configured Redis is on this machine and
# nothing answers there, and stops that one again when kiv-master ends; a Redis it did not start is left
# alone.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mode=${MODE:-dev}
py=/usr/bin/python3 # the Debian interpreter, which has python3-yaml; a PATH python may not

bash scripts/install-deps.sh
# Warnings stop the CI and test builds; here they must not stop a user's build, since g++ 12 reports
# overlaps and uninitialised uses at -O3 that cannot happen.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF -DKIV_BENCH=OFF -DKIV_WERROR=OFF \
  >/dev/null
cmake --build build-release --target kiv-master

# run/ holds the user's copies: a missing one is copied from config/, an existing one is never
# overwritten, since it may carry the user's edits.
use_config() {
  local name=$1
  if [ ! -f "run/$name" ]; then
    if [ ! -f "config/$name" ]; then
      echo "run-local: neither run/$name nor config/$name exists (MODE is dev, test or prod)" >&2
      exit 1
    fi
    cp "config/$name" "run/$name"
    echo "run-local: copied config/$name to run/$name"
  elif [ "config/$name" -nt "run/$name" ]; then
    echo "run-local: config/$name is newer than run/$name; yours is kept (copy it over to take the sample's changes)"
  fi
}

mkdir -p run
use_config "server-$mode.yaml"
# Local mode reads its settings from server-dev.yaml in the working directory whatever MODE says.
[ "$mode" = dev ] || use_config server-dev.yaml
echo "run-local: configuration run/server-$mode.yaml (MODE=$mode)"

# Prints "host port password" of the cluster1 entry the way the service reads it: keys ignore ASCII case,
# a single mapping under redis counts as a list of one, an empty host is 127.0.0.1:6379, a host without
# a port uses 6379.
redis_target() {
  "$py" - "$1" <<'EOF'
import sys, yaml

def field(m, key):
    if not isinstance(m, dict):
        return None
    for k, v in m.items():
        if str(k).lower() == key:
            return v
    return None

try:
    with open(sys.argv[1]) as f:
        doc = yaml.load(f, Loader=yaml.BaseLoader) or {}
except (OSError, yaml.YAMLError) as e:
    sys.exit(f"{sys.argv[1]}: {e}")
entries = field(doc, "redis") or []
if isinstance(entries, dict):
    entries = [entries]
entry = next((e for e in entries if field(e, "name") == "cluster1"), None)
if entry is None:
    sys.exit("no redis entry named cluster1")
text = field(entry, "host") or ""
password = field(entry, "password") or ""
host, port = "127.0.0.1", "6379"
if text.startswith("[") and "]" in text:
    host, rest = text[1:].split("]", 1)
    if len(rest) > 1 and rest[0] == ":":
        port = rest[1:]
elif text.count(":") == 1:
    host, port = text.split(":")
    host, port = host or "127.0.0.1", port or "6379"
elif text:
    host = text
print(host, port, password)
EOF
}

# The reply of PING, or nothing when no connection could be made.
redis_reply() {
  REDISCLI_AUTH=$redis_password timeout 3 redis-cli -h "$redis_host" -p "$redis_port" ping 2>/dev/null || true
}
port_open() {
  # shellcheck disable=SC2016  # expanded by the inner bash
  timeout 3 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$redis_host" "$redis_port" 2>/dev/null
}

started_redis_pid=""
# shellcheck disable=SC2317  # run by the EXIT trap
stop_started_redis() {
  [ -n "$started_redis_pid" ] || return 0
  kill -TERM "$started_redis_pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    if ! kill -0 "$started_redis_pid" 2>/dev/null; then
      echo "run-local: stopped the redis-server it started (pid $started_redis_pid)"
      return 0
    fi
    sleep 0.1
  done
  echo "run-local: the redis-server it started (pid $started_redis_pid) is still running after 5 s"
}
trap stop_started_redis EXIT
# Without these a signal would end the script without running the EXIT trap.
trap 'exit 130' INT
trap 'exit 143' TERM

if [ "${CONFIG_TYPE:-file}" = nacos ]; then
  echo "run-local: CONFIG_TYPE=nacos, the Redis address comes from Nacos; not checking it"
elif ! read -r redis_host redis_port redis_password < <(redis_target "run/server-$mode.yaml"); then
  echo "run-local: cannot read the Redis address from run/server-$mode.yaml; the service will say why" >&2
else
  redis_password=${redis_password:-}
  reply=$(redis_reply)
  if [ -n "$reply" ]; then
    [ "$reply" = PONG ] || echo "run-local: Redis at $redis_host:$redis_port answers: $reply"
  elif port_open; then
    echo "run-local: something listens at $redis_host:$redis_port but does not answer PING; starting kiv-master anyway"
  elif [[ ! "$redis_host" =~ ^(127\.[0-9.]+|localhost|::1)$ ]]; then
    echo "run-local: the configured Redis $redis_host:$redis_port does not answer; starting kiv-master anyway"
  else
    echo "run-local: nothing answers at $redis_host:$redis_port; starting redis-server there (data in run/redis)"
    mkdir -p run/redis
    rm -f run/redis/redis.pid
    auth=()
    [ -z "$redis_password" ] || auth=(--requirepass "$redis_password")
    bind=$redis_host
    [ "$bind" != localhost ] || bind=127.0.0.1
    redis-server --bind "$bind" --port "$redis_port" "${auth[@]}" --dir "$root/run/redis" --save "" \
      --appendonly no --daemonize yes --pidfile "$root/run/redis/redis.pid" \
      --logfile "$root/run/redis/redis.log"
    for _ in $(seq 50); do
      [ "$(redis_reply)" = PONG ] && break
      sleep 0.1
    done
    if [ -s run/redis/redis.pid ] && kill -0 "$(cat run/redis/redis.pid)" 2>/dev/null; then
      started_redis_pid=$(cat run/redis/redis.pid)
    fi
    if [ "$(redis_reply)" != PONG ]; then
      echo "run-local: redis-server does not answer at $redis_host:$redis_port (see run/redis/redis.log); starting kiv-master anyway"
    fi
  fi
fi

# kiv-master runs as a child, not through exec, so the Redis started above can be stopped when it ends.
# A background job of a script ignores SIGINT unless it resets it, and the service installs no handler
# of its own: without the reset, Ctrl-C would never reach it.
cd run
echo "run-local: starting kiv-master on :8000 (Ctrl-C to stop)"
(
  trap - INT QUIT
  exec "$root/build-release/src/kiv-master"
) &
child=$!
trap 'kill -INT "$child" 2>/dev/null || true' INT
trap 'kill -TERM "$child" 2>/dev/null || true' TERM

# Looks for the child's own listening socket instead of connecting, so the check adds no line to the
# service's log and another program on :8000 is not mistaken for it.
listening=no
for _ in $(seq 100); do
  kill -0 "$child" 2>/dev/null || break
  if ss -Hltnp 'sport = :8000' 2>/dev/null | grep -q "pid=$child,"; then
    listening=yes
    echo "run-local: kiv-master is listening on :8000"
    break
  fi
  sleep 0.1
done
if [ "$listening" = no ]; then
  if kill -0 "$child" 2>/dev/null; then
    echo "run-local: kiv-master does not listen on :8000 after 10 s"
  else
    echo "run-local: kiv-master ended before listening on :8000 (its log says why)"
  fi
fi

# wait returns early whenever a trapped signal arrives; the loop ends once the child has been reaped.
status=0
wait "$child" || status=$?
while kill -0 "$child" 2>/dev/null; do
  status=0
  wait "$child" || status=$?
done
echo "run-local: kiv-master exited with status $status"
exit "$status"
