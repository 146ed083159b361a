#!/usr/bin/env bash
# The fleet benchmark: builds korvo and korvo_fleet, runs DEVICES x CHANNELS
# (default 200 x 8) in network and mount namespaces of their own
# (tests/isolated.sh; each device in a further mount namespace), through the
# sick modes given (default: every one but camera-close), prints the figures
# and draws bench/charts/fleet.png and fleet-MODE.png from the time series.
#
#   bash bench/fleet.sh [DEVICES [CHANNELS [MODE...]]]
#
# needs-list: bench
# needs: prog gnuplot from gnuplot-nox
# needs: prog unshare from util-linux
set -euo pipefail
cd "$(dirname "$0")/.."
devices=${1:-200}
channels=${2:-8}
shift $(( $# < 2 ? $# : 2 ))
build=build-bench-fleet
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVO_BENCH=ON >/dev/null
cmake --build "$build" -j "${KORVO_JOBS:-4}" --target korvo korvo_fleet >/dev/null
out=$PWD/bench/charts
tests/isolated.sh "$PWD/$build/bench/korvo_fleet" "$devices" "$channels" "$out" "$@"
cd "$out"
for dat in fleet.dat fleet-*.dat; do
  [ -e "$dat" ] || continue
  gnuplot -e "devices=$devices; channels=$channels; name='${dat%.dat}'" fleet.gp
  echo "plot: bench/charts/${dat%.dat}.png"
done
