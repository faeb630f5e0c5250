#!/usr/bin/env bash
# Builds the test binaries whose cases run threads with ThreadSanitizer (g++, in build-tsan) and runs only
# those cases: the event-loop threads and the brief mutex, the standard output queue and its writer, the
# connection registry, the local-mode group table, byte cache and settings load, the Redis client, and the
# gateway's cross-thread task completions, sleeping readers and concurrent writers, and the node and admin
# listeners closed from another thread. A case fails on any race report (TSan's exit status 66).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-tsan}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

bash scripts/install-deps.sh
# jemalloc is left out by KIV_TSAN itself: TSan must see every allocation.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_TSAN=ON -DKIV_BENCH=OFF -DKIV_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target test_common_base test_common_log test_model test_common_db test_server

suites=(
  LoopScaler LoopThreads BriefMutex BriefMutexTest  # tests/common/base
  OutputQueueTest                                   # tests/common/base/output_queue_test.cpp
  LogOutputTest                                     # tests/common/log
  RegistryTest                                      # tests/model/conn_test.cpp
  ByteCacheTest                                     # tests/common/db/local_test.cpp
  RedisClientTest RedisClientHandshake              # tests/common/db/redis_client_test.cpp
  LocalElection LocalConnect                        # tests/server/local_election_test.cpp
  LocalConfigLoad                                   # tests/server/handler_load_test.cpp
  SpawnedReuseTest DetachedTaskPostTest             # tests/server/task_test.cpp
  ManyWriters                                       # tests/server/ws_delivery_test.cpp
  ServeTest                                         # tests/server/ws_serve_test.cpp: Close from another thread
  AdminEndpoint                                     # tests/server/admin_endpoint_test.cpp: the same
  ReaderTest                                        # tests/server/ws_reader_test.cpp: readers that sleep
                                                    # on one thread and wake on the other
  TlsGateway                                        # tests/server/ws_tls_test.cpp
)
# Suite names, with or without the instance prefix of parameterised suites ("Cases/BriefMutexTest").
pattern="^([^/.]*/)?($(IFS='|'; echo "${suites[*]}"))\\."
export TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$(nproc)" --timeout 300 -R "$pattern" \
  ${CTEST_ARGS:-}
