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
# needs-list: rtsp
# needs: prog cmake from cmake
# needs: prog make from make
# needs: prog c++ from g++
# needs: prog ffmpeg from ffmpeg
# needs: prog ffprobe from ffmpeg
# needs: prog curl from curl
# needs: file /usr/bin/python3 from python3
# (the camera's needs are declared in tools/dev/rtsp-camera.py)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

check=""
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
CAMERA_PORT=${CAMERA_PORT:-8554}
HTTP_PORT=8282        # korvo's default local port
SIM_WEB=8090          # the build's default add-camera site
VIEWER_PORT=9554
PULL_SECONDS=3
build=${KORVO_DEMO_BUILD:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
state="$build/demo"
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

stage="building"
say "building"
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "${KORVO_JOBS:-$(nproc)}" --target korvo korvo-cloudsim

stage="checking ports"
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for p in 8111 5511 $SIM_WEB $VIEWER_PORT $((VIEWER_PORT + 1)) $CAMERA_PORT $HTTP_PORT; do
  if port_busy "$p"; then
    fail "port $p on 127.0.0.1 is in use; stop what uses it and run again"
  fi
done

mkdir -p "$state"
rm -f "$state"/*.log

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
"$build/tools/cloudsim/korvo-cloudsim" --viewer-port=$VIEWER_PORT >"$state/cloudsim.log" 2>&1 &
pids+=($!)
wait_log "$state/cloudsim.log" "cloudsim: ready" 10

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
"$build/korvo" -sleep=0 -config_dir="$state" -streams="$streams" "${korvo_args[@]}" \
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

What the cloud sees (Ctrl-C stops everything):
INFO
tail -n +1 -f "$state/cloudsim.log" &
pids+=($!)
wait "$korvo_pid" || true
echo "korvo ended; see $state/korvo.log" >&2
