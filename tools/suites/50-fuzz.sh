#!/usr/bin/env bash
# libFuzzer targets (clang, ASan + UBSan), each for a bounded time, starting
# from the seed corpora in tests/fuzz/corpus/. The seeds are copied, never
# changed; a crash input is kept in build-ci/fuzz/artifacts/ and fails the
# suite (add it to the target's corpus as a regression case once fixed).
# KORVO_FUZZ_SECONDS sets the time per target (default 20). Closing line:
# "fuzz: N passed, N failed" (one per target).
# needs-list: faults
# needs: prog clang
# needs: prog clang++
# needs: file /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a
# needs: file /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.asan-x86_64.a
# needs: file /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.ubsan_standalone-x86_64.a
set -uo pipefail
cd "${KORVO_ROOT:-$(dirname "$0")/../..}"
secs=${KORVO_FUZZ_SECONDS:-20}
out=build-ci/fuzz
cmake -S . -B "$out" -DKORVO_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 1
cmake --build "$out" --target fuzz_all -j "${KORVO_JOBS:-2}" || exit 1
rm -rf "$out/work" "$out/artifacts"
mkdir -p "$out/artifacts"
targets=$(sed -n 's/^set(KORVO_FUZZ_TARGETS \(.*\))$/\1/p' tests/fuzz/CMakeLists.txt)
# Runs one target for its time; its exit status goes to $out/$t.rc.
fuzz_one() {
  local t=$1
  mkdir -p "$out/work/$t"
  cp tests/fuzz/corpus/"$t"/* "$out/work/$t/"
  # close_fd_mask=3: the service's log lines stay out of the way; libFuzzer
  # and the sanitizers still report on their own copy of standard error.
  "$out/tests/fuzz/fuzz_$t" -max_total_time="$secs" -close_fd_mask=3 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$out/artifacts/$t-" "$out/work/$t" >"$out/$t.log" 2>&1
  echo $? >"$out/$t.rc"
}
# The targets run side by side, KORVO_JOBS at a time (each keeps one core
# busy for its time); results are reported in the list's order.
running=0
for t in $targets; do
  fuzz_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "${KORVO_JOBS:-2}" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait
passed=0
failed=0
for t in $targets; do
  log="$out/$t.log"
  rc=$(cat "$out/$t.rc" 2>/dev/null || echo 1)
  done_line=$(grep -E '^#[0-9]+.*DONE' "$log" | tail -1)
  if [ "$rc" -eq 0 ]; then
    passed=$((passed + 1))
    echo "fuzz $t: ok ${done_line}"
  else
    failed=$((failed + 1))
    echo "fuzz $t: FAILED (exit $rc)"
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -20
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
