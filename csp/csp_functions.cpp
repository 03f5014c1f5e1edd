// The provider functions over data and key blobs: their frames (the
// handles each takes resolved, the context's lock held), and the three
// functions the provider does not offer.
#include "common/capi/cryptoapi_types.h"
#include "csp/csp_exports.h"
#include "csp/csp_frame.h"

namespace {

// Key blobs are not offered yet: a call whose handles resolve answers
// ERROR_CALL_NOT_IMPLEMENTED.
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

BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*) {
  return OnKey(CspFunction::kExportKey, hProv, hKey);
}

BOOL CPImportKey(HCRYPTPROV hProv, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*) {
  return OnContext(CspFunction::kImportKey, hProv);
}
