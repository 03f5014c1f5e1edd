// Signatures: CPSignHash over the container's private key on the token and
// CPVerifySignature with a key handle's public key. The token does the RSA
// work; the provider builds the PKCS #1 v1.5 input (or hands a short
// message to the token's own hash-and-sign mechanism) and turns the
// signature between the token's byte order and the caller's.
#include <cstring>
#include <vector>

#include "common/base/trace.h"
#include "common/pkcs11/slot_ranges.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "csp/csp_container.h"
#include "csp/csp_exports.h"
#include "csp/csp_frame.h"
#include "csp/csp_hash.h"
#include "csp/csp_pin.h"
#include "p11/sslsessions/ssl_session_list.h"

using namespace capi;

namespace {

constexpr DWORD kNoHashOid = 1;

// The DER headers of DigestInfo placed before the digest.
constexpr uint8_t kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                  0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                   0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

// What the token signs or verifies: the mechanism, its input, and where the
// digest stands inside it (for the other byte order of a verification).
struct SignInput {
  CK_MECHANISM_TYPE mechanism = CKM_RSA_PKCS;
  std::vector<uint8_t> data;
  size_t digestOffset = 0;
  size_t digestLength = 0;
};

// A buffering MD5 or SHA-1 hash gives its message to the token's own
// hash-and-sign mechanism; every other case CKM_RSA_PKCS over the
// DigestInfo (or the bare digest with CRYPT_NOHASHOID, or the SSL3 value).
SignInput PrepareInput(CspHash& hash, bool noHashOid) {
  SignInput input;
  const bool plainHash = hash.algorithm == CALG_MD5 || hash.algorithm == CALG_SHA1;
  if (plainHash && hash.digesting == 0) {
    if (!noHashOid) {
      input.mechanism = hash.algorithm == CALG_MD5 ? CKM_MD5_RSA_PKCS : CKM_SHA1_RSA_PKCS;
      input.data = hash.data;
      return input;
    }
    CspHashBeginDigesting(hash);
  }
  uint8_t value[kCspSsl3HashLength];
  const DWORD size = CspHashValueSize(hash.algorithm);
  // An SSL3 hash whose value was never set signs nothing.
  if (!CspHashValue(hash, true, value)) return input;
  if (plainHash && !noHashOid) {
    const uint8_t* prefix = hash.algorithm == CALG_MD5 ? kMd5Prefix : kSha1Prefix;
    const size_t prefixLength = hash.algorithm == CALG_MD5 ? sizeof kMd5Prefix : sizeof kSha1Prefix;
    input.data.assign(prefix, prefix + prefixLength);
  }
  input.digestOffset = input.data.size();
  input.digestLength = size;
  input.data.insert(input.data.end(), value, value + size);
  return input;
}

// The signature's size: the modulus's byte length, less a leading zero
// byte a token may store (129 bytes for a 1024-bit key).
bool SignatureSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_ULONG* size) {
  CK_ATTRIBUTE modulus = {CKA_MODULUS, nullptr, 0};
  if (WrapperPkcs11().GetAttributeValue(session, key, &modulus, 1) != CKR_OK ||
      modulus.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return false;
  }
  *size = modulus.ulValueLen % 8 == 1 ? modulus.ulValueLen - 1 : modulus.ulValueLen;
  return true;
}

enum class Verified { kYes, kNo, kRefused };

// kRefused: the token would not start the verification, so a second
// attempt in the other byte order would not either.
Verified Verify(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, SignInput& input, uint8_t* signature,
                DWORD length, const char* failedVerifyLine) {
  CWrapperPkcs11& w = WrapperPkcs11();
  CK_MECHANISM mechanism = {input.mechanism, nullptr, 0};
  if (w.VerifyInit(session, &mechanism, key) != CKR_OK) {
    Trace("CSP - Failed to initialize verify operation");
    return Verified::kRefused;
  }
  if (w.Verify(session, input.data.data(), input.data.size(), signature, length) != CKR_OK) {
    Trace("%s", failedVerifyLine);
    return Verified::kNo;
  }
  return Verified::kYes;
}

}  // namespace

BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR, DWORD dwFlags,
                BYTE* pbSignature, DWORD* pdwSigLen) {
  CCspCall call(CspFunction::kSignHash);
  CspContext* context = call.Context(hProv);
  CspHash* hash = nullptr;
  if (context == nullptr || (hash = call.Hash(hHash)) == nullptr) return call.Result(false);
  if ((dwFlags & ~kNoHashOid) != 0) return call.Result(call.RefuseFlags(dwFlags));
  if (pdwSigLen == nullptr) return call.Result(call.Fail(ERROR_INVALID_PARAMETER));

  CK_OBJECT_HANDLE key = 0;
  bool found = false;
  if (pbSignature == nullptr) {
    found = CspFindContainerKey(*context, dwKeySpec, false, &key);
  } else {
    // A PIN is presented again for every signature.
    if ((context->slot >= kFirstSoftSlot && dwKeySpec == AT_SIGNATURE) ||
        CspGetKeySpecPin(*context, dwKeySpec) != nullptr) {
      WrapperPkcs11().Logout(context->session);
    }
    CspSetLastError(ERROR_SUCCESS);
    found = CspFindContainerKey(*context, dwKeySpec, true, &key);
    if (!found) {
      const uint32_t purpose =
          hash->algorithm == CALG_SSL3_SHAMD5 ? kCspPurposeAuthenticate : kCspPurposeSign;
      found = CspLogon(*context, purpose, dwKeySpec) && CspFindContainerKey(*context, dwKeySpec, true, &key);
    }
  }
  if (!found) {
    Trace("CSP - Failed to get key");
    return call.Result(call.Fail(CspGetLastError() == ERROR_CANCELLED ? ERROR_CANCELLED : NTE_BAD_KEY));
  }

  CK_ULONG size = 0;
  if (!SignatureSize(context->session, key, &size)) {
    Trace("CSP - Failed to get modulus length from key");
    return call.Result(call.Fail(NTE_FAIL));
  }
  if (pbSignature == nullptr) {
    *pdwSigLen = static_cast<DWORD>(size);
    return call.Result(true);
  }
  if (*pdwSigLen < size) {
    Trace("CSP - Buffer too small, %d bytes needed", static_cast<int>(size));
    return call.Result(call.Fail(ERROR_MORE_DATA));
  }

  SignInput input = PrepareInput(*hash, (dwFlags & kNoHashOid) != 0);
  CWrapperPkcs11& w = WrapperPkcs11();
  CK_MECHANISM mechanism = {input.mechanism, nullptr, 0};
  if (w.SignInit(context->session, &mechanism, key) != CKR_OK) {
    Trace("CSP - Failed to initialize sign operation");
    return call.Result(call.Fail(NTE_FAIL));
  }
  CK_ULONG length = *pdwSigLen;
  if (w.Sign(context->session, input.data.data(), input.data.size(), pbSignature, &length) != CKR_OK) {
    Trace("CSP - Failed to sign");
    return call.Result(call.Fail(NTE_FAIL));
  }
  *pdwSigLen = static_cast<DWORD>(length);
  CspReverseBytes(pbSignature, length);
  if (hash->algorithm == CALG_SSL3_SHAMD5) Pkcs11AddSslSession(context->slot);
  return call.Result(true);
}

BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                       HCRYPTKEY hPubKey, LPCWSTR, DWORD dwFlags) {
  CCspCall call(CspFunction::kVerifySignature);
  CspContext* context = call.Context(hProv);
  CspKey* key = nullptr;
  CspHash* hash = nullptr;
  if (context == nullptr || (key = call.Key(hPubKey)) == nullptr || (hash = call.Hash(hHash)) == nullptr) {
    return call.Result(false);
  }
  if (dwFlags != 0) return call.Result(call.RefuseFlags(dwFlags));
  if (pbSignature == nullptr && dwSigLen != 0) return call.Result(call.Fail(ERROR_INVALID_PARAMETER));

  SignInput input = PrepareInput(*hash, false);
  // The token takes the signature most significant byte first; the
  // caller's bytes are reversed in a copy, so they stay as given.
  std::vector<uint8_t> signature(pbSignature, pbSignature + dwSigLen);
  CspReverseBytes(signature.data(), signature.size());
  const Verified first =
      Verify(context->session, key->object, input, signature.data(), dwSigLen, "CSP - Failed to verify");
  if (first != Verified::kNo) return call.Result(first == Verified::kYes || call.Fail(NTE_FAIL));
  // A signer that placed the digest in the other byte order.
  CspReverseBytes(input.data.data() + input.digestOffset, input.digestLength);
  if (Verify(context->session, key->object, input, signature.data(), dwSigLen,
             "CSP - Failed to verify with other byte order") == Verified::kYes) {
    return call.Result(true);
  }
  return call.Result(call.Fail(NTE_FAIL));
}
