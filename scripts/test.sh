#!/usr/bin/env bash
# Runs every test: unit tests (sanitized build, CTest) and the end-to-end tests that
# drive the built binary. Installs what is missing first, so it works on a fresh clone.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1
scripts/build.sh asan || exit 1

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
jobs=$(nproc)

ctest --test-dir build/asan -j"$jobs" --output-on-failure --timeout 300 2>&1 | tee "$logs/unit"
unit_rc=${PIPESTATUS[0]}

QOV_BIN="$PWD/build/asan/qov" node --test tests/setup/ tests/e2e/ 2>&1 | tee "$logs/e2e"
e2e_rc=${PIPESTATUS[0]}

# One closing line over both runners.
read -r unit_failed unit_total < <(sed -nE 's/.* tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1 \2/p' "$logs/unit" | tail -1)
e2e_pass=$(sed -nE 's/^(# |ℹ )pass ([0-9]+)$/\2/p' "$logs/e2e" | tail -1)
e2e_fail=$(sed -nE 's/^(# |ℹ )fail ([0-9]+)$/\2/p' "$logs/e2e" | tail -1)
unit_failed=${unit_failed:-0} unit_total=${unit_total:-0} e2e_pass=${e2e_pass:-0} e2e_fail=${e2e_fail:-0}
passed=$(( unit_total - unit_failed + e2e_pass ))
failed=$(( unit_failed + e2e_fail ))
echo
echo "tests: $passed passed, $failed failed"
if [ "$unit_rc" -ne 0 ] || [ "$e2e_rc" -ne 0 ] || [ "$failed" -ne 0 ] || [ "$passed" -eq 0 ]; then
  exit 1
fi
