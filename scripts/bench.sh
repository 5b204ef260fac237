#!/usr/bin/env bash
# bench.sh [BUILD_DIR]: builds the benchmarks and runs every one of them.
#
# BUILD_DIR (default: build) is configured from its preset (scripts/configure.sh;
# optimised with debug information) and only the
# benchmarks and the programs they start are built in it. Each benchmark
# measures our path and its bare floor side by side in one run and prints
# the ratio next to the goal as a "GOAL ..." line; a summary of those lines
# closes the run. The machine is shared, so a missed goal never fails the
# run: the exit status is not 0 only when a benchmark could not run.
# The daemon benchmarks run pinned to the core that was idlest when they
# began (BENCH_CPU=N picks core N, BENCH_CPU=none lets them move).
# The whole run takes a minute or two.
set -uo pipefail
cd "$(dirname "$0")/.."
readonly REPO_DIR=$PWD

BUILD_DIR=${1:-build}
[[ $BUILD_DIR == /* ]] || BUILD_DIR=$REPO_DIR/$BUILD_DIR
readonly BUILD_DIR
readonly BENCH=$BUILD_DIR/bench
readonly DAEMON=$BUILD_DIR/manager/server/morvikmanager
readonly SIM=$REPO_DIR/sim/morvik-sim
# Lines each writer writes under callgrind.
readonly CALLGRIND_LINES=200000

scripts/setup.sh || exit 1
scripts/configure.sh "$BUILD_DIR" >/dev/null || exit 1
sanitize=$(sed -n 's/^MORVIK_SANITIZE:STRING=//p' "$BUILD_DIR/CMakeCache.txt")
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD_DIR/CMakeCache.txt")
if [[ -n $sanitize || $build_type == Debug ]]; then
  echo "bench: $BUILD_DIR is a ${sanitize:+$sanitize }$build_type build; figures will be slow" >&2
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target \
  morvikmanager sample-service log_path_bench push_bench service_start_bench watchdog_bench \
  agent_bench qlog_bench qlog_callgrind || exit 1
export MORVIK_BUILD_DIR=$BUILD_DIR

WORK=$(mktemp -d "${TMPDIR:-/tmp}/morvik-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
readonly OUT=$WORK/out
status=0

section() { printf '\n=== %s\n' "$1"; }

# The core that was idle longest over a short look, for the daemon
# benchmarks: their latencies on a busy machine depend mostly on which core
# each thread lands on, so they run with every process they start on one
# core, where ours and the bare path meet the same neighbours. BENCH_CPU
# names a core instead, or "none" for no pinning.
idlest_core() {
  local -a before after
  mapfile -t before < <(awk '/^cpu[0-9]/ { print $5 + $6 }' /proc/stat)
  sleep 0.5
  mapfile -t after < <(awk '/^cpu[0-9]/ { print $5 + $6 }' /proc/stat)
  local best=0 bestIdle=-1 i
  for i in "${!after[@]}"; do
    if (( after[i] - before[i] > bestIdle )); then
      bestIdle=$(( after[i] - before[i] ))
      best=$i
    fi
  done
  echo "$best"
}

# run NAME COMMAND...: runs one benchmark; its output is shown, added to the
# summary's input and kept in $WORK/NAME.out.
run() {
  local name=$1; shift
  "$@" 2>&1 | tee "$WORK/$name.out"
  local result=${PIPESTATUS[0]}
  cat "$WORK/$name.out" >> "$OUT"
  if ((result != 0)); then
    echo "bench: $name did not finish (status $result)" | tee -a "$OUT"
    status=1
    return 1
  fi
}

goal() { echo "GOAL $*" | tee -a "$OUT"; }

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(uname -r)"
echo "build:   $BUILD_DIR (${build_type:-default type}${sanitize:+, sanitizers $sanitize})"

section "log entry: log-writer datagram -> 4096-byte record on the link"
# The reader waits for every entry the writer sent, so a lost entry stalls
# the run: a timeout then reports it.
if run log_path_bench timeout 300 "$BENCH/log_path_bench" 100000 9; then
  # The program reports its best rounds; the goals take the medians of the
  # rounds, like the other benchmarks.
  awk '
    function median(values, n,    i, j, t) {
      for (i = 2; i <= n; ++i)
        for (j = i; j > 1 && values[j - 1] > values[j]; --j) {
          t = values[j]; values[j] = values[j - 1]; values[j - 1] = t
        }
      return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
    }
    /^round [0-9]+:/ {
      ++n
      wholeRate[n] = $4; cpu = $6; sub(/\(/, "", cpu); wholeCpu[n] = cpu
      bareRate[n] = $10; cpu = $12; sub(/\(/, "", cpu); bareCpu[n] = cpu
    }
    /^entries per round:/ { entries = $4; sub(/,/, "", entries) }
    /^ratio whole\/bare:/ { bestRate = $3; bestCpu = $5 }
    END {
      if (n == 0) { print "bench: no rounds in the log_path_bench output"; exit 1 }
      wr = median(wholeRate, n); br = median(bareRate, n)
      wc = median(wholeCpu, n); bc = median(bareCpu, n)
      printf("medians of %d rounds: whole %.0f entries/s, %.0f ns CPU/entry; bare %.0f entries/s, " \
             "%.0f ns CPU/entry (best rounds: ratios %s, %s)\n", n, wr, wc, br, bc, bestRate, bestCpu)
      printf("GOAL log path entries/s: %.0f entries/s vs %.0f entries/s bare -> %.2fx " \
             "(goal >= 0.90x) %s\n", wr, br, wr / br, wr / br >= 0.9 ? "met" : "MISSED")
      printf("GOAL log path receiver CPU/entry: %.0f ns vs %.0f ns bare -> %.2fx " \
             "(goal <= 1.20x) %s\n", wc, bc, wc / bc, wc / bc <= 1.2 ? "met" : "MISSED")
      printf("GOAL log path accepted entries lost: 0 of %s in each of %d rounds met\n", entries, n)
    }' "$WORK/log_path_bench.out" | tee -a "$OUT" || status=1
else
  goal "log path accepted entries lost: the run did not deliver every entry MISSED"
fi

PIN=()
core=${BENCH_CPU:-$(idlest_core)}
if [[ $core != none ]]; then
  PIN=(taskset -c "$core")
  echo
  echo "daemon benchmarks pinned to core $core (BENCH_CPU=none to let them move)"
fi

section "pushed file: memfd transfer -> file, next to cp"
run push_bench "${PIN[@]}" "$BENCH/push_bench" "$DAEMON" 64:21 512:7

section "service start: start request -> started report"
run service_start_bench "${PIN[@]}" "$BENCH/service_start_bench" "$DAEMON" 300

section "watchdog round trip over the link"
run watchdog_bench "${PIN[@]}" "$BENCH/watchdog_bench" "$DAEMON" 4 5 250

section "the agent: idle watchdog, watchdog under a 2 GiB push and log floods, log latency"
# Not pinned: the loaded figures need the four log writers, the push and
# the watchdog spread over every core, as on the device.
run agent_bench "$BENCH/agent_bench" "$DAEMON" 5

section "radio log library: Qlog::rivuriv_log_print"
run qlog_bench "$SIM" run -- "$BENCH/qlog_bench" --benchmark_repetitions=9 \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1 \
  --benchmark_report_aggregates_only=true --benchmark_color=false

section "radio log library: instructions per line (callgrind, $CALLGRIND_LINES lines)"
if command -v valgrind >/dev/null; then
  declare -A perLine
  for writer in qlog fprintf spdlog; do
    collected=$("$SIM" run -- valgrind --tool=callgrind --callgrind-out-file=/dev/null \
                  --toggle-collect='*writeLines*' "$BENCH/qlog_callgrind" "$writer" \
                  "$CALLGRIND_LINES" 2>&1 | sed -n 's/.*Collected : *\([0-9]*\).*/\1/p')
    if [[ -z $collected ]]; then
      echo "bench: callgrind gave no count for $writer" | tee -a "$OUT"
      status=1
      continue
    fi
    perLine[$writer]=$((collected / CALLGRIND_LINES))
    echo "$writer: $collected instructions, ${perLine[$writer]} per line"
  done
  if [[ -n ${perLine[qlog]:-} && -n ${perLine[fprintf]:-} && -n ${perLine[spdlog]:-} ]]; then
    echo "INFO qlog instructions/line: ${perLine[qlog]} vs ${perLine[fprintf]} fprintf loop," \
         "${perLine[spdlog]} spdlog" | tee -a "$OUT"
  fi
else
  echo "bench: valgrind is not installed; no instruction counts" | tee -a "$OUT"
fi

section "summary"
grep -E '^(GOAL|INFO) |^bench: ' "$OUT" | sed 's/^GOAL //'
exit $status
