#!/usr/bin/env bash
# Installs, builds and runs the service in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build >/dev/null && cmake --build build -j "$(nproc)"
exec ./build/korvo -sleep=0 -enable_debug=1 "$@"
