#!/usr/bin/env bash
# Builds qov. `scripts/build.sh release` (default) builds build/release/qov;
# `scripts/build.sh asan` builds the sanitized tree with the unit tests in build/asan;
# `scripts/build.sh fuzz` builds the fuzz targets into build/fuzz/fuzzers (scripts/fuzz.sh runs them).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) args=(-DCMAKE_BUILD_TYPE=Release -DQOV_TESTS=OFF) ;;
  asan) args=(-DCMAKE_BUILD_TYPE=Debug -DQOV_SANITIZE=ON -DQOV_TESTS=ON) ;;
  bench) args=(-DCMAKE_BUILD_TYPE=Release -DQOV_TESTS=OFF -DQOV_BENCHMARKS=ON) ;;
  fuzz) args=(-DCMAKE_BUILD_TYPE= -DQOV_TESTS=OFF -DQOV_FUZZ=ON) ;;
  *) echo "usage: scripts/build.sh [release|asan|bench|fuzz]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${args[@]}" >/dev/null
if [ "$kind" = fuzz ]; then
  ninja -C "build/$kind" qov_fuzzers
else
  ninja -C "build/$kind"
fi
