#!/usr/bin/env bash
# Installs every Debian package that building, testing and running kiv-master needs; with --bench also
# what bench/run.sh needs for its Node.js peer (nodejs, npm) and bench/run.sh and bench/profile.sh for the
# load client's CPU time (time).
# Idempotent and non-interactive: packages already present are left alone.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config ccache clang-format
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libhiredis-dev libyaml-cpp-dev libfmt-dev libjemalloc-dev
  libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  redis-server redis-tools
  openssl  # the command line tool: tests make throwaway certificates for Redis over TLS
  python3 python3-websockets python3-yaml python3-prometheus-client
  iproute2 procps
  systemd  # systemd-analyze, which checks the packaged unit (nothing is started)
)
for arg in "$@"; do
  case "$arg" in
    # By command, not by package: a Node.js from another source (which brings its own npm) would
    # conflict with Debian's npm package.
    --bench)
      command -v node >/dev/null 2>&1 || PKGS+=(nodejs)
      command -v npm >/dev/null 2>&1 || PKGS+=(npm)
      PKGS+=(time)
      ;;
    *)
      echo "install-deps: unknown option $arg (accepted: --bench)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#PKGS[@]} packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The package installs a redis-server service; we start our own servers on our own ports.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now redis-server >/dev/null 2>&1 || true; fi
echo "install-deps: done"
