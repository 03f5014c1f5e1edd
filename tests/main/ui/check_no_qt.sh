#!/bin/sh
# check_no_qt.sh LIBRARY: the library's dynamic section needs libraries, none of them Qt.
set -e
section=$(readelf -d "$1")
echo "$section" | grep -q '(NEEDED)' || { echo "$1: no NEEDED entries read" >&2; exit 1; }
if echo "$section" | grep '(NEEDED)' | grep -i 'qt'; then
  echo "$1 links Qt" >&2
  exit 1
fi
