#!/usr/bin/env bash
# Runs every test: unit tests (sanitized build, CTest), every fuzz target for a bounded
# time, and the end-to-end tests that drive the built binary. Installs what is missing
# first, so it works on a fresh clone.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1
scripts/build.sh asan || exit 1

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
jobs=$(nproc)

# Each GoogleTest binary (or shard of one) is one CTest entry and writes its report to
# build/asan/gtest-results/<entry>.xml; the closing line counts the cases from those.
results=build/asan/gtest-results
rm -rf "$results"
ctest --test-dir build/asan -j"$jobs" --output-on-failure --timeout 300 2>&1 | tee "$logs/unit"
unit_rc=${PIPESTATUS[0]}
# Each CTest entry with the status of its last run: name<TAB>status, in order of first run.
entry_statuses() {
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.+ *(.*[^ ]) +[0-9.]+ sec$/\1\t\2/p' "$logs/unit" | tr -d '*' |
    awk -F'\t' '!($1 in status) { order[++n] = $1 } { status[$1] = $2 }
                END { for (i = 1; i <= n; i++) print order[i] "\t" status[order[i]] }'
}

# LeakSanitizer's own stop-the-world tracer now and then crashes at a process's exit
# ("Tracer caught signal 11"), after every case has passed: no leak, no failure of ours.
# Then, and only for failed entries whose report has every case passed, the entry runs
# once more, and its second run is what counts.
if [ "$unit_rc" -ne 0 ] && grep -q "LeakSanitizer has encountered a fatal error" "$logs/unit"; then
  again=()
  while IFS=$'\t' read -r name status; do
    report="$results/$name.xml"
    if [ "$status" = Failed ] && [ -f "$report" ] && ! grep -q "<failure" "$report"; then
      again+=("${name//./\\.}")
    fi
  done < <(entry_statuses)
  if [ "${#again[@]}" -gt 0 ]; then
    pattern="^($(IFS='|'; echo "${again[*]}"))\$"
    echo "LeakSanitizer's tracer crashed after every case passed; running once more: $pattern"
    ctest --test-dir build/asan -R "$pattern" --output-on-failure --timeout 300 2>&1 | tee -a "$logs/unit"
    if entry_statuses | awk -F'\t' '$2 != "Passed" && $2 != "Skipped" { bad = 1 } END { exit bad }'; then
      unit_rc=0
    fi
  fi
fi

# Every fuzz target for a bounded time (QOV_FUZZ_SECONDS each, 20 by default) on its seeds
# and what earlier runs found; `scripts/fuzz.sh 600` is the longer run.
fuzz_rc=0
if scripts/build.sh fuzz >"$logs/fuzz-build" 2>&1; then
  scripts/fuzz.sh "${QOV_FUZZ_SECONDS:-20}" 2>&1 | tee "$logs/fuzz"
  fuzz_rc=${PIPESTATUS[0]}
else
  tail -n 40 "$logs/fuzz-build"
  echo "fuzz targets: 0 clean, 1 failed (the fuzz build failed)" | tee "$logs/fuzz"
  fuzz_rc=1
fi

QOV_BIN="$PWD/build/asan/qov" node --test tests/setup/ tests/e2e/ 2>&1 | tee "$logs/e2e"
e2e_rc=${PIPESTATUS[0]}

# One closing line over both runners. A CTest entry with a GoogleTest report counts its
# cases; one that failed without a failed case in its report (a crash, a timeout, a leak
# found at exit) counts as one failure more; an entry without a report (the Node tests)
# counts as one test.
unit_summary=$(sed -nE 's/.* tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1 \2/p' "$logs/unit" | tail -1)
unit_passed=0 unit_failed=0
while IFS=$'\t' read -r name status; do
  report="$results/$name.xml"
  case_passed=0 case_failed=0
  if [ -f "$report" ]; then
    read -r case_passed case_failed < <(awk '
      /<testcase / { open = ($0 !~ /\/>[[:space:]]*$/); run = ($0 ~ /status="run"/ && $0 ~ /result="completed"/)
                     failed = 0; if (!open) { if (run) p++ } }
      open && /<failure / { failed = 1 }
      open && /<\/testcase>/ { if (failed) f++; else if (run) p++; open = 0 }
      END { print p + 0, f + 0 }' "$report")
    awk '/<testcase / { match($0, / name="[^"]*"/); n = substr($0, RSTART + 7, RLENGTH - 8)
                        match($0, / classname="[^"]*"/); c = substr($0, RSTART + 12, RLENGTH - 13) }
         /<failure / { if (!seen[c "." n]++) print "failed: " c "." n }' "$report"
  elif [ "$status" = Passed ]; then
    case_passed=1
  fi
  if [ "$status" != Passed ] && [ "$status" != Skipped ] && [ "$case_failed" -eq 0 ]; then
    case_failed=1
    echo "failed: $name ($status)"
  fi
  unit_passed=$(( unit_passed + case_passed )) unit_failed=$(( unit_failed + case_failed ))
done < <(entry_statuses)
if [ -z "$unit_summary" ]; then
  echo "failed: no CTest summary"
  unit_failed=$(( unit_failed + 1 ))
fi
e2e_pass=$(sed -nE 's/^(# |ℹ )pass ([0-9]+)$/\2/p' "$logs/e2e" | tail -1)
e2e_fail=$(sed -nE 's/^(# |ℹ )fail ([0-9]+)$/\2/p' "$logs/e2e" | tail -1)
e2e_pass=${e2e_pass:-0} e2e_fail=${e2e_fail:-0}
fuzz_pass=$(sed -nE 's/^fuzz targets: ([0-9]+) clean, ([0-9]+) failed.*/\1/p' "$logs/fuzz" | tail -1)
fuzz_fail=$(sed -nE 's/^fuzz targets: ([0-9]+) clean, ([0-9]+) failed.*/\2/p' "$logs/fuzz" | tail -1)
fuzz_pass=${fuzz_pass:-0} fuzz_fail=${fuzz_fail:-1}
passed=$(( unit_passed + e2e_pass + fuzz_pass ))
failed=$(( unit_failed + e2e_fail + fuzz_fail ))
echo
echo "tests: $passed passed, $failed failed"
if [ "$unit_rc" -ne 0 ] || [ "$fuzz_rc" -ne 0 ] || [ "$e2e_rc" -ne 0 ] || [ "$failed" -ne 0 ] || [ "$passed" -eq 0 ]; then
  exit 1
fi
