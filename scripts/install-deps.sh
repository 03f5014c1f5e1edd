#!/usr/bin/env bash
# Installs every package the build and the tests need (Debian 12). Run by a
# user other than root it asks for root through sudo.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: run this as root (sudo is not installed)" >&2
    exit 1
  fi
  exec sudo bash "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t packages < <(cat "$here"/packages.d/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # The tests start their own slapd: no system directory is made or started.
  if printf '%s\n' "${missing[@]}" | grep -qx slapd; then
    echo "slapd slapd/no_configuration boolean true" | debconf-set-selections
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The FTPS test starts its own vsftpd on loopback: no system FTP service.
  if printf '%s\n' "${missing[@]}" | grep -qx vsftpd && [ -d /run/systemd/system ]; then
    systemctl disable --now vsftpd.service >/dev/null 2>&1 || true
  fi
fi
echo "install-deps: ${#packages[@]} packages present"
