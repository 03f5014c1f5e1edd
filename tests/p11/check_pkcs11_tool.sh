#!/bin/sh
# OpenSC's pkcs11-tool reads the module's information.
set -eu
module="$1"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
out=$(VRN_ROOT="$root/machine" HOME="$root/home" XDG_CONFIG_HOME= pkcs11-tool --module "$module" -I 2>&1 || true)
printf '%s\n' "$out"
printf '%s\n' "$out" | grep -q '^Cryptoki version 2.11$'
printf '%s\n' "$out" | grep -q '^Manufacturer *Strelmo Group$'
printf '%s\n' "$out" | grep -q '^Library *Varnel (ver 4.4)$'
