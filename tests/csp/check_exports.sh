#!/bin/sh
# The provider exports exactly the 25 provider functions and EntryAdmin:
# no other defined dynamic symbol, text or data.
set -eu
library=$1
want="CPAcquireContext CPCreateHash CPDecrypt CPDeriveKey CPDestroyHash CPDestroyKey CPDuplicateHash
CPDuplicateKey CPEncrypt CPExportKey CPGenKey CPGenRandom CPGetHashParam CPGetKeyParam CPGetProvParam
CPGetUserKey CPHashData CPHashSessionKey CPImportKey CPReleaseContext CPSetHashParam CPSetKeyParam
CPSetProvParam CPSignHash CPVerifySignature EntryAdmin"
expected=$(echo "$want" | tr ' ' '\n' | sort)
text=$(nm -D --defined-only "$library" | awk '$2=="T"{print $3}' | sort)
all=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
if [ "$text" != "$expected" ]; then
  echo "FAIL: the exported functions are not the 26 names:"
  echo "$text" | diff - /dev/fd/3 3<<E || true
$expected
E
  exit 1
fi
if [ "$all" != "$expected" ]; then
  echo "FAIL: other symbols are exported too:"
  echo "$all"
  exit 1
fi
echo OK
