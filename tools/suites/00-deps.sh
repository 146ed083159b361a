#!/usr/bin/env bash
# The declared dependencies: tools/check-deps.py requires every need declared
# in the tree ("# needs:" lines) to come from a package that tools/deps/*.txt
# bring in, even where it is installed by hand. Then the check itself on
# fixtures: a package left out of a copy of the lists, a need found nowhere, a
# file of no package, alternatives and /bin versus /usr/bin, the demo's
# preflight. Closing line: "deps: N passed, N failed" (the check's needs and
# these cases together).
# needs-list: core
# needs: file /usr/bin/python3 from python3
# needs: prog apt-cache from apt
# needs: prog dpkg-query from dpkg
set -uo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
root=$(pwd)
if [ ! -x /usr/bin/python3 ]; then
  echo "deps: /usr/bin/python3 is missing: apt-get install --no-install-recommends python3"
  echo "deps: 0 passed, 1 failed"
  exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
check() { /usr/bin/python3 "$root/tools/check-deps.py" --cache "$tmp/cache" "$@"; }

start=$(date +%s%N)
check >"$tmp/real.out" 2>&1
real_rc=$?
grep -v '^deps: [0-9]* passed, [0-9]* failed$' "$tmp/real.out"
read -r passed failed < <(sed -n 's/^deps: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' \
  "$tmp/real.out")
if [ -z "${passed:-}" ]; then
  echo "deps: the check ended without its count (exit $real_rc)"
  passed=0 failed=1
elif [ "$real_rc" -ne 0 ] && [ "$failed" -eq 0 ]; then
  failed=1
fi
echo "deps: the check took $(( ($(date +%s%N) - start) / 1000000 )) ms"

# --- the check on fixtures --------------------------------------------------
# A fixture tree's need lines are written here, never literally at the start
# of a line of this file (the check reads every file of the tree).
need() { printf '# needs: %s\n' "$*"; }
needs_list() { printf '# needs-list: %s\n' "$1"; }
fixture() {  # dir: an empty tree with lists core.txt (cmake only) and rtsp.txt (none)
  rm -rf "$1"
  mkdir -p "$1/tools/deps"
  echo cmake >"$1/tools/deps/core.txt"
  : >"$1/tools/deps/rtsp.txt"
}

# case_ok NAME WANT_RC OUTFILE RC PATTERN...: the run's exit status RC is
# WANT_RC and every pattern (grep -E) matches a line of its output.
case_ok() {
  local name=$1 want=$2 out=$3 rc=$4
  shift 4
  local why=""
  [ "$rc" = "$want" ] || why="exit $rc, want $want"
  for pat in "$@"; do
    grep -Eq -- "$pat" "$out" || why="${why:+$why; }no line matching '$pat'"
  done
  if [ -z "$why" ]; then
    passed=$((passed + 1))
    echo "deps case $name: ok"
  else
    failed=$((failed + 1))
    echo "deps case $name: FAILED ($why); output:"
    sed 's/^/    /' "$out"
  fi
}

# The case this check exists for: the demo camera's timeoverlay element is
# installed, but its package is left out of a copy of the lists.
cp -r tools/deps "$tmp/lists"
sed -i '/^gstreamer1.0-x\([[:space:]#]\|$\)/d' "$tmp/lists"/*.txt
check --deps "$tmp/lists" >"$tmp/a.out" 2>&1
rc=$?
case_ok gstreamer1.0-x-left-out 1 "$tmp/a.out" "$rc" \
  "FAIL GStreamer element timeoverlay \(tools/dev/rtsp-camera.py:[0-9]+\).* is in package gstreamer1.0-x, .*add gstreamer1.0-x to $tmp/lists/rtsp.txt$" \
  '^deps: [0-9]+ passed, 1 failed$'

# Owners through links and aliases, against a list of cmake alone.
f="$tmp/t1"
fixture "$f"
{
  needs_list core
  need prog cmake                 # the list's own package: met
  need file /bin/sh               # dash diverts it; dash is Essential: met
  need prog c++                   # alternatives link to /usr/bin/g++ (g++): not met
  need prog ip                    # /usr/sbin/ip, shipped as /sbin/ip (iproute2): not met
  needs_list rtsp
  need prog korvo-no-such-tool    # nowhere
  need file "$f/mine"             # a file of no package
  need prog cmake from ffmpeg     # a wrong 'from'
  need gst korvo-no-such-element from gstreamer1.0-x
  need program cmake              # not a kind
} >"$f/x.sh"
touch "$f/mine"
check --root "$f" >"$tmp/b.out" 2>&1
rc=$?
case_ok links-aliases-nowhere 1 "$tmp/b.out" "$rc" \
  "program c\+\+ \(x.sh:4\): /usr/bin/g\+\+ is in package g\+\+, .*add g\+\+ to tools/deps/core.txt$" \
  "program ip \(x.sh:5\): /usr/s?bin/ip is in package iproute2, .*add iproute2 to tools/deps/core.txt$" \
  "program korvo-no-such-tool \(x.sh:7\): not found on this machine; install the package that has it and add it to tools/deps/rtsp.txt$" \
  "file $f/mine \(x.sh:8\): $f/mine belongs to no Debian package" \
  "program cmake \(x.sh:9\): .* is in package cmake, which ffmpeg does not bring in" \
  "GStreamer element korvo-no-such-element \(x.sh:10\): not found on this machine; install gstreamer1.0-x and add it to tools/deps/rtsp.txt$" \
  "x.sh:11: cannot read" \
  '^deps: 2 passed, 7 failed$'

# A need line before any list line, a list that does not exist, and a suite
# that declares nothing.
f="$tmp/t2"
fixture "$f"
{ need prog cmake; needs_list nosuch; need prog cmake; } >"$f/y.sh"
mkdir -p "$f/tools/suites"
echo 'echo "a suite using nothing?"' >"$f/tools/suites/10-quiet.sh"
check --root "$f" >"$tmp/c.out" 2>&1
rc=$?
case_ok undeclared 1 "$tmp/c.out" "$rc" "y.sh:1: no '# needs-list: NAME' line above it" \
  "program cmake \(y.sh:3\): no list tools/deps/nosuch.txt" \
  "tools/suites/10-quiet.sh declares nothing it uses" '^deps: 0 passed, 3 failed$'

# The demo's preflight: present needs say nothing; a missing one names its
# package and the command that installs it.
f="$tmp/t3"
fixture "$f"
{ needs_list core; need prog cmake; need file /bin/sh; } >"$f/ok.sh"
{ needs_list rtsp; need prog cmake; need gst korvo-no-such-element from gstreamer1.0-x; } >"$f/no.sh"
check --here "$f/ok.sh" >"$tmp/d.out" 2>&1
rc=$?
[ -s "$tmp/d.out" ] && rc="$rc, and printed"
case_ok preflight-present 0 "$tmp/d.out" "$rc"
check --here "$f/ok.sh" "$f/no.sh" >"$tmp/e.out" 2>&1
rc=$?
case_ok preflight-missing 1 "$tmp/e.out" "$rc" \
  '^missing GStreamer element korvo-no-such-element \(from package gstreamer1.0-x\): apt-get install --no-install-recommends gstreamer1.0-x$'

echo "deps: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
