#!/bin/sh
# The module exports exactly the 68 standard and 6 own Cryptoki functions.
set -eu
module="$1"
expected="C_CancelFunction C_CloseAllSessions C_CloseSession C_CopyObject C_CreateObject C_Decrypt
C_DecryptDigestUpdate C_DecryptFinal C_DecryptInit C_DecryptUpdate C_DecryptVerifyUpdate C_DeriveKey
C_DestroyObject C_Digest C_DigestEncryptUpdate C_DigestFinal C_DigestInit C_DigestKey C_DigestUpdate
C_Encrypt C_EncryptFinal C_EncryptInit C_EncryptUpdate C_Finalize C_FindAuthenticationCertificate
C_FindObjects C_FindObjectsFinal C_FindObjectsInit C_GenerateKey C_GenerateKeyPair C_GenerateRandom
C_GetAttributeValue C_GetFunctionList C_GetFunctionStatus C_GetInfo C_GetMechanismInfo C_GetMechanismList
C_GetObjectSize C_GetOperationState C_GetSessionInfo C_GetSlotInfo C_GetSlotList C_GetTokenInfo C_InitPIN
C_InitToken C_Initialize C_ListCards C_Login C_Logout C_OpenSession C_ResetToken C_SeedRandom
C_SetAttributeValue C_SetOperationState C_SetPIN C_SetTraceFile C_Sign C_SignEncryptUpdate C_SignFinal
C_SignInit C_SignRecover C_SignRecoverInit C_SignUpdate C_UnblockPIN C_UnlockPIN C_UnwrapKey C_Verify
C_VerifyFinal C_VerifyInit C_VerifyRecover C_VerifyRecoverInit C_VerifyUpdate C_WaitForSlotEvent C_WrapKey"
want=$(printf '%s\n' $expected | LC_ALL=C sort)
got=$(nm -D --defined-only "$module" | awk '{print $3}' | LC_ALL=C sort)
if [ "$want" != "$got" ]; then
  echo "exported symbols differ (- wanted, + exported):"
  printf '%s\n' "$got" | diff -u - /dev/stdin <<EOT || true
$want
EOT
  exit 1
fi
[ "$(printf '%s\n' "$got" | wc -l)" -eq 74 ]
