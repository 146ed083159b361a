#!/usr/bin/env bash
# Memory footprint of the running service: starts the given korvo binary with
# N channels against the cloud simulator on 127.0.0.1 (korvo-cloudsim, the
# cloud's fakes as a program: its balancer on the build's balancer port, read
# from korvo.ports beside BINARY), waits until all N channels are registered
# and the status file is written, asks the local HTTP server for the status
# once, then prints the process's resident and virtual size.
#
#   bench/footprint.sh [-e "qemu-arm -L /usr/arm-linux-gnueabihf"] [-c CLOUDSIM] BINARY [N...]
#
# CLOUDSIM defaults to the native build's, build/tools/cloudsim/korvo-cloudsim
# (cmake --build build --target korvo-cloudsim).
# N defaults to "2 16". With -e the binary runs under that emulator: the sizes
# are then those of the emulator process, which hosts the service, followed by
# the guest's share of them (see guest_share). Output, one line per N:
#   footprint: channels=N rss_kb=.. hwm_kb=.. vsz_kb=.. threads=.. bin_bytes=..
#              [emulated guest_rss_kb=.. guest_vsz_kb=..]
# Runs in network and mount namespaces of its own (tests/isolated.sh, as the
# tests that start korvo): the service's lock file and the balancer port are
# then its alone. The binary must not lie under /tmp (the namespaces' /tmp is
# a fresh one).
# needs-list: bench
# needs: file /usr/bin/python3 from python3
set -euo pipefail
iso="$(dirname "$0")/../tests/isolated.sh"
if [ "${KORVO_TEST_NETNS:-}" != own ] && sh "$iso" true 2>/dev/null; then
  exec sh "$iso" bash "$0" "$@"
fi
emu=""
sim="$(dirname "$0")/../build/tools/cloudsim/korvo-cloudsim"
while :; do
  case "${1:-}" in
    -e) emu=$2; shift 2 ;;
    -c) sim=$2; shift 2 ;;
    *) break ;;
  esac
done
bin=$(readlink -f "${1:?usage: $0 [-e EMULATOR] [-c CLOUDSIM] BINARY [N...]}")
shift
counts=${*:-2 16}
py=/usr/bin/python3
[ -x "$py" ] || py=python3
[ -x "$sim" ] || { echo "footprint: no cloud simulator at $sim (-c CLOUDSIM)" >&2; exit 2; }
ports="$(dirname "$bin")/korvo.ports"
api_port=$(sed -n 's/^KORVO_API_PORT=//p' "$ports" 2>/dev/null || true)
[ -n "$api_port" ] || { echo "footprint: no KORVO_API_PORT in $ports (the build writes it)" >&2; exit 2; }

work=$(mktemp -d /tmp/korvo-footprint-XXXXXX)
cloud_pid=""
korvo_pid=""
cleanup() {
  [ -n "$korvo_pid" ] && kill -9 "$korvo_pid" 2>/dev/null && wait "$korvo_pid" 2>/dev/null
  [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null && wait "$cloud_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # wait_for SECONDS COMMAND...: polls COMMAND every 0.2 s
  local end=$(( $(date +%s) + $1 )); shift
  until "$@"; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.2
  done
}
registered() { [ "$(grep -c ' registered (uri .*, registration 1,' "$work/cloud.log")" -ge "$1" ]; }
free_port() { "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
field() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$korvo_pid/status"; }

# Under an emulator the process is the emulator's: its own code, translation
# cache and the 4 GiB it reserves for a 32-bit guest count too. The guest's
# share (what the service itself maps and touches) is the part of the
# process's mappings inside the guest's address range, found from where the
# emulator mapped the binary's first segment: 4 GiB from there for a 32-bit
# guest; for a 64-bit one (mapped at its own addresses, its stacks and other
# mappings from 0x5500000000 up) the first TiB, far below the emulator's own
# mappings. Prints "guest_rss_kb=.. guest_vsz_kb=..".
guest_share() {
  local vaddr bits
  vaddr=$(readelf -lW "$bin" | awk '$1 == "LOAD" { print $3; exit }')
  bits=$(readelf -hW "$bin" | awk '$1 == "Class:" { print ($2 == "ELF64") ? 40 : 32 }')
  "$py" - "$korvo_pid" "$bin" "$vaddr" "$bits" <<'PY'
import sys
pid, binpath, vaddr, bits = sys.argv[1], sys.argv[2], int(sys.argv[3], 16), int(sys.argv[4])
maps = []
cur = None
for line in open("/proc/%s/smaps" % pid):
    f = line.split()
    if "-" in f[0] and len(f) >= 5 and ":" in f[3]:
        lo, hi = (int(x, 16) for x in f[0].split("-"))
        cur = {"lo": lo, "hi": hi, "perm": f[1], "off": int(f[2], 16),
               "path": f[5] if len(f) > 5 else "", "rss": 0}
        maps.append(cur)
    elif f[0] == "Rss:" and cur is not None:
        cur["rss"] = int(f[1])
first = [m for m in maps if m["path"] == binpath and m["off"] == 0]
if not first:
    print("guest_rss_kb=? guest_vsz_kb=?"); sys.exit(0)
base = first[0]["lo"] - vaddr
inside = [m for m in maps if base <= m["lo"] and m["hi"] <= base + (1 << bits)
          and m["perm"] != "---p"]
print("guest_rss_kb=%d guest_vsz_kb=%d" % (sum(m["rss"] for m in inside),
      sum(m["hi"] - m["lo"] for m in inside) // 1024))
PY
}

for n in $counts; do
  : > "$work/cloud.log"
  "$sim" --balancer-port="$api_port" --relay-port=0 --web-port=0 --viewer-port=0 \
    > "$work/cloud.log" 2>&1 &
  cloud_pid=$!
  wait_for 10 grep -q '^cloudsim: ready' "$work/cloud.log" || { cat "$work/cloud.log"; exit 1; }
  streams=""
  for i in $(seq 1 "$n"); do streams="$streams${streams:+,}rtsp://admin:pw@127.0.0.1:554/ch$i/0"; done
  http=$(free_port)
  mkdir -p "$work/cfg"
  # shellcheck disable=SC2086
  $emu "$bin" -sleep=0 -mac_string=FOOTPRINT0001 -config_dir="$work/cfg" -http_port="$http" \
    -streams="$streams" > "$work/korvo.log" 2>&1 &
  korvo_pid=$!
  if ! wait_for 120 registered "$n"; then
    echo "footprint: channels=$n did not register" >&2; tail -5 "$work/korvo.log" >&2; exit 1
  fi
  wait_for 30 test -s "$work/cfg/status.cloud" || echo "footprint: no status file yet" >&2
  "$py" -c "import urllib.request as u; u.urlopen('http://127.0.0.1:$http/status/json', timeout=10).read()" \
    || echo "footprint: status request failed" >&2
  sleep 1
  echo "footprint: channels=$n rss_kb=$(field VmRSS) hwm_kb=$(field VmHWM) vsz_kb=$(field VmSize)" \
       "threads=$(field Threads) bin_bytes=$(stat -c %s "$bin")${emu:+ emulated $(guest_share)}"
  kill -9 "$korvo_pid"; wait "$korvo_pid" 2>/dev/null || true; korvo_pid=""
  kill "$cloud_pid"; wait "$cloud_pid" 2>/dev/null || true; cloud_pid=""
  rm -rf "$work/cfg"
done
