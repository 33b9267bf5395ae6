#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then gives each fuzz target a short run.
#
# Tiers: every test carries one CTest label, so a developer can run a tier alone
# in a build folder (here build/test):
#   ctest -L unit       in-process tests, no peers, no programs (the fast tier)
#   ctest -L peer       tests against node or Python peers or the reference server
#   ctest -L process    tests that run the built programs
# For example: cd build/test && ctest -L unit -j 3 --output-on-failure
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

# One line per stage with its wall time and the CPU time of what it ran, so a
# CI log shows where the time went.
stage=
stage_start=$SECONDS
stage_cpu=0
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
step() {
  local cpu
  # times (run in this shell, not a subshell, so that it sees this shell's
  # children): user and system time of the shell, then of its children.
  times >"$times_file"
  cpu=$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } printf "%d", t }' "$times_file")
  if [ -n "$stage" ]; then
    echo "time: $stage: $((SECONDS - stage_start)) s, CPU $((cpu - stage_cpu)) s (since start $SECONDS s)"
  fi
  stage=$1
  stage_start=$SECONDS
  stage_cpu=$cpu
}

# Each test's CPU time (user + system of the test program and the children it
# waited for): CTest runs every test through scripts/test-cpu.sh, which writes
# one line per test to test-cpu.log in the build folder; after each test stage
# the costliest are listed.
export ORVO_TEST_CPU_LOG=
runner=-DCMAKE_CROSSCOMPILING_EMULATOR=$here/scripts/test-cpu.sh
cpu_report() {
  awk -v top="${ORVO_CPU_TOP:-25}" '
    $1 == "cpu" {
      cpu = $2 + $3; name = $5; sub(/^.*\//, "", name)
      for (i = 6; i <= NF; i++) if ($i ~ /^--gtest_filter=/) { name = name " " substr($i, 16) }
      total += cpu; n++; line[n] = sprintf("%8.1f %7.1f  %s", cpu, $4, name); key[n] = cpu
      split(name, w, " "); prog[w[1]] += cpu
    }
    END {
      printf "cpu: %d tests, CPU %.0f s; by program:\n", n, total
      for (p in prog) printf "cpu:   %8.1f  %s\n", prog[p], p
      printf "cpu: the %d costliest tests (CPU s, wall s, test):\n", top
      for (k = 1; k <= top && k <= n; k++) {
        best = 0; for (i = 1; i <= n; i++) if (!(i in used) && (best == 0 || key[i] > key[best])) best = i
        if (best == 0) break
        used[best] = 1; print "cpu: " line[best]
      }
    }' "$1"
}

step setup
bash scripts/setup.sh

jobs=${ORVO_JOBS:-$(nproc)}
# A fresh clone compiles the same sources under another folder: with paths
# taken relative to the clone and the folder left out of the hash, ccache
# gives it what an earlier clone on this machine compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
build=${ORVO_TEST_BUILD:-build/test}
# -O1 with line tables: sanitizer reports keep their stack traces, and the build
# stays quick on a small machine.
flags="-O1 -g1"
# Unity builds compile each target's sources in batches: about half the compile time.
unity=-DORVO_UNITY=ON
# Warnings are errors here; the ThreadSanitizer build below keeps them warnings
# (g++ 12 reports a std::optional comparison as maybe uninitialised under it).
step "ASan build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DORVO_SANITIZE=ON -DORVO_TESTS=ON -DORVO_WERROR=ON "$unity" "$runner" >/dev/null
cmake --build "$build" -j "$jobs"

# The Debian package of this build. Made where the package tests look for it,
# so that they take this one rather than make another; they also run lintian
# over it (DebianPackage.*), so it is not linted twice here.
step package
(cd "$build" && rm -rf package-test && cpack -G DEB -B package-test >/dev/null)

# Fuzz targets: clang with libFuzzer, in a build of their own.
fuzz=${ORVO_FUZZ_BUILD:-build/fuzz}
step "fuzz build"
CC=clang CXX=clang++ cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DORVO_TESTS=OFF -DORVO_FUZZ=ON "$unity" >/dev/null
targets=()
for f in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
cmake --build "$fuzz" -j "$jobs" --target "${targets[@]}"
step fuzzing
# Each target starts from a copy of its seed corpus (tests/fuzz/corpus/<target>)
# and reports the coverage it reached, so that a target that tests nothing shows.
# Five seconds each in CI (ORVO_FUZZ_SECONDS for longer runs by hand): enough to
# run the seeds and their near mutations on every change within a small machine's budget.
# A libFuzzer run uses one core: as many targets run at once as there are cores,
# each still for its own five seconds.
fuzz_one() {
  local target=$1 name corpus log seeds cov ft runs
  name=$(basename "$target")
  corpus=$(mktemp -d)
  log=$(mktemp)
  seeds=tests/fuzz/corpus/$name
  if [ -d "$seeds" ]; then cp -R "$seeds/." "$corpus/"; else echo "fuzz: $name has no seed corpus in $seeds"; fi
  if ! ASAN_OPTIONS=detect_leaks=1 "$target" -max_total_time="${ORVO_FUZZ_SECONDS:-5}" -max_len=4096 \
      -print_final_stats=1 "$corpus" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz: $name failed"
    rm -rf "$corpus" "$log"
    return 1
  fi
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz: $name: coverage ${cov:-0} (features ${ft:-0}) after ${runs:-0} runs, corpus $(find "$corpus" -type f | wc -l) inputs"
  rm -rf "$corpus" "$log"
}
fuzz_logs=$(mktemp -d)
for target in "$fuzz"/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  name=$(basename "$target")
  { fuzz_one "$target" || touch "$fuzz_logs/failed"; } >"$fuzz_logs/$name.log" 2>&1 &
done
wait
cat "$fuzz_logs"/*.log
if [ -e "$fuzz_logs/failed" ]; then rm -rf "$fuzz_logs"; exit 1; fi
rm -rf "$fuzz_logs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Many tests spend their time waiting on a peer, a server or a child program:
# twice as many tests as cores keep the cores busy.
tests_jobs=$((2 * jobs))
step "ASan tests"
cpu_log=$here/$build/test-cpu.log
: >"$cpu_log"
(cd "$build" && ORVO_TEST_CPU_LOG=$cpu_log ctest --output-on-failure -j "$tests_jobs" --timeout 900)
cpu_report "$cpu_log"

# ThreadSanitizer: the libraries and the test programs whose code runs threads
# (walker workers, relay, store, file events, heartbeat, the pass, the agent's loop), in a
# build of their own; their in-process and peer tests run again under it.
tsan=${ORVO_TSAN_BUILD:-build/tsan}
step "TSan build"
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DORVO_TSAN=ON -DORVO_TESTS=ON -DORVO_WERROR=ON "$unity" "$runner" >/dev/null
tsan_targets=(tests_Walk tests_Live tests_Store tests_Runtime tests_Heartbeat tests_Pass tests_orvo_collect tests_orvo_collect_eds)
cmake --build "$tsan" -j "$jobs" --target "${tsan_targets[@]}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp"
# Programs not built here have no labels, so -L leaves them out.
step "TSan tests"
cpu_log=$here/$tsan/test-cpu.log
: >"$cpu_log"
(cd "$tsan" && ORVO_TEST_CPU_LOG=$cpu_log ctest --output-on-failure -j "$tests_jobs" --timeout 900 -L 'unit|peer')
cpu_report "$cpu_log"
step done
