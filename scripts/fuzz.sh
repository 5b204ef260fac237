#!/usr/bin/env bash
# fuzz.sh [--runs N] [SECONDS] [TARGET...]
#
# Builds the libFuzzer targets of fuzz/ in a clang tree (build-fuzz, or
# $MORVIK_FUZZ_BUILD_DIR) and runs each TARGET (default: all) for SECONDS
# (default 20, or no limit with --runs; 0 = no limit) and at most N
# executions with --runs N. Each run starts from a scratch copy of
# fuzz/corpus/<target>/, so the committed corpus never grows. Prints one line
# per target with its executions and result; exits non-zero if any target
# crashed, leaked, hung or tripped a sanitizer (the report is printed and the
# input kept under <build dir>/fuzz-artifacts/<target>/).
#
#   scripts/fuzz.sh 20                          # every target, 20 s each
#   scripts/fuzz.sh 300 link_record_fuzzer      # one target for five minutes
#   scripts/fuzz.sh --runs 10000000             # ten million executions each
#
# manager_server_fuzzer writes and removes files under /data, so it runs
# inside a throwaway simulated device (sim/morvik-sim run); the others run
# here. The targets run one after the other, never side by side.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

runs=""
seconds=""
targets=()
while (($#)); do
  case $1 in
    --runs) runs=${2:?}; shift 2 ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) if ((${#targets[@]} == 0)) && [[ $1 =~ ^[0-9]+$ ]]; then seconds=$1; else targets+=("$1"); fi
       shift ;;
  esac
done

# Longest input per target: enough to cross each surface's size limits.
declare -A MAX_LEN=(
  [link_record_fuzzer]=1024       # payloads up to the limit come from padding
  [log_listener_fuzzer]=4200      # datagrams past the 4079-byte read
  [log_buffer_fuzzer]=4200        # entries past the 4070-byte record payload
  [parse_entry_fuzzer]=4200
  [path_policy_fuzzer]=1024
  [request_parse_fuzzer]=1024
  [manager_service_fuzzer]=128   # a few dozen operations per input
  [manager_server_fuzzer]=2048
)
# Extra flags: the log buffer prints entries to the standard streams.
declare -A EXTRA=(
  [log_buffer_fuzzer]="-close_fd_mask=3"
)
ALL=(link_record_fuzzer log_listener_fuzzer log_buffer_fuzzer parse_entry_fuzzer
     path_policy_fuzzer request_parse_fuzzer manager_service_fuzzer manager_server_fuzzer)
((${#targets[@]})) || targets=("${ALL[@]}")
[[ -n $seconds ]] || { [[ -n $runs ]] && seconds=0 || seconds=20; }
for t in "${targets[@]}"; do
  if [[ -z "${MAX_LEN[$t]:-}" ]]; then
    echo "fuzz.sh: unknown target $t (known: ${ALL[*]})" >&2
    exit 2
  fi
done

scripts/setup.sh
build=${MORVIK_FUZZ_BUILD_DIR:-build-fuzz}
scripts/configure.sh "$build" fuzz >/dev/null
cmake --build "$build" --target morvik_fuzzers -j"$(nproc)"
build=$(cd "$build" && pwd)
[ -x "$build/fuzz/link_record_fuzzer" ] || {
  echo "fuzz.sh: no fuzzers in $build (is fuzz/ among the top-level folders?)" >&2; exit 1; }

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
limits=(-timeout=30 -print_final_stats=1)
if [[ -n $runs ]]; then limits+=(-runs="$runs"); fi
if ((seconds > 0)); then limits+=(-max_total_time="$seconds"); fi

status=0
scratch=""
trap 'rm -rf "$scratch"' EXIT
for t in "${targets[@]}"; do
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/morvik-fuzz.XXXXXX")
  mkdir "$scratch/corpus" "$scratch/artifacts"
  cp fuzz/corpus/"$t"/* "$scratch/corpus/"
  args=("${limits[@]}" -max_len="${MAX_LEN[$t]}" ${EXTRA[$t]:-}
        -artifact_prefix="$scratch/artifacts/" "$scratch/corpus")
  started=$SECONDS
  result=0
  if [[ $t == manager_server_fuzzer ]]; then
    MORVIK_BUILD_DIR=$build sim/morvik-sim run --bind "$scratch:$scratch" \
      --env MORVIK_FUZZ_IN_DEVICE=1 --env ASAN_OPTIONS="$ASAN_OPTIONS" \
      --env UBSAN_OPTIONS="$UBSAN_OPTIONS" \
      -- "$build/fuzz/$t" "${args[@]}" >"$scratch/log" 2>&1 || result=$?
  else
    "$build/fuzz/$t" "${args[@]}" >"$scratch/log" 2>&1 || result=$?
  fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$scratch/log" | tail -1)
  inputs=$(find "$scratch/corpus" -type f | wc -l)
  line=$(printf '%-24s %10s executions %7s/s %4s s  corpus %4s' "$t" "${executions:-?}" \
         "${rate:-?}" "$((SECONDS - started))" "$inputs")
  if ((result == 0)); then
    echo "fuzz $line  ok"
    rm -rf "$scratch"
  else
    status=1
    kept="$build/fuzz-artifacts/$t"
    mkdir -p "$kept"
    cp "$scratch"/artifacts/* "$kept/" 2>/dev/null || true
    cp "$scratch/log" "$kept/log"
    echo "fuzz $line  FAILED (exit $result)"
    { grep -E -m1 -A40 'ERROR: |fuzz check failed|SUMMARY|runtime error' "$scratch/log" ||
        tail -20 "$scratch/log"; } | sed 's/^/    /'
    reproduce="$build/fuzz/$t $kept/<input>"
    if [[ $t == manager_server_fuzzer ]]; then
      reproduce="MORVIK_BUILD_DIR=$build sim/morvik-sim run --env MORVIK_FUZZ_IN_DEVICE=1 -- $reproduce"
    fi
    echo "    inputs and log: $kept"
    echo "    reproduce: $reproduce"
    rm -rf "$scratch"
  fi
done
exit $status
