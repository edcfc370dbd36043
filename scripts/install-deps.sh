#!/usr/bin/env bash
# Installs everything qov needs to build and test on Debian 12 (run as root).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=$(grep -v '^\s*#' scripts/apt-packages.txt | grep -v '^\s*$' | tr '\n' ' ')
missing=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' $packages 2>/dev/null | awk '$1=="ii"{print $2}' | sort)
want=$(printf '%s\n' $packages | sort)
if [ "$missing" != "$want" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $packages
fi
# Node.js runs the end-to-end tests and, later, the web build; keep a preinstalled one.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm
fi
# The pinned npm packages, from the committed lock file.
npm ci --no-audit --no-fund --loglevel=error
