#!/usr/bin/env bash
# The whole road on one machine: installs what is needed, checks that every
# program and GStreamer element it uses is there, builds, then starts the
# cloud simulator (korvo-cloudsim), a demo RTSP camera (GStreamer) and korvo,
# whose build defaults already point at the simulator on 127.0.0.1.
# Pulls a few seconds of the stream through the cloud to show it works, then
# stays up until Ctrl-C and stops everything it started.
# Extra arguments go to korvo (for example -enable_debug=1 or -http_camera_mode=0).
#
# --check (first argument): no questions, no waiting for Ctrl-C. Starts
# everything, pulls a few seconds of each channel through the cloud and
# straight from the camera, compares codec, picture size and frame count,
# stops everything and exits 0 or 1 with one closing line saying why:
# "demo check: passed: ..." or "demo check: failed: ...".
# KORVO_DEMO_BUILD names the build directory (default build).
#
# --tls (after --check, or first): the cloud link inside TLS, as an operator
# runs it: Debian's haproxy in front of the simulator's balancer and relay
# (which stay plain), holding a P-256 key made at start; korvo built in a
# build directory of its own (<build>-tls) with that key's pin
# (KORVO_CLOUD_PINS), so it talks TLS to both and to nothing else.
#
# needs-list: rtsp
# needs: prog cmake from cmake
# needs: prog make from make
# needs: prog c++ from g++
# needs: prog ffmpeg from ffmpeg
# needs: prog ffprobe from ffmpeg
# needs: prog curl from curl
# needs: file /usr/bin/python3 from python3
# needs-list: tls
# needs: prog haproxy from haproxy
# needs: prog openssl from openssl
# (the camera's needs are declared in tools/dev/rtsp-camera.py)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

check=""
tls=""
while [ "${1:-}" = "--check" ] || [ "${1:-}" = "--tls" ]; do
  [ "$1" = "--check" ] && check=1
  [ "$1" = "--tls" ] && tls=1
  shift
done
CAMERA_PORT=${CAMERA_PORT:-8554}
HTTP_PORT=8282        # korvo's default local port
SIM_WEB=8090          # the build's default add-camera site
VIEWER_PORT=9554
PULL_SECONDS=3
build=${KORVO_DEMO_BUILD:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
korvo_build=$build
[ -z "$tls" ] || korvo_build="$build-tls"
state="$korvo_build/demo"
started=$(date +%s)
stage="starting"
verdict=""

say() {
  if [ -n "$check" ]; then echo "== $*"; else printf '\033[1m== %s\033[0m\n' "$*"; fi
}
# The closing line of --check; the first verdict stands.
verdict() {
  [ -n "$verdict" ] && return 0
  verdict="demo check: $1 ($(($(date +%s) - started)) s)"
}
fail() {  # why: one line; ends the demo
  if [ -n "$check" ]; then verdict "failed: $1"; else echo "$1" >&2; fi
  exit 1
}

pids=()
cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  [ -n "$check" ] || echo
  if [ ${#pids[@]} -gt 0 ]; then
    say "stopping"
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
      kill "${pids[$i]}" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    echo "logs are in $state"
  fi
  if [ -n "$check" ]; then
    [ "$rc" -eq 0 ] || verdict "failed: $stage ended with exit $rc; see $state/*.log"
    echo "$verdict"
  fi
  exit "$rc"
}
on_signal() {
  [ -z "$check" ] || fail "stopped by a signal while $stage"
  exit 130
}
trap cleanup EXIT
trap on_signal INT TERM HUP

stage="installing packages"
say "installing packages (tools/deps/*.txt)"
bash tools/install-deps.sh || echo "(installing failed; checking what is missing)" >&2

stage="checking what the demo uses"
say "checking programs and GStreamer elements"
[ -x /usr/bin/python3 ] ||
  fail "missing /usr/bin/python3 (from package python3): apt-get install --no-install-recommends python3"
# One line for each missing thing, naming its package and how to install it.
if ! missing=$(/usr/bin/python3 tools/check-deps.py --here tools/demo.sh tools/dev/rtsp-camera.py); then
  echo "$missing" >&2
  [ -n "$check" ] || exit 1
  more=$(($(echo "$missing" | wc -l) - 1))
  fail "$(echo "$missing" | head -1)$([ "$more" -gt 0 ] && echo " (and $more more)")"
fi

mkdir -p "$state"
rm -f "$state"/*.log
if [ -n "$tls" ]; then
  # The cloud's key, made anew at every start, and its pin: the SHA-256 of
  # the key's DER SubjectPublicKeyInfo, in hex.
  stage="making the cloud's TLS key"
  say "making the cloud's TLS key (ECDSA P-256) and its pin"
  openssl ecparam -name prime256v1 -genkey -noout -out "$state/cloud.key" 2>"$state/openssl.log" &&
    openssl req -new -x509 -key "$state/cloud.key" -subj /CN=korvo-demo-cloud -days 3650 \
      -out "$state/cloud.crt" 2>>"$state/openssl.log" ||
    fail "openssl could not make a key; see $state/openssl.log"
  cat "$state/cloud.crt" "$state/cloud.key" >"$state/cloud.pem"
  pin=$(openssl pkey -in "$state/cloud.key" -pubout -outform DER | sha256sum | cut -d' ' -f1)
  echo "   pin: $pin"
fi

stage="building"
say "building"
jobs=${KORVO_JOBS:-$(nproc)}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target korvo korvo-cloudsim
if [ -n "$tls" ]; then
  say "building korvo with the cloud's pin (in $korvo_build)"
  cmake -S . -B "$korvo_build" -DKORVO_TESTS=OFF -DKORVO_CLOUD_PINS="$pin" >/dev/null
  cmake --build "$korvo_build" -j "$jobs" --target korvo
fi
# The cloud's ports korvo was built with (korvo.ports beside the binary). With
# --tls the terminator holds them and passes the bytes inside to the
# simulator's, one above.
build_port() { sed -n "s/^$1=//p" "$korvo_build/korvo.ports"; }
BALANCER_PORT=$(build_port KORVO_API_PORT)
RELAY_PORT=$(build_port KORVO_CLOUD_PORT)
SIM_BALANCER=$BALANCER_PORT
SIM_RELAY=$RELAY_PORT
[ -z "$tls" ] || { SIM_BALANCER=$((BALANCER_PORT + 1)); SIM_RELAY=$((RELAY_PORT + 1)); }

stage="checking ports"
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for p in $BALANCER_PORT $RELAY_PORT $SIM_BALANCER $SIM_RELAY $SIM_WEB $VIEWER_PORT $((VIEWER_PORT + 1)) $CAMERA_PORT $HTTP_PORT; do
  if port_busy "$p"; then
    fail "port $p on 127.0.0.1 is in use; stop what uses it and run again"
  fi
done

wait_log() {  # file pattern seconds
  for _ in $(seq $(($3 * 10))); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1:" >&2
  tail -20 "$1" >&2
  fail "timed out waiting for '$2' in $1"
}

stage="starting the cloud simulator"
say "starting the cloud simulator"
sim_args=(--viewer-port=$VIEWER_PORT)
[ -z "$tls" ] ||
  sim_args+=(--balancer-port=$SIM_BALANCER --relay-port=$SIM_RELAY --relay-named-port=$RELAY_PORT)
"$build/tools/cloudsim/korvo-cloudsim" "${sim_args[@]}" >"$state/cloudsim.log" 2>&1 &
pids+=($!)
wait_log "$state/cloudsim.log" "cloudsim: ready" 10

if [ -n "$tls" ]; then
  # haproxy in TCP mode: TLS 1.2 and up on the cloud's ports, the bytes inside
  # passed to the simulator unchanged. Its statistics port counts handshakes.
  stage="starting the TLS terminator"
  say "starting the TLS terminator (haproxy: $BALANCER_PORT -> $SIM_BALANCER, $RELAY_PORT -> $SIM_RELAY)"
  STATS_PORT=8113
  cat >"$state/haproxy.cfg" <<CFG
global
  maxconn 1024
  stats socket ipv4@127.0.0.1:$STATS_PORT level user
defaults
  mode tcp
  timeout connect 5s
  timeout client 1h
  timeout server 1h
frontend balancer
  bind 127.0.0.1:$BALANCER_PORT ssl crt $state/cloud.pem ssl-min-ver TLSv1.2
  default_backend balancer
backend balancer
  server cloudsim 127.0.0.1:$SIM_BALANCER
frontend relay
  bind 127.0.0.1:$RELAY_PORT ssl crt $state/cloud.pem ssl-min-ver TLSv1.2
  default_backend relay
backend relay
  server cloudsim 127.0.0.1:$SIM_RELAY
CFG
  haproxy -db -f "$state/haproxy.cfg" >"$state/haproxy.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do port_busy "$RELAY_PORT" && port_busy "$BALANCER_PORT" && break; sleep 0.1; done
  port_busy "$RELAY_PORT" || fail "haproxy did not start; see $state/haproxy.log"
fi
# Full handshakes the terminator made (0 without one; resumed sessions are not counted).
handshakes() {
  [ -n "$tls" ] || { echo 0; return; }
  { exec 3<>"/dev/tcp/127.0.0.1/$STATS_PORT" && echo "show info" >&3 &&
    sed -n 's/^CumSslConns: //p' <&3; exec 3<&-; } 2>/dev/null || echo 0
}

stage="starting the demo camera"
say "starting the demo camera (GStreamer RTSP server on port $CAMERA_PORT)"
ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 30 -c:v libx264 \
  -profile:v baseline -g 25 -pix_fmt yuv420p "$state/testsrc.mp4"
/usr/bin/python3 tools/dev/rtsp-camera.py --port "$CAMERA_PORT" --file "$state/testsrc.mp4" \
  >"$state/camera.log" 2>&1 &
pids+=($!)
wait_log "$state/camera.log" "rtsp-camera: ready" 20

stage="starting korvo"
say "starting korvo"
streams="rtsp://127.0.0.1:$CAMERA_PORT/live,rtsp://127.0.0.1:$CAMERA_PORT/file"
# korvo's identifier is eth0's hardware address by default; without an eth0
# it would end at once, so the demo names one unless the arguments do.
korvo_args=("$@")
if ! grep -q "^ *eth0:" /proc/net/dev &&
  ! printf '%s\n' "$@" | grep -q -- '^-\(mac_string\|enable_mac\|enable_ezviz\)='; then
  echo "   (no eth0 here: korvo takes the identifier KORVODEMO0001, -mac_string=)"
  korvo_args=(-mac_string=KORVODEMO0001 "$@")
fi
"$korvo_build/korvo" -sleep=0 -config_dir="$state" -streams="$streams" "${korvo_args[@]}" \
  >"$state/korvo.log" 2>&1 &
pids+=($!)
korvo_pid=$!

# Both channels registered with the simulator.
stage="waiting for korvo's channels to register"
for _ in $(seq 300); do
  n=$( { curl -s "http://127.0.0.1:$SIM_WEB/channels.json" | grep -o '"state":"registered"' ||
    true; } | wc -l)
  [ "$n" -ge 2 ] && break
  if ! kill -0 "$korvo_pid" 2>/dev/null; then
    tail -20 "$state/korvo.log" >&2
    fail "korvo stopped; see $state/korvo.log"
  fi
  sleep 0.1
done
viewer_url() {  # camera path -> the channel's viewer address at the simulator
  { curl -s "http://127.0.0.1:$SIM_WEB/channels.json" |
    grep -o "\"viewer_url\":\"rtsp:[^\"]*$1\"" | head -1 | sed 's/^"viewer_url":"//; s/"$//'; } ||
    true
}
viewer1=$(viewer_url /live)
viewer2=$(viewer_url /file)
if [ -z "$viewer1" ] || [ -z "$viewer2" ]; then
  tail -20 "$state/korvo.log" >&2
  fail "korvo's channels did not register with the simulator; see $state/*.log"
fi

# "codec width height frames" of PULL_SECONDS of a stream, or a line why not.
pull() {
  local out
  if ! out=$(timeout 60 ffprobe -v error -rtsp_transport tcp -read_intervals "%+$PULL_SECONDS" \
      -select_streams v:0 -count_frames \
      -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$1" 2>&1); then
    echo "ffprobe $1 failed: $(echo "$out" | grep -v '^[[:space:]]*$' | tail -1)"
    return 1
  fi
  echo "$out" | tail -1 | tr ',' ' '
}

if [ -z "$check" ]; then
  say "pulling $PULL_SECONDS seconds of channel 1 through the cloud"
  ffprobe -v error -rtsp_transport tcp -read_intervals "%+$PULL_SECONDS" -count_frames \
    -show_entries stream=codec_name,width,height,nb_read_frames \
    -of default=noprint_wrappers=1 "$viewer1" || echo "(ffprobe failed; see $state/*.log)"
else
  # Each channel through the cloud beside the camera's own stream. The live
  # pattern is read from wherever it is when the pull starts, so the frame
  # counts may differ by a few; the file starts anew for every client.
  summary=""
  n=0
  for pair in "/live $viewer1" "/file $viewer2"; do
    read -r path via <<<"$pair"
    n=$((n + 1))
    stage="pulling channel $n ($path)"
    say "pulling $PULL_SECONDS s of channel $n ($path) from the camera and through the cloud"
    direct=$(pull "rtsp://127.0.0.1:$CAMERA_PORT$path") || fail "channel $n ($path) from the camera: $direct"
    cloud=$(pull "$via") || fail "channel $n ($path) through the cloud: $cloud"
    echo "   camera: $direct   cloud: $cloud"
    read -r dc dw dh df <<<"$direct"
    read -r cc cw ch cf <<<"$cloud"
    [ "$cc $cw $ch" = "$dc $dw $dh" ] ||
      fail "channel $n ($path): through the cloud $cc ${cw}x$ch, from the camera $dc ${dw}x$dh"
    want=$((PULL_SECONDS * 25 / 2))
    [ "${df:-0}" -ge "$want" ] ||
      fail "channel $n ($path): only ${df:-0} frames from the camera in $PULL_SECONDS s"
    diff=$((cf - df))
    slack=$((df / 5 > 5 ? df / 5 : 5))
    [ "${diff#-}" -le "$slack" ] ||
      fail "channel $n ($path): $cf frames through the cloud, $df from the camera (more than $slack apart)"
    summary="$summary${summary:+; }channel $n $path $cc ${cw}x$ch $cf frames (camera $df)"
  done
  stage="stopping"
  if [ -n "$tls" ]; then
    ! grep -q "TLS with" "$state/korvo.log" ||
      fail "korvo logged a TLS failure: $(grep -m1 "TLS with" "$state/korvo.log")"
    n=$(handshakes)
    [ "${n:-0}" -ge 1 ] || fail "the terminator counted no TLS handshake"
    summary="through TLS ($n full handshakes at the terminator, pin ${pin:0:16}...); $summary"
  fi
  verdict "passed: $summary"
  exit 0
fi

cat <<INFO

korvo runs against the local cloud:
  korvo's page (add the camera):  http://127.0.0.1:$HTTP_PORT/
  korvo's status JSON:            http://127.0.0.1:$HTTP_PORT/status/json
  the cloud's page:               http://127.0.0.1:$SIM_WEB/   (table: /channels.json, add-camera requests: /added.json)
  watch channel 1 (live source):  ffplay -rtsp_transport tcp $viewer1
  watch channel 2 (file):         ffplay -rtsp_transport tcp ${viewer2:-"(not registered)"}
  logs:                           $state/{cloudsim,camera,korvo}.log
INFO
[ -z "$tls" ] || cat <<INFO
  the cloud link is TLS:          haproxy on $BALANCER_PORT and $RELAY_PORT ($state/haproxy.cfg), key $state/cloud.key
                                  korvo built with -DKORVO_CLOUD_PINS=$pin ($korvo_build)
                                  full TLS handshakes so far: $(handshakes)
INFO
cat <<INFO

What the cloud sees (Ctrl-C stops everything):
INFO
tail -n +1 -f "$state/cloudsim.log" &
pids+=($!)
wait "$korvo_pid" || true
echo "korvo ended; see $state/korvo.log" >&2
