// The module's exports. Each runs the frame of frame.h with its own steps.
// Slots and sessions live in the CryptoKi object; until it exists every
// slot and session lookup fails with its PKCS #11 code.
#include "common/pkcs11.h"

#include <cstring>
#include <vector>

#include "common/der_certificate.h"
#include "common/pkcs11_names.h"
#include "p11/attributes.h"
#include "p11/buffer.h"
#include "p11/frame.h"

namespace {

using E = P11Export;

struct FunctionListWithExtension {
  CK_FUNCTION_LIST list;
  FunctionListExtension extension;
};

// Writable: C_GetFunctionList fills it, the client wrapper writes the spare
// entries behind it.
FunctionListWithExtension g_functionList{};

CK_RV ArgumentsBad() { return CKR_ARGUMENTS_BAD; }

// A caller's template into an attribute list, traced first.
CK_RV CopyTemplate(E id, CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CAttributes* list, const char* what) {
  TraceTemplate(attributes, count);
  if (count > 0 && attributes == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = list->SetTemplate(attributes, count);
  if (rv != CKR_OK) Trace("Pkcs11 - %s() Failed to init %sattribute list", P11ExportName(id), what);
  return rv;
}

// The steps of the exports that work on a session and take no input.
CK_RV SessionCall(E id, CK_SESSION_HANDLE session) {
  return P11Frame(id, [&] { return P11SessionLookup(id, session); });
}

// Exports that copy one byte input and work on a session.
CK_RV SessionWithInput(E id, CK_SESSION_HANDLE session, const void* data, CK_ULONG length, const char* what) {
  return P11Frame(id, [&] {
    CBuffer input;
    CK_RV rv = P11CopyIn(id, data, length, &input, what);
    return rv != CKR_OK ? rv : P11SessionLookup(id, session);
  });
}

// Exports that fill a caller's output buffer from a session operation.
CK_RV SessionWithOutput(E id, CK_SESSION_HANDLE session, const void* data, CK_ULONG length, CK_BYTE_PTR out,
                        CK_ULONG_PTR outLength) {
  return P11Frame(id, [&] {
    CBuffer input;
    CK_RV rv = P11CopyIn(id, data, length, &input, "data");
    if (rv != CKR_OK) return rv;
    CP11Output output(out, outLength);
    if (output.ArgumentsBad()) return ArgumentsBad();
    return P11SessionLookup(id, session);
  });
}

CK_RV OperationInit(E id, CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
  return P11Frame(id, [&] { return mechanism == nullptr ? ArgumentsBad() : P11SessionLookup(id, session); });
}

CK_RV SlotCall(E id, CK_SLOT_ID slot, const void* out) {
  return P11Frame(id, [&] { return out == nullptr ? ArgumentsBad() : P11SlotLookup(id, slot); });
}

CK_RV NotSupported() { return CKR_FUNCTION_NOT_SUPPORTED; }

}  // namespace

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) { return P11Initialize(pInitArgs); }

CK_RV C_Finalize(CK_VOID_PTR pReserved) { return P11Finalize(pReserved); }

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return P11Frame(E::C_GetInfo, [&] {
    if (pInfo == nullptr) return ArgumentsBad();
    *pInfo = P11ModuleInfo();
    return CKR_OK;
  });
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  CK_FUNCTION_LIST& list = g_functionList.list;
  list.version = {2, 11};
#define VRN_P11_FILL(name, ...) list.name = name;
  CK_FUNCTION_TABLE(VRN_P11_FILL)
#undef VRN_P11_FILL
  *ppFunctionList = &list;
  return CKR_OK;
}

CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR pulCount) {
  return P11Frame(E::C_GetSlotList, [&] {
    if (pulCount == nullptr) return ArgumentsBad();
    // No slot exists yet.
    *pulCount = 0;
    return CKR_OK;
  });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return P11Frame(E::C_GetSlotInfo, [&] {
    if (pInfo == nullptr) return ArgumentsBad();
    Trace("Pkcs11 - C_GetSlotInfo() Failed to get slot %lu", slotID);
    return CKR_SLOT_ID_INVALID;
  });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return SlotCall(E::C_GetTokenInfo, slotID, pInfo);
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR pulCount) {
  return SlotCall(E::C_GetMechanismList, slotID, pulCount);
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR pInfo) {
  return SlotCall(E::C_GetMechanismInfo, slotID, pInfo);
}

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
  return P11Frame(E::C_InitToken, [&] {
    CBuffer pin, label;
    CK_RV rv = P11CopyIn(E::C_InitToken, pPin, ulPinLen, &pin, "pin");
    if (rv != CKR_OK) return rv;
    if (pLabel != nullptr) {
      const size_t length = strnlen(reinterpret_cast<const char*>(pLabel), 32);
      rv = P11CopyIn(E::C_InitToken, pLabel, length, &label, "label");
      if (rv != CKR_OK) return rv;
    }
    return P11SlotLookup(E::C_InitToken, slotID);
  });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return SessionWithInput(E::C_InitPIN, hSession, pPin, ulPinLen, "pin");
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  return P11Frame(E::C_SetPIN, [&] {
    if (pNewPin == nullptr && ulNewLen > 0) return ArgumentsBad();
    if (P11CheckPinPolicy(pNewPin, ulNewLen, P11GetSettings()) != CKR_OK) {
      Trace("Pkcs11 - C_SetPIN() Pin not according to pin policy");
      return CKR_PIN_INVALID;
    }
    CBuffer oldPin, newPin;
    CK_RV rv = P11CopyIn(E::C_SetPIN, pOldPin, ulOldLen, &oldPin, "pin");
    if (rv == CKR_OK) rv = P11CopyIn(E::C_SetPIN, pNewPin, ulNewLen, &newPin, "pin");
    return rv != CKR_OK ? rv : P11SessionLookup(E::C_SetPIN, hSession);
  });
}

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession) {
  return P11Frame(E::C_OpenSession, [&] {
    if (phSession == nullptr) return ArgumentsBad();
    Trace("Pkcs11 - C_OpenSession() Failed to open new session (slot %lu)", slotID);
    return CKR_SLOT_ID_INVALID;
  });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) { return SessionCall(E::C_CloseSession, hSession); }

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return P11Frame(E::C_CloseAllSessions, [&] { return P11SlotLookup(E::C_CloseAllSessions, slotID); });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return P11Frame(E::C_GetSessionInfo, [&] {
    return pInfo == nullptr ? ArgumentsBad() : P11SessionLookup(E::C_GetSessionInfo, hSession);
  });
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                          CK_ULONG_PTR pulOperationStateLen) {
  return SessionWithOutput(E::C_GetOperationState, hSession, nullptr, 0, pOperationState,
                           pulOperationStateLen);
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                          CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
  return SessionWithInput(E::C_SetOperationState, hSession, pOperationState, ulOperationStateLen, "state");
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return P11Frame(E::C_Login, [&] {
    CBuffer pin;
    if (pPin == nullptr && ulPinLen > 0) return ArgumentsBad();
    if (pin.Set(pPin, ulPinLen) != CKR_OK) {
      Trace("Pkcs11 - C_Login() Failed to set pin buffer");
      return CKR_HOST_MEMORY;
    }
    return P11SessionLookup(E::C_Login, hSession);
  });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) { return SessionCall(E::C_Logout, hSession); }

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
  return P11Frame(E::C_CreateObject, [&] {
    CAttributes list;
    CK_RV rv = CopyTemplate(E::C_CreateObject, pTemplate, ulCount, &list, "");
    if (rv != CKR_OK) return rv;
    return phObject == nullptr ? ArgumentsBad() : P11SessionLookup(E::C_CreateObject, hSession);
  });
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                   CK_OBJECT_HANDLE_PTR phNewObject) {
  return P11Frame(E::C_CopyObject, [&] {
    CAttributes list;
    CK_RV rv = CopyTemplate(E::C_CopyObject, pTemplate, ulCount, &list, "");
    if (rv != CKR_OK) return rv;
    return phNewObject == nullptr ? ArgumentsBad() : P11SessionLookup(E::C_CopyObject, hSession);
  });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE) {
  return SessionCall(E::C_DestroyObject, hSession);
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR) { return NotSupported(); }

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  return P11Frame(E::C_GetAttributeValue, [&] {
    if (ulCount > 0 && pTemplate == nullptr) return ArgumentsBad();
    return P11SessionLookup(E::C_GetAttributeValue, hSession);
  });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  return P11Frame(E::C_SetAttributeValue, [&] {
    TraceTemplate(pTemplate, ulCount);
    if (ulCount > 0 && pTemplate == nullptr) return ArgumentsBad();
    return P11SessionLookup(E::C_SetAttributeValue, hSession);
  });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return P11Frame(E::C_FindObjectsInit, [&] {
    TraceTemplate(pTemplate, ulCount);
    CK_RV rv = P11SessionLookup(E::C_FindObjectsInit, hSession);
    if (rv != CKR_OK) return rv;
    if (ulCount > 0 && pTemplate == nullptr) {
      Trace("Pkcs11 - C_FindObjectsInit() Bad template");
      return CKR_TEMPLATE_INCONSISTENT;
    }
    return rv;
  });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount) {
  return P11Frame(E::C_FindObjects, [&] {
    if (pulObjectCount == nullptr || (phObject == nullptr && ulMaxObjectCount > 0)) return ArgumentsBad();
    return P11SessionLookup(E::C_FindObjects, hSession);
  });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) { return SessionCall(E::C_FindObjectsFinal, hSession); }

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE) {
  return OperationInit(E::C_EncryptInit, hSession, pMechanism);
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                CK_ULONG_PTR pulEncryptedDataLen) {
  return SessionWithOutput(E::C_Encrypt, hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  return SessionWithOutput(E::C_EncryptUpdate, hSession, pPart, ulPartLen, pEncryptedPart,
                           pulEncryptedPartLen);
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                     CK_ULONG_PTR pulLastEncryptedPartLen) {
  return SessionWithOutput(E::C_EncryptFinal, hSession, nullptr, 0, pLastEncryptedPart,
                           pulLastEncryptedPartLen);
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE) {
  return OperationInit(E::C_DecryptInit, hSession, pMechanism);
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return SessionWithOutput(E::C_Decrypt, hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                      CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  return SessionWithOutput(E::C_DecryptUpdate, hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
                           pulPartLen);
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  return SessionWithOutput(E::C_DecryptFinal, hSession, nullptr, 0, pLastPart, pulLastPartLen);
}

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  return OperationInit(E::C_DigestInit, hSession, pMechanism);
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen) {
  return SessionWithOutput(E::C_Digest, hSession, pData, ulDataLen, pDigest, pulDigestLen);
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return SessionWithInput(E::C_DigestUpdate, hSession, pPart, ulPartLen, "data");
}

CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE) {
  return SessionCall(E::C_DigestKey, hSession);
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return SessionWithOutput(E::C_DigestFinal, hSession, nullptr, 0, pDigest, pulDigestLen);
}

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE) {
  return OperationInit(E::C_SignInit, hSession, pMechanism);
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen) {
  return SessionWithOutput(E::C_Sign, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotSupported(); }

CK_RV C_SignFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return NotSupported(); }

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE) {
  return OperationInit(E::C_SignRecoverInit, hSession, pMechanism);
}

CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                    CK_ULONG_PTR pulSignatureLen) {
  return SessionWithOutput(E::C_SignRecover, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE) {
  return OperationInit(E::C_VerifyInit, hSession, pMechanism);
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen) {
  return P11Frame(E::C_Verify, [&] {
    CBuffer data, signature;
    CK_RV rv = P11CopyIn(E::C_Verify, pData, ulDataLen, &data, "data");
    if (rv == CKR_OK) rv = P11CopyIn(E::C_Verify, pSignature, ulSignatureLen, &signature, "signature");
    return rv != CKR_OK ? rv : P11SessionLookup(E::C_Verify, hSession);
  });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotSupported(); }

CK_RV C_VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return NotSupported(); }

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE) {
  return OperationInit(E::C_VerifyRecoverInit, hSession, pMechanism);
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                      CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return SessionWithOutput(E::C_VerifyRecover, hSession, pSignature, ulSignatureLen, pData, pulDataLen);
}

CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return NotSupported();
}

CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return NotSupported();
}

CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return NotSupported();
}

CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return NotSupported();
}

CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  return P11Frame(E::C_GenerateKey, [&] {
    TraceTemplate(pTemplate, ulCount);
    if (pMechanism == nullptr || phKey == nullptr) return ArgumentsBad();
    return P11SessionLookup(E::C_GenerateKey, hSession);
  });
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  return P11Frame(E::C_GenerateKeyPair, [&] {
    TraceTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount);
    TraceTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
    if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr) return ArgumentsBad();
    return P11SessionLookup(E::C_GenerateKeyPair, hSession);
  });
}

CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  return P11Frame(E::C_WrapKey, [&] {
    CP11Output output(pWrappedKey, pulWrappedKeyLen);
    if (output.ArgumentsBad() || pMechanism == nullptr) return ArgumentsBad();
    return P11SessionLookup(E::C_WrapKey, hSession);
  });
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE,
                  CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  return P11Frame(E::C_UnwrapKey, [&] {
    CBuffer wrapped;
    CK_RV rv = P11CopyIn(E::C_UnwrapKey, pWrappedKey, ulWrappedKeyLen, &wrapped, "wrapped key");
    if (rv != CKR_OK) return rv;
    TraceTemplate(pTemplate, ulAttributeCount);
    if (pMechanism == nullptr || phKey == nullptr) return ArgumentsBad();
    return P11SessionLookup(E::C_UnwrapKey, hSession);
  });
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR) {
  return NotSupported();
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  return SessionWithInput(E::C_SeedRandom, hSession, pSeed, ulSeedLen, "seed");
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
  return P11Frame(E::C_GenerateRandom, [&] {
    if (P11GetSettings().randomDisabled != 0) {
      Trace("Pkcs11 - C_GenerateRandom() Random functionality disabled");
      return CKR_FUNCTION_NOT_SUPPORTED;
    }
    if (RandomData == nullptr && ulRandomLen > 0) return ArgumentsBad();
    return P11SessionLookup(E::C_GenerateRandom, hSession);
  });
}

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }

CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) {
  if (!P11IsInitialized()) {
    Trace("Pkcs11 - Initialization of CryptoKi not done");
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  if (pSlot == nullptr) return CKR_ARGUMENTS_BAD;
  // Without slots no event can come: a poll finds none, and a blocking wait
  // would never end.
  if ((flags & CKF_DONT_BLOCK) != 0) return CKR_NO_EVENT;
  Trace("Pkcs11 - C_WaitForSlotEvent() WaitEvent failed");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// ---- the suite's own exports ---------------------------------------------------

CK_RV C_ListCards(CK_BBOOL, char* buffer, CK_ULONG_PTR length) {
  // No card driver is built in yet: the list is the empty text.
  if (length == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG needed = 1;
  if (buffer == nullptr) {
    *length = needed;
    return CKR_OK;
  }
  if (*length < needed) {
    *length = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  buffer[0] = '\0';
  *length = needed;
  return CKR_OK;
}

CK_RV C_FindAuthenticationCertificate(CK_BYTE_PTR certificate, CK_ULONG_PTR length) {
  Trace("Pkcs11 - C_FindAuthenticationCertificate ...");
  if (length == nullptr) return CKR_ARGUMENTS_BAD;
  const bool initializedHere = !P11IsInitialized() && C_Initialize(nullptr) == CKR_OK;
  CK_RV rv = CKR_FUNCTION_FAILED;
  CK_ULONG slotCount = 0;
  if (C_GetSlotList(CK_TRUE, nullptr, &slotCount) == CKR_OK && slotCount > 0) {
    std::vector<CK_SLOT_ID> slots(slotCount);
    if (C_GetSlotList(CK_TRUE, slots.data(), &slotCount) == CKR_OK) {
      slots.resize(slotCount);
      for (CK_SLOT_ID slot : slots) {
        CK_SESSION_HANDLE session = 0;
        if (C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) continue;
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_BBOOL onToken = CK_TRUE;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificateClass, sizeof(certificateClass)},
                                 {CKA_TOKEN, &onToken, sizeof(onToken)}};
        bool found = false;
        if (C_FindObjectsInit(session, search, 2) == CKR_OK) {
          CK_OBJECT_HANDLE object = 0;
          CK_ULONG count = 0;
          while (!found && C_FindObjects(session, &object, 1, &count) == CKR_OK && count == 1) {
            CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
            if (C_GetAttributeValue(session, object, &value, 1) != CKR_OK || value.ulValueLen == 0) continue;
            CBuffer der;
            if (der.SetLength(value.ulValueLen) != CKR_OK) continue;
            value.pValue = der.GetData();
            if (C_GetAttributeValue(session, object, &value, 1) != CKR_OK) continue;
            CDerCertificate decoded;
            if (decoded.Decode(der.GetData(), value.ulValueLen) != kDerOk || !decoded.IsSmartCardLogon())
              continue;
            found = true;
            if (certificate == nullptr || *length < value.ulValueLen) {
              rv = certificate == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
            } else {
              std::memcpy(certificate, der.GetData(), value.ulValueLen);
              rv = CKR_OK;
            }
            *length = value.ulValueLen;
          }
          (void)C_FindObjectsFinal(session);
        }
        (void)C_CloseSession(session);
        if (found) break;
      }
    }
  }
  if (initializedHere) (void)C_Finalize(nullptr);
  Trace("Pkcs11 - C_FindAuthenticationCertificate ... %s", GetCkrName(rv));
  return rv;
}

CK_RV C_UnlockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen,
                  CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen) {
  return P11Frame(E::C_UnlockPIN, [&] {
    CBuffer puk, pin;
    CK_RV rv = P11CopyIn(E::C_UnlockPIN, pNewPin, ulNewPinLen, &pin, "pin");
    if (rv == CKR_OK) rv = P11CopyIn(E::C_UnlockPIN, pPuk, ulPukLen, &puk, "puk");
    return rv != CKR_OK ? rv : P11SessionLookup(E::C_UnlockPIN, hSession);
  });
}

CK_RV C_UnblockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen,
                   CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen) {
  return C_UnlockPIN(hSession, pPuk, ulPukLen, pNewPin, ulNewPinLen);
}

CK_RV C_ResetToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return P11Frame(E::C_ResetToken, [&] {
    CBuffer pin;
    CK_RV rv = P11CopyIn(E::C_ResetToken, pPin, ulPinLen, &pin, "pin");
    return rv != CKR_OK ? rv : P11SlotLookup(E::C_ResetToken, slotID);
  });
}

CK_RV C_SetTraceFile(const char* path) {
  TraceSetFile(path);
  return CKR_OK;
}

}  // extern "C"
