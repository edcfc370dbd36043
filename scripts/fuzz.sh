#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz/fuzzers (scripts/build.sh fuzz) for a bounded time,
# starting from its seeds in tests/fuzz/<target>/ plus what earlier runs here found.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   SECONDS each (default 20), every target or those named
#
# New inputs go to build/fuzz/corpus/<target>/, never into the tree; a crash, a sanitizer
# report, a leak, an input that takes over 10 s or a process over its memory limit fails
# the target and leaves the input in build/fuzz/artifacts/<target>/ with the command that
# replays it. Targets run side by side, one per core. The last line counts the targets.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
bin=build/fuzz/fuzzers
[ -d "$bin" ] || { echo "fuzz: no $bin (run scripts/build.sh fuzz)" >&2; exit 2; }
if [ $# -gt 0 ]; then targets=("$@"); else mapfile -t targets < <(ls "$bin" | sort); fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets in $bin" >&2; exit 2; }

export bin logs=build/fuzz/logs
mkdir -p "$logs"
run_one() {
  local name=$1 seconds=$2
  local seeds=tests/fuzz/$name corpus=build/fuzz/corpus/$name artifacts=build/fuzz/artifacts/$name/
  mkdir -p "$corpus" "$artifacts"
  local extra=()
  [ -f "tests/fuzz/$name.args" ] && read -r -a extra < "tests/fuzz/$name.args"
  [ -d "$seeds" ] || seeds=
  # Memory is part of what must hold: one input may take 256 MiB, the process 1 GiB.
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$bin/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -malloc_limit_mb=256 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "${extra[@]}" "$corpus" $seeds \
    >"$logs/$name.log" 2>&1
}
export -f run_one

jobs=$(nproc)
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2" && echo "ok {}" || echo "FAILED {}"' _ {} "$seconds" >"$logs/summary"

passed=0 failed=0
for name in "${targets[@]}"; do
  if grep -qx "ok $name" "$logs/summary"; then
    passed=$((passed + 1))
    runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$logs/$name.log" | tail -1)
    echo "fuzz: $name clean after ${runs:-?} runs"
  else
    failed=$((failed + 1))
    echo "fuzz: $name FAILED:"
    grep -E 'ERROR|SUMMARY|Test unit written|==[0-9]+==' "$logs/$name.log" | head -n 12 | sed 's/^/    /'
    for input in build/fuzz/artifacts/$name/*; do
      [ -f "$input" ] && echo "    replay: $bin/$name $input"
    done
  fi
done
echo "fuzz targets: $passed clean, $failed failed"
[ "$failed" -eq 0 ]
