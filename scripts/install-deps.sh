#!/usr/bin/env bash
# Installs what qov needs to build and test on Debian 12 (run as root): the apt
# packages of scripts/apt-packages.txt that are not installed yet, Node.js when the
# machine has none, and the pinned npm packages from the committed lock file.
# Quiet when nothing is missing; every failure names the step that failed.
#
#   scripts/install-deps.sh                      install what is missing
#   scripts/install-deps.sh --dry-run [--list F] print the packages of F (default the
#                                                project's list) that would be
#                                                installed, install nothing
set -euo pipefail
cd "$(dirname "$0")/.."

list=scripts/apt-packages.txt
dry_run=0
while [ $# -gt 0 ]; do
  case "$1" in
    --dry-run) dry_run=1 ;;
    --list) list=${2:?--list needs a file}; shift ;;
    *) echo "install-deps: unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

step=""
fail() { echo "install-deps: $step failed${1:+: $1}" >&2; step=""; exit 1; }
trap 'rc=$?; [ $rc -ne 0 ] && [ -n "$step" ] && echo "install-deps: $step failed (exit $rc)" >&2' EXIT

step="reading the package list $list"
[ -r "$list" ] || fail "no such file"
mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$list" | grep -v '^$' || true)

# The packages dpkg does not have fully installed. dpkg-query exits non-zero when any
# name is unknown to it, which is the normal case for a missing package: read its
# output, not its status.
step="checking which packages are installed"
installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null | awk '$1=="ii"{print $2}' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qxF -- "$p" <<<"$installed" || missing+=("$p")
done

# Names apt has no candidate for cannot be installed: say which, before anything changes.
unknown_packages() {
  local p out=()
  for p in "$@"; do
    apt-cache show --no-all-versions -- "$p" >/dev/null 2>&1 || out+=("$p")
  done
  printf '%s\n' "${out[@]}"
}

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  if [ "$dry_run" -eq 0 ]; then
    step="apt-get update"
    apt-get update -qq || fail
  fi
  step="looking up ${missing[*]}"
  unknown=$(unknown_packages "${missing[@]}")
  if [ -n "$unknown" ]; then
    fail "no Debian package named $(echo $unknown | sed 's/ /, /g') (listed in $list)"
  fi
  if [ "$dry_run" -eq 1 ]; then
    echo "would install: ${missing[*]}"
  else
    echo "installing: ${missing[*]}"
    step="apt-get install ${missing[*]}"
    apt-get install -y -qq --no-install-recommends "${missing[@]}" || fail
  fi
fi
[ "$dry_run" -eq 1 ] && { step=""; exit 0; }

# Node.js runs the end-to-end tests and the web build; keep a preinstalled one.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  step="installing Node.js"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || fail
  apt-get install -y -qq --no-install-recommends nodejs npm || fail
fi

# The pinned npm packages, from the committed lock file; skipped while the installed
# tree was made from this very lock file.
step="npm ci"
stamp=node_modules/.qov-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  npm ci --no-audit --no-fund --loglevel=error || fail
  echo "$want" >"$stamp"
fi
step=""
