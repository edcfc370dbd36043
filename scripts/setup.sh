#!/usr/bin/env bash
# Fresh machine to running gateway: install the dependencies, build, start qov.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
exec build/release/qov "$@"
