#!/usr/bin/env bash
# The README's first command, tested: tools/demo.sh --check in a private
# network namespace with its own /tmp, so its fixed ports and korvo's lock
# file are its own. Two cases: the demo camera's timeoverlay element hidden
# (its package gstreamer1.0-x "missing"): the demo stops before starting
# anything, naming the package; the whole demo, each channel pulled
# through the cloud and compared with the camera's own stream; and the same
# with the cloud link in TLS (tools/demo.sh --tls: haproxy, a pinned build).
# Skips, with one line, where namespaces cannot be made.
# Closing line: "demo: N passed, N failed".
# needs-list: cloud
# needs: file /usr/bin/unshare from util-linux
# needs: prog mount from mount
# needs: prog ip from iproute2
set -uo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
root=$(pwd)
# The native suite's build (a no-op after it).
export KORVO_DEMO_BUILD=${KORVO_DEMO_BUILD:-build-ci/native}
# Not under /tmp: the namespace gets a /tmp of its own.
mkdir -p build-ci
tmp=$(mktemp -d "$root/build-ci/demo-suite-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

if ! err=$(unshare -n -m --propagation private \
    bash -c 'mount -t tmpfs tmpfs /tmp && ip link set lo up' 2>&1); then
  echo "demo: skipped: cannot make a private network namespace with its own /tmp" \
    "($(echo "$err" | tail -1)); run 'bash tools/demo.sh --check' by hand where its ports are free"
  echo "demo: 0 passed, 0 failed"
  exit 0
fi
# COMMAND... in a new network namespace (lo up, an eth0 where the kernel
# allows one: korvo's default identifier) with a tmpfs on /tmp.
isolated() {
  unshare -n -m --propagation private bash -c '
    mount -t tmpfs -o size=1g tmpfs /tmp && ip link set lo up || exit 1
    ip link add eth0 type dummy 2>/dev/null ||
      ip link add eth0 type veth peer name korvo-peer0 2>/dev/null || true
    exec "$@"' isolated "$@"
}

passed=0
failed=0
verdict() {  # name ok|why
  if [ "$2" = ok ]; then
    passed=$((passed + 1))
    echo "demo case $1: ok"
  else
    failed=$((failed + 1))
    echo "demo case $1: FAILED: $2"
  fi
}

# 1. Every GStreamer plugin but the one with timeoverlay: the preflight names
# its package before anything starts.
core=$(ls /usr/lib/*/gstreamer-1.0/libgstcoreelements.so 2>/dev/null | head -1)
if [ -z "$core" ]; then
  verdict missing-element "GStreamer's plugin directory not found"
else
  mkdir -p "$tmp/plugins"
  for so in "$(dirname "$core")"/*.so; do
    [ "$(basename "$so")" = libgstpango.so ] || ln -s "$so" "$tmp/plugins/"
  done
  GST_PLUGIN_SYSTEM_PATH_1_0="$tmp/plugins" GST_PLUGIN_PATH_1_0="" \
    GST_REGISTRY_1_0="$tmp/registry.bin" \
    isolated timeout 300 bash tools/demo.sh --check >"$tmp/missing.log" 2>&1
  rc=$?
  sed 's/^/  | /' "$tmp/missing.log" | grep -v '^  | \[' | tail -8
  last=$(tail -1 "$tmp/missing.log")
  if [ "$rc" -ne 1 ]; then
    verdict missing-element "exit $rc, want 1"
  elif ! echo "$last" | grep -q '^demo check: failed: missing GStreamer element timeoverlay (from package gstreamer1.0-x): apt-get install --no-install-recommends gstreamer1.0-x '; then
    verdict missing-element "closing line: $last"
  elif grep -q '^== \(building\|starting\)' "$tmp/missing.log"; then
    verdict missing-element "it went on after the preflight"
  else
    verdict missing-element ok
  fi
fi

# One run of the demo's check: NAME, its build tree (for korvo's log), the
# pattern its closing line must match, then demo.sh's arguments.
demo_check() {
  local name=$1 build=$2 pattern=$3 rc last
  shift 3
  local start
  start=$(date +%s)
  isolated timeout 900 bash tools/demo.sh "$@" >"$tmp/$name.log" 2>&1
  rc=$?
  grep -v '^\[' "$tmp/$name.log" | sed 's/^/  | /' | tail -20
  last=$(tail -1 "$tmp/$name.log")
  echo "demo: tools/demo.sh $* took $(($(date +%s) - start)) s"
  if [ "$rc" -ne 0 ]; then
    verdict "$name" "exit $rc: $last"
    echo "  korvo's log, last lines:"
    tail -15 "$build/demo/korvo.log" 2>/dev/null | sed 's/^/  | /'
  elif ! echo "$last" | grep -q "$pattern"; then
    verdict "$name" "closing line: $last"
  else
    verdict "$name" ok
  fi
}

# 2. The whole demo.
demo_check check "$KORVO_DEMO_BUILD" \
  '^demo check: passed: channel 1 /live .*; channel 2 /file ' --check

# 3. The whole demo with the cloud link in TLS: haproxy in front of the
# simulator, korvo built with the pin of a key made at start.
demo_check tls "$KORVO_DEMO_BUILD-tls" \
  '^demo check: passed: through TLS (.*); channel 1 /live .*; channel 2 /file ' --check --tls

echo "demo: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
