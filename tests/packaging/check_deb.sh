#!/usr/bin/env bash
# Builds the Debian package of a build tree with CPack and checks what an operator gets from it: the
# files and where they go, the package's dependencies, the conffiles, the maintainer scripts, a binary
# that runs, and a systemd unit that systemd-analyze accepts.
#   check_deb.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d /tmp/kiv-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail=0
check() {  # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  exit 1
}
deb=$(ls "$work"/out/*.deb)
echo "package: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/files"
for f in /usr/bin/kiv-master /usr/bin/kiv-bench /usr/bin/kiv-admin /etc/kiv-master/server-prod.yaml /etc/kiv-master/server-dev.yaml \
  /etc/default/kiv-master /usr/lib/systemd/system/kiv-master.service /usr/share/doc/kiv-master/README.md; do
  check "contains $f" grep -qx "$f" "$work/files"
done
# Nothing outside the package's own places: no build paths, no headers, no static libraries.
check "nothing else installed" bash -c "! grep -Ev '^/(usr/bin|usr/share/doc/kiv-master|etc/kiv-master|etc/default|usr/lib/systemd/system)(/|$)|^/(usr|usr/share|usr/share/doc|usr/lib|usr/lib/systemd|etc)/$' '$work/files'"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in adduser libhiredis libyaml-cpp libssl libprotobuf libfmt libjemalloc libc6 libstdc++6; do
  check "depends on $lib" grep -q "\b$lib" <<<"$depends"
done
check "architecture is the host's" test "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)"

dpkg-deb -e "$deb" "$work/control"
check "conffiles list the configuration" diff <(sort "$work/control/conffiles") \
  <(printf '%s\n' /etc/default/kiv-master /etc/kiv-master/server-dev.yaml /etc/kiv-master/server-prod.yaml)
check "postinst creates the service user" grep -q "adduser --system" "$work/control/postinst"
check "maintainer scripts are executable" test -x "$work/control/postinst" -a -x "$work/control/postrm"
check "maintainer scripts parse" sh -n "$work/control/postinst" "$work/control/postrm"

dpkg-deb -x "$deb" "$work/root"
bin=$work/root/usr/bin/kiv-master
check "the packaged binary runs" bash -c "'$bin' --version | grep -qx 'kiv-master [0-9]*\.[0-9]*\.[0-9]*'"
check "--help names the settings" bash -c "'$bin' --help | grep -q '^  KIV_THREADS '"
# A typo must not start a service that ignores it: refused with status 2, the argument quoted.
check "an unknown argument is refused" bash -c "'$bin' --port=9 2>&1 >/dev/null | grep -q 'unexpected argument \"--port=9\"'; test \${PIPESTATUS[0]} -eq 2"
check "the packaged binary carries no debug sections" bash -c "! readelf -S '$work/root/usr/bin/kiv-master' | grep -q '\.debug_'"

# systemd-analyze checks the unit's syntax and that ExecStart names an executable; point it at the
# extracted one, since the package is not installed here.
unit=$work/unit/kiv-master.service
mkdir -p "$work/unit"
sed "s|^ExecStart=/usr/bin/kiv-master|ExecStart=$work/root/usr/bin/kiv-master|" \
  "$work/root/usr/lib/systemd/system/kiv-master.service" >"$unit"
if systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 && ! grep -v "^$" "$work/verify.log" | grep -q .; then
  echo "ok: systemd-analyze verify accepts the unit"
else
  echo "FAILED: systemd-analyze verify:"
  cat "$work/verify.log"
  fail=1
fi
for key in "Type=simple" "Restart=always" "NoNewPrivileges=yes" "ProtectSystem=strict" "User=kiv-master" \
  "WorkingDirectory=/etc/kiv-master" "LimitNOFILE="; do
  check "unit sets $key" grep -q "^$key" "$unit"
done
exit $fail
