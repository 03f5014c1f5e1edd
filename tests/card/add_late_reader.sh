#!/bin/sh
# Inside a bench run: gives pcscd two more virtual readers ("Late PCD 00 00"
# and "Late PCD 00 01") while the run goes on. This pcscd cannot re-read its
# reader files on a signal, so it is restarted with one more file; programs
# that hold contexts of the old one see their service go and come back.
set -eu
conf=$SIM_DIR/reader.conf.d
driver=$(sed -n 's/^LIBPATH //p' "$conf/vpcd")
printf 'FRIENDLYNAME "Late PCD"\nDEVICENAME /dev/null:0x8C7D\nLIBPATH %s\nCHANNELID 0x8C7D\n' \
  "$driver" > "$conf/late"
kill "$(cat /run/pcscd/pcscd.pid)"
i=0
while [ -e /run/pcscd/pcscd.comm ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
pcscd -f -c "$conf" > "$SIM_DIR/pcscd-late.log" 2>&1 &
i=0
while [ ! -e /run/pcscd/pcscd.comm ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
[ -e /run/pcscd/pcscd.comm ]
