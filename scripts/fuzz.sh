#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, in build-fuzz) and runs each one on its committed seed
# corpus for a bounded time, printing one summary line per target; exits non-zero when any target
# crashes, leaks, times out or breaks an invariant.
#   FUZZ_SECONDS  time per target (default 30)
#   FUZZ_RUNS     a number of executions per target instead of a time (the long runs in fuzz/README.md)
#   FUZZ_TARGETS  which targets (default: all, see TARGETS below)
#   FUZZ_JOBS     targets run at once (default: the number of cores)
#   FUZZ_CI=1     what CI runs: each target's own number of executions (about 30 s on an idle core) from
#                 seed 1, so a clean checkout tries the same inputs every time and a failure belongs to the
#                 commit, not to the run; exploring with new seeds is the developer's job (the runs above)
#   FUZZ_SEED     libFuzzer's seed (default: 1 with FUZZ_CI, otherwise a new one each run)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# Absolute: the config target works elsewhere.
build=$(realpath -m "${BUILD_DIR:-build-fuzz}")
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

# target, -max_len, dictionary, executions under FUZZ_CI. A length covers what the decoder sees in one go:
# several frames, a request head past the small limit the target also reads with, a few replies, a
# configuration file.
TARGETS=(
  "ws_frame 4096 - 400000"
  "ws_handshake 4096 ws_handshake.dict 400000"
  "json_report 2048 json.dict 400000"
  "announce 2048 json.dict 600000"
  "resp 4096 resp.dict 250000"
  "config 2048 config.dict 60000"
)

# clang 16: the logger uses std::source_location, which libstdc++ 12 offers only to compilers with
# __builtin_source_location (clang 15 and later; Debian 12's default clang is 14). llvm-16 brings the
# symbolizer the sanitizer reports need. Kept out of install-deps.sh: only this script needs them.
FUZZ_PKGS=(clang-16 libclang-rt-16-dev llvm-16)
bash scripts/install-deps.sh
missing=()
for p in "${FUZZ_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "fuzz: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_CXX_COMPILER=clang++-16 -DKIV_FUZZ=ON -DKIV_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target kiv_fuzz

export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
# ASan's quarantine of freed memory counts the bytes asked for: with yaml-cpp's many small nodes the default
# 256 MB held over a gigabyte of real memory and ran the config target into libFuzzer's 2 GB limit within
# a million runs. 64 MB still keeps recently freed memory poisoned.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

seed=${FUZZ_SEED:-}
[ -z "$seed" ] && [ -n "${FUZZ_CI:-}" ] && seed=1
jobs=${FUZZ_JOBS:-$(nproc)}
selected() { [ -z "${FUZZ_TARGETS:-}" ] || [[ " $FUZZ_TARGETS " == *" $1 "* ]]; }

# One run: new inputs go to the target's own working corpus in the build tree, never to fuzz/corpus.
run_one() {
  local name=$1 len=$2 dict=$3 ci_runs=$4 work=$build/fuzz-run/$1
  mkdir -p "$work/corpus" "$work/artifacts"
  rm -f "$work/artifacts/"*
  local bound
  if [ -n "${FUZZ_RUNS:-}" ]; then
    bound=(-runs="$FUZZ_RUNS")
  elif [ -n "${FUZZ_CI:-}" ]; then
    # A working corpus left by an earlier run would change which inputs the seed leads to.
    rm -rf "$work/corpus"/*
    bound=(-runs="$ci_runs")
  else
    bound=(-max_total_time="${FUZZ_SECONDS:-30}")
  fi
  [ -n "$seed" ] && bound+=(-seed="$seed")
  local args=("${bound[@]}" -max_len="$len" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$work/artifacts/")
  [ "$dict" != - ] && args+=(-dict="$root/fuzz/dict/$dict")
  local rc=0
  "$build/fuzz/fuzz_$name" "${args[@]}" "$work/corpus" "$root/fuzz/corpus/$name" >"$work/log" 2>&1 || rc=$?
  echo "$rc" >"$work/rc"
}

for t in "${TARGETS[@]}"; do
  read -r name len dict ci_runs <<<"$t"
  selected "$name" || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" "$len" "$dict" "$ci_runs" &
done
wait

failed=0
echo "== fuzz summary =="
printf '%-14s %14s %10s %8s %6s  %s\n' target executions exec/s cov ft result
for t in "${TARGETS[@]}"; do
  read -r name _ <<<"$t"
  selected "$name" || continue
  work=$build/fuzz-run/$name
  log=$work/log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E ' cov: [0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  rc=$(cat "$work/rc")
  result=ok
  if [ "$rc" != 0 ]; then
    failed=1
    artifact=$(ls "$work/artifacts/" 2>/dev/null | head -1)
    result="FAILED (exit $rc${artifact:+, input $work/artifacts/$artifact})"
  fi
  printf '%-14s %14s %10s %8s %6s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
if [ "$failed" != 0 ]; then
  for t in "${TARGETS[@]}"; do
    read -r name _ <<<"$t"
    work=$build/fuzz-run/$name
    selected "$name" && [ "$(cat "$work/rc")" != 0 ] || continue
    echo "== fuzz_$name: end of its log ($work/log) =="
    tail -n 60 "$work/log"
  done
  echo "fuzz: a target failed; reproduce with $build/fuzz/fuzz_<target> <input>, then add the input to" \
    "fuzz/corpus/<target>/ with a test of the fix"
  exit 1
fi
