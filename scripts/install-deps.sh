#!/usr/bin/env bash
# Installs the Debian packages that the given roles (build, test, run) need.
# A no-op when everything is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
roles=("$@")
[ ${#roles[@]} -gt 0 ] || roles=(build)

wanted=()
for role in "${roles[@]}"; do
  while read -r line; do
    wanted+=($line)
  done < <(sed -n "s/^${role}: //p" "$here/packages.txt")
done

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
