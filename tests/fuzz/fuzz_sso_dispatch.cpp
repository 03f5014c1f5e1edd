// The single-sign-on dispatcher over random payloads: the payload is exactly
// as long as the input (so any field read past its end is caught), the
// module behind it reads every input byte and fills every output to the
// length it was given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"
#include "common/sso/sso_dispatch.h"

// Feeds a command number and payload to the dispatcher, with a table of stub PKCS #11 functions
// standing behind it. The stubs do no cryptography: they read their inputs in full and fill their
// outputs to the stated length, so a wrong pointer or length from the dispatcher becomes a bad
// memory access. Nearly all of them go through Read, Fill, ReadTemplate and Output, and they keep
// no session state.
void HelperWipe(void* buffer, size_t length) {
  if (buffer != nullptr) std::memset(buffer, 0, length);
}

namespace {

// Volatile, so that the store in Read counts as a visible effect and the loop before it is not
// optimised away.
volatile uint8_t sink;

// Folds the bytes together with XOR. A null pointer is skipped even when its length is not zero.
void Read(const void* data, CK_ULONG length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint8_t sum = 0;
  for (CK_ULONG i = 0; p != nullptr && i < length; ++i) sum ^= p[i];
  sink = sum;
}

void Fill(void* data, CK_ULONG length) {
  if (data != nullptr) std::memset(data, 0xA5, length);
}

// Reads the value of each attribute, so both the array and the buffers it points to must be valid.
void ReadTemplate(CK_ATTRIBUTE_PTR t, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; ++i) Read(t[i].pValue, t[i].ulValueLen);
}

// Follows the PKCS #11 two-call convention: a null buffer asks for the size and gets 300.
// Otherwise the whole capacity is filled but only half is reported, so a 300-byte buffer comes
// back as 150 and the caller has to cope with a result shorter than its room. length must not be
// null.
CK_RV Output(CK_BYTE_PTR out, CK_ULONG_PTR length) {
  if (out == nullptr) {
    *length = 300;
    return CKR_OK;
  }
  Fill(out, *length);
  *length = *length / 2;
  return CKR_OK;
}

CK_RV GetInfo(CK_INFO_PTR info) {
  Fill(info, sizeof *info);
  return CKR_OK;
}
// The count is left as it came in, so the caller sees as many slots as it offered room for.
CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (list != nullptr) Fill(list, *count * sizeof *list);
  return CKR_OK;
}
CK_RV GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR info) {
  Fill(info, sizeof *info);
  return CKR_OK;
}
CK_RV GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR info) {
  Fill(info, sizeof *info);
  return CKR_OK;
}
CK_RV GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  if (list != nullptr) Fill(list, *count * sizeof *list);
  return CKR_OK;
}
CK_RV GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR info) {
  Fill(info, sizeof *info);
  return CKR_OK;
}
CK_RV InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR pin, CK_ULONG length, CK_UTF8CHAR_PTR label) {
  Read(pin, length);
  // A token label in PKCS #11 is 32 characters, padded and without an ending zero, so no length is
  // passed.
  Read(label, 32);
  return CKR_OK;
}
CK_RV Pin(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  Read(pin, length);
  return CKR_OK;
}
CK_RV TwoPins(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR a, CK_ULONG al, CK_UTF8CHAR_PTR b, CK_ULONG bl) {
  Read(a, al);
  Read(b, bl);
  return CKR_OK;
}
CK_RV OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
  *session = 1;
  return CKR_OK;
}
CK_RV GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR info) {
  Fill(info, sizeof *info);
  return CKR_OK;
}
CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  Read(pin, length);
  return CKR_OK;
}
CK_RV CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR t, CK_ULONG count, CK_OBJECT_HANDLE_PTR object) {
  ReadTemplate(t, count);
  *object = 2;
  return CKR_OK;
}
CK_RV CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR t, CK_ULONG count, CK_OBJECT_HANDLE_PTR o) {
  return CreateObject(0, t, count, o);
}
// Answers size queries and value reads attribute by attribute, mixing plausible and awkward
// lengths so that the dispatcher's handling of both is exercised.
CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR t, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (t[i].pValue == nullptr) {
      // Attributes 0, 2, 4 report 40 bytes; 1, 3, 5 report that no value is available.
      t[i].ulValueLen = i % 2 == 0 ? 40 : CK_UNAVAILABLE_INFORMATION;
    } else {
      Fill(t[i].pValue, t[i].ulValueLen);
      // Attributes 2, 5, 8 claim one byte more than was filled: a 16-byte buffer reports 17, and
      // copying by that length would overrun it.
      if (i % 3 == 2) t[i].ulValueLen += 1;
    }
  }
  // An odd count fails even though the buffers were filled, so 3 attributes give the error
  // together with data.
  return count % 2 == 0 ? CKR_OK : CKR_BUFFER_TOO_SMALL;
}
CK_RV SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR t, CK_ULONG count) {
  ReadTemplate(t, count);
  return CKR_OK;
}
CK_RV FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR t, CK_ULONG count) {
  ReadTemplate(t, count);
  return CKR_OK;
}
// Claims a full result, so the list must have room for max handles.
CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR list, CK_ULONG max, CK_ULONG_PTR count) {
  Fill(list, max * sizeof *list);
  *count = max;
  return CKR_OK;
}
CK_RV MechanismInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE) {
  // A missing parameter is read as length 0, whatever ulParameterLen says; m itself must not be
  // null.
  Read(m->pParameter, m->pParameter != nullptr ? m->ulParameterLen : 0);
  return CKR_OK;
}
// Digest initialisation has no key argument, so it needs this adapter and cannot share the table
// entry type.
CK_RV DigestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR m) { return MechanismInit(0, m, 0); }
// Reads the input before filling the output, so the input is still intact if both are the same
// buffer.
CK_RV InOut(CK_SESSION_HANDLE, CK_BYTE_PTR in, CK_ULONG inLength, CK_BYTE_PTR out, CK_ULONG_PTR length) {
  Read(in, inLength);
  return Output(out, length);
}
CK_RV Final(CK_SESSION_HANDLE, CK_BYTE_PTR out, CK_ULONG_PTR length) { return Output(out, length); }
CK_RV Bytes(CK_SESSION_HANDLE, CK_BYTE_PTR data, CK_ULONG length) {
  Read(data, length);
  return CKR_OK;
}
CK_RV Random(CK_SESSION_HANDLE, CK_BYTE_PTR data, CK_ULONG length) {
  Fill(data, length);
  return CKR_OK;
}
CK_RV Verify(CK_SESSION_HANDLE, CK_BYTE_PTR data, CK_ULONG dl, CK_BYTE_PTR sig, CK_ULONG sl) {
  Read(data, dl);
  Read(sig, sl);
  return CKR_OK;
}
CK_RV GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR t, CK_ULONG count, CK_OBJECT_HANDLE_PTR k) {
  MechanismInit(0, m, 0);
  return CreateObject(0, t, count, k);
}
// Both templates are read and both handles written; each handle gets the same value from
// CreateObject.
CK_RV GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pub, CK_ULONG pubCount,
                      CK_ATTRIBUTE_PTR priv, CK_ULONG privCount, CK_OBJECT_HANDLE_PTR a, CK_OBJECT_HANDLE_PTR b) {
  MechanismInit(0, m, 0);
  CreateObject(0, pub, pubCount, a);
  return CreateObject(0, priv, privCount, b);
}
CK_RV WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR out,
              CK_ULONG_PTR length) {
  MechanismInit(0, m, 0);
  return Output(out, length);
}
CK_RV UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE, CK_BYTE_PTR wrapped, CK_ULONG wl,
                CK_ATTRIBUTE_PTR t, CK_ULONG count, CK_OBJECT_HANDLE_PTR k) {
  MechanismInit(0, m, 0);
  Read(wrapped, wl);
  return CreateObject(0, t, count, k);
}
// Handles and slot numbers are all CK_ULONG, so this one stub fits closing, logging out and ending
// a search.
CK_RV Handle(CK_ULONG) { return CKR_OK; }
CK_RV Handles(CK_ULONG, CK_ULONG) { return CKR_OK; }
CK_RV GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR size) {
  *size = 5;
  return CKR_OK;
}

CK_FUNCTION_LIST MakeList() {
  // Value initialisation leaves the entries not assigned below null.
  CK_FUNCTION_LIST f{};
  f.C_GetInfo = GetInfo;
  f.C_GetSlotList = GetSlotList;
  f.C_GetSlotInfo = GetSlotInfo;
  f.C_GetTokenInfo = GetTokenInfo;
  f.C_GetMechanismList = GetMechanismList;
  f.C_GetMechanismInfo = GetMechanismInfo;
  f.C_InitToken = InitToken;
  f.C_InitPIN = Pin;
  f.C_SetPIN = TwoPins;
  f.C_OpenSession = OpenSession;
  f.C_CloseSession = Handle;
  f.C_CloseAllSessions = Handle;
  f.C_GetSessionInfo = GetSessionInfo;
  f.C_Login = Login;
  f.C_Logout = Handle;
  f.C_CreateObject = CreateObject;
  f.C_CopyObject = CopyObject;
  f.C_DestroyObject = Handles;
  f.C_GetObjectSize = GetObjectSize;
  f.C_GetAttributeValue = GetAttributeValue;
  f.C_SetAttributeValue = SetAttributeValue;
  f.C_FindObjectsInit = FindObjectsInit;
  f.C_FindObjects = FindObjects;
  f.C_FindObjectsFinal = Handle;
  f.C_EncryptInit = f.C_DecryptInit = f.C_SignInit = f.C_VerifyInit = MechanismInit;
  f.C_SignRecoverInit = f.C_VerifyRecoverInit = MechanismInit;
  f.C_Encrypt = f.C_EncryptUpdate = f.C_Decrypt = f.C_DecryptUpdate = f.C_Sign = InOut;
  f.C_Digest = f.C_SignRecover = f.C_VerifyRecover = InOut;
  f.C_EncryptFinal = f.C_DecryptFinal = f.C_DigestFinal = Final;
  f.C_DigestInit = DigestInit;
  f.C_DigestUpdate = f.C_SeedRandom = Bytes;
  f.C_DigestKey = Handles;
  f.C_Verify = Verify;
  f.C_GenerateKey = GenerateKey;
  f.C_GenerateKeyPair = GenerateKeyPair;
  f.C_WrapKey = WrapKey;
  f.C_UnwrapKey = UnwrapKey;
  f.C_GenerateRandom = Random;
  return f;
}

// Built once during static initialisation and shared by all runs, which only point their server at
// it.
CK_FUNCTION_LIST functions = MakeList();

}  // namespace

// Input: one byte choosing the command (1001 + byte % 70), then the payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The command byte is not counted in the payload, which may therefore be 0 to 65532 bytes long.
  if (size < 1 || size > 65532 + 1) return 0;
  // Gives 1001 to 1070: byte 69 selects 1070, 70 wraps to 1001 and 255 selects 1046.
  uint32_t command = 1001 + data[0] % 70;
  std::vector<uint8_t> payload(data + 1, data + size);
  SsoServer server;
  server.functions = &functions;
  // Unlocking takes the same arguments as changing a PIN, two strings with their lengths, so the
  // stub is reused.
  server.unlockPin = TwoPins;
  // The callbacks accept every request, so a refusal from them does not cut a command short.
  server.attach = [](void*, uint32_t) -> CK_RV { return CKR_OK; };
  server.detach = [](void*, uint32_t) -> CK_RV { return CKR_OK; };
  server.reinitialize = [](void*) -> CK_RV { return CKR_OK; };
  SsoDispatch(server, command, payload.data(), payload.size());
  return 0;
}
