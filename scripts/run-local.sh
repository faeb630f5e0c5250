#!/usr/bin/env bash
# Installs what is missing, builds kiv-master (Release) and runs it from run/ with the sample
# server-dev.yaml. Starts a local redis-server first when nothing answers at the configured address.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
# Warnings stop the CI and test builds; here they must not stop a user's build, since g++ 12 reports
# overlaps and uninitialised uses at -O3 that cannot happen.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF -DKIV_BENCH=OFF -DKIV_WERROR=OFF \
  >/dev/null
cmake --build build-release --target kiv-master

mkdir -p run
[ -f run/server-dev.yaml ] || cp config/server-dev.yaml run/server-dev.yaml

host=127.0.0.1
port=6379
if ! redis-cli -h "$host" -p "$port" ping >/dev/null 2>&1; then
  echo "run-local: nothing answers at $host:$port; starting redis-server there (data in run/redis)"
  mkdir -p run/redis
  redis-server --bind "$host" --port "$port" --dir "$root/run/redis" --save "" --appendonly no \
    --daemonize yes --pidfile "$root/run/redis/redis.pid" --logfile "$root/run/redis/redis.log"
  for _ in $(seq 50); do redis-cli -h "$host" -p "$port" ping >/dev/null 2>&1 && break; sleep 0.1; done
fi

cd run
echo "run-local: kiv-master listening on :8000 (Ctrl-C to stop)"
exec "$root/build-release/src/kiv-master"
