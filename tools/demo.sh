#!/usr/bin/env bash
# The whole road on one machine: installs what is needed, builds, then starts
# the cloud simulator (korvo-cloudsim), a demo RTSP camera (GStreamer) and
# korvo, whose build defaults already point at the simulator on 127.0.0.1.
# Pulls a few seconds of the stream through the cloud to show it works, then
# stays up until Ctrl-C and stops everything it started.
# Extra arguments go to korvo (for example -enable_debug=1 or -http_camera_mode=0).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

CAMERA_PORT=${CAMERA_PORT:-8554}
HTTP_PORT=8282        # korvo's default local port
SIM_WEB=8090          # the build's default add-camera site
VIEWER_PORT=9554
state="$root/build/demo"

say() { printf '\033[1m== %s\033[0m\n' "$*"; }

say "installing packages (tools/deps/*.txt)"
bash tools/install-deps.sh
say "building"
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target korvo korvo-cloudsim

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for p in 8111 5511 $SIM_WEB $VIEWER_PORT $((VIEWER_PORT + 1)) $CAMERA_PORT $HTTP_PORT; do
  if port_busy "$p"; then
    echo "port $p on 127.0.0.1 is in use; stop what uses it and run again" >&2
    exit 1
  fi
done

mkdir -p "$state"
rm -f "$state"/*.log
pids=()
cleanup() {
  trap - EXIT
  echo
  say "stopping"
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo "logs are in $state"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_log() {  # file pattern seconds
  for _ in $(seq $(($3 * 10))); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1:" >&2
  tail -20 "$1" >&2
  return 1
}

say "starting the cloud simulator"
./build/tools/cloudsim/korvo-cloudsim --viewer-port=$VIEWER_PORT >"$state/cloudsim.log" 2>&1 &
pids+=($!)
wait_log "$state/cloudsim.log" "cloudsim: ready" 10

say "starting the demo camera (GStreamer RTSP server on port $CAMERA_PORT)"
ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 30 -c:v libx264 \
  -profile:v baseline -g 25 -pix_fmt yuv420p "$state/testsrc.mp4"
/usr/bin/python3 tools/rtsp-camera.py --port "$CAMERA_PORT" --file "$state/testsrc.mp4" \
  >"$state/camera.log" 2>&1 &
pids+=($!)
wait_log "$state/camera.log" "rtsp-camera: ready" 20

say "starting korvo"
streams="rtsp://127.0.0.1:$CAMERA_PORT/live,rtsp://127.0.0.1:$CAMERA_PORT/file"
./build/korvo -sleep=0 -config_dir="$state" -streams="$streams" "$@" >"$state/korvo.log" 2>&1 &
pids+=($!)

# Both channels registered with the simulator.
for _ in $(seq 300); do
  n=$(curl -s "http://127.0.0.1:$SIM_WEB/channels.json" | grep -c '"state":"registered"' || true)
  [ "$n" -ge 2 ] && break
  if ! kill -0 "${pids[2]}" 2>/dev/null; then
    echo "korvo stopped:" >&2
    tail -20 "$state/korvo.log" >&2
    exit 1
  fi
  sleep 0.1
done
viewer1=$(curl -s "http://127.0.0.1:$SIM_WEB/channels.json" |
  sed -n 's/.*"viewer_url":"\(rtsp:[^"]*\/live\)".*/\1/p' | head -1)
viewer2=$(curl -s "http://127.0.0.1:$SIM_WEB/channels.json" |
  sed -n 's/.*"viewer_url":"\(rtsp:[^"]*\/file\)".*/\1/p' | head -1)
if [ -z "$viewer1" ]; then
  echo "korvo's channels did not register with the simulator; see $state/*.log" >&2
  tail -20 "$state/korvo.log" >&2
  exit 1
fi

say "pulling 3 seconds of channel 1 through the cloud"
ffprobe -v error -rtsp_transport tcp -read_intervals %+3 -count_frames \
  -show_entries stream=codec_name,width,height,nb_read_frames -of default=noprint_wrappers=1 \
  "$viewer1" || echo "(ffprobe failed; see $state/*.log)"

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
wait "${pids[2]}" || true
echo "korvo ended; see $state/korvo.log" >&2
