#!/usr/bin/env bash
# Installs every Debian package of scripts/packages.txt that is not installed yet.
# Quick and silent when everything is present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# Each line: a package name, optionally followed by "unless-command=NAME" (skip the package when a
# program NAME is already on PATH, wherever it came from).
missing=()
while read -r p condition _; do
  case "$p" in ''|'#'*) continue ;; esac
  if [[ "$condition" == unless-command=* ]] && command -v "${condition#unless-command=}" >/dev/null 2>&1; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done < "$here/packages.txt"
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
    echo "setup: missing packages (${missing[*]}) and not root; install them as root" >&2; exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
