// The three provider functions the provider does not offer.
#include "common/capi/cryptoapi_types.h"
#include "csp/csp_exports.h"
#include "csp/csp_frame.h"

namespace {

// It looks at none of its arguments, not even the context.
BOOL NotSupported(CspFunction function) {
  CCspCall call(function);
  return call.Result(call.Fail(capi::ERROR_CALL_NOT_IMPLEMENTED));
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
