#!/usr/bin/env bash
# Idle-connection memory with and without TLS: the gateway (plain, then TLS with its buffers released
# while idle) beside Node's `ws` (plain, then on `https`), on the same client and load in one run.
# Build first (Release): cmake --build build-rel --target gateway-server; npm ci in bench/peers/node_ws.
# usage: bench/gateway/tls_run.sh build-rel [conns=5000] [rounds=3]
set -euo pipefail
build=${1:?build directory}
conns=${2:-5000}
rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
port=18300
ulimit -n "$(ulimit -Hn)"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/key.pem" \
  -out "$dir/cert.pem" -days 2 -subj /CN=localhost -addext "subjectAltName=DNS:localhost" 2>/dev/null
out="$dir/results"
if [[ ! -d "$here/../peers/node_ws/node_modules/ws" ]]; then
  (cd "$here/../peers/node_ws" && npm ci --no-audit --no-fund >"$dir/npm.log" 2>&1)
fi

run() {  # label, tls (0/1), command...
  local label=$1 tls=$2
  shift 2
  "$@" >/dev/null 2>&1 &
  local pid=$!
  sleep 1
  local ca=()
  [[ $tls == 1 ]] && ca=(--ca "$dir/cert.pem")
  /usr/bin/python3 "$here/tls_idle.py" --port "$port" --conns "$conns" --server-pid "$pid" --label "$label" \
    "${ca[@]}" | tee -a "$out" || true
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  port=$((port + 1))
  sleep 1
}

for ((r = 1; r <= rounds; r++)); do
  run gateway 0 "$build/bench/gateway/gateway-server" "$port" 1
  KIV_TLS_CERT_FILE="$dir/cert.pem" KIV_TLS_KEY_FILE="$dir/key.pem" \
    run gateway-tls 1 "$build/bench/gateway/gateway-server" "$port" 1
  run node-ws 0 node "$here/../peers/node_ws/server.js" "$port"
  TLS_CERT="$dir/cert.pem" TLS_KEY="$dir/key.pem" run node-https-ws 1 node "$here/../peers/node_ws/server.js" "$port"
done

echo
echo "median of $rounds rounds, $conns idle connections:"
for label in ${LABELS:-gateway gateway-tls node-ws node-https-ws}; do
  grep "^label=$label " "$out" | sed 's/.*rss_per_conn=\([0-9-]*\).*/\1/' | sort -n |
    awk -v l="$label" '{ v[NR] = $1 } END { printf "%-14s %8d B/conn\n", l, v[int((NR + 1) / 2)] }'
done
