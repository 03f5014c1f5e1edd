// The provider functions over keys, hashes and data: their frames (the
// handles each takes resolved, the context's lock held), and the three
// functions the provider does not offer.
#include "common/capi/cryptoapi_types.h"
#include "csp/csp_exports.h"
#include "csp/csp_frame.h"

namespace {

// The work of these functions comes with hashing, signatures, keys,
// encryption and key blobs (issue 51); until then a call whose handles
// resolve answers ERROR_CALL_NOT_IMPLEMENTED.
bool NotBuilt(CCspCall& call) { return call.Fail(capi::ERROR_CALL_NOT_IMPLEMENTED); }

// A function the provider does not offer: it looks at none of its
// arguments, not even the context.
BOOL NotSupported(CspFunction function) {
  CCspCall call(function);
  return call.Result(call.Fail(capi::ERROR_CALL_NOT_IMPLEMENTED));
}

// The frame of a call on a context alone.
BOOL OnContext(CspFunction function, HCRYPTPROV provider) {
  CCspCall call(function);
  return call.Result(call.Context(provider) != nullptr && NotBuilt(call));
}

BOOL OnKey(CspFunction function, HCRYPTPROV provider, HCRYPTKEY key) {
  CCspCall call(function);
  return call.Result(call.Context(provider) != nullptr && call.Key(key) != nullptr && NotBuilt(call));
}

BOOL OnHash(CspFunction function, HCRYPTPROV provider, HCRYPTHASH hash) {
  CCspCall call(function);
  return call.Result(call.Context(provider) != nullptr && call.Hash(hash) != nullptr && NotBuilt(call));
}

}  // namespace

BOOL CPDeriveKey(HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*) {
  return NotSupported(CspFunction::kDeriveKey);
}

BOOL CPDuplicateKey(HCRYPTPROV, HCRYPTKEY, DWORD*, DWORD, HCRYPTKEY*) {
  return NotSupported(CspFunction::kDuplicateKey);
}

BOOL CPHashSessionKey(HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD) {
  return NotSupported(CspFunction::kHashSessionKey);
}

BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*) {
  return OnContext(CspFunction::kCreateHash, hProv);
}

BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*) {
  return OnKey(CspFunction::kDecrypt, hProv, hKey);
}

BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  return OnHash(CspFunction::kDestroyHash, hProv, hHash);
}

BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) { return OnKey(CspFunction::kDestroyKey, hProv, hKey); }

BOOL CPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD*, DWORD, HCRYPTHASH*) {
  return OnHash(CspFunction::kDuplicateHash, hProv, hHash);
}

BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD) {
  return OnKey(CspFunction::kEncrypt, hProv, hKey);
}

BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*) {
  return OnKey(CspFunction::kExportKey, hProv, hKey);
}

BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID, DWORD, HCRYPTKEY*) { return OnContext(CspFunction::kGenKey, hProv); }

BOOL CPGenRandom(HCRYPTPROV hProv, DWORD, BYTE*) { return OnContext(CspFunction::kGenRandom, hProv); }

BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD, BYTE*, DWORD*, DWORD) {
  return OnHash(CspFunction::kGetHashParam, hProv, hHash);
}

BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD, BYTE*, DWORD*, DWORD) {
  return OnKey(CspFunction::kGetKeyParam, hProv, hKey);
}

BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD, HCRYPTKEY*) { return OnContext(CspFunction::kGetUserKey, hProv); }

BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE*, DWORD, DWORD) {
  return OnHash(CspFunction::kHashData, hProv, hHash);
}

BOOL CPImportKey(HCRYPTPROV hProv, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*) {
  return OnContext(CspFunction::kImportKey, hProv);
}

BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD, const BYTE*, DWORD) {
  return OnHash(CspFunction::kSetHashParam, hProv, hHash);
}

BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD, const BYTE*, DWORD) {
  return OnKey(CspFunction::kSetKeyParam, hProv, hKey);
}

BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*) {
  return OnHash(CspFunction::kSignHash, hProv, hHash);
}

BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD) {
  return OnHash(CspFunction::kVerifySignature, hProv, hHash);
}
