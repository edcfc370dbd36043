#!/usr/bin/env bash
# Fresh machine to running gateway: install the dependencies, build the release binary,
# put it on the PATH as $QOV_PREFIX/bin/qov (default /usr/local/bin/qov) with its modules
# (qov-*.so) and the pinned esbuild binary beside it (qov bundles pages and dashboards
# with it), start it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
prefix=${QOV_PREFIX:-/usr/local}
install -D -m 0755 build/release/qov "$prefix/bin/qov" || { echo "setup: installing $prefix/bin/qov failed" >&2; exit 1; }
# The modules qov opens when a run needs them (libcurl, the keyring, the OTLP exporters, the
# JavaScript interpreter of the code-mode tools): beside it.
for module in build/release/qov-curl.so build/release/qov-keyring.so build/release/qov-otlp.so \
              build/release/qov-js.so; do
  install -m 0755 "$module" "$prefix/bin/" || { echo "setup: installing $prefix/bin/${module##*/} failed" >&2; exit 1; }
done
esbuild=node_modules/@esbuild/linux-x64/bin/esbuild
[ -x "$esbuild" ] || { echo "setup: $esbuild is missing; npm ci installs it" >&2; exit 1; }
install -m 0755 "$esbuild" "$prefix/bin/esbuild" || { echo "setup: installing $prefix/bin/esbuild failed" >&2; exit 1; }
echo "installed $prefix/bin/qov; starting it (it waits for an MCP client on standard input; Ctrl-C ends it)" >&2
exec "$prefix/bin/qov" "$@"
