/*
 * Builds a PKCS #7 SignedData message whose signature a token makes. Pkcs7CreateSignature copies
 * the certificates, hashes the content, writes the bytes to be signed into one heap buffer, passes
 * them to Pkcs7SignWithToken and encodes the finished message over that same buffer.
 * Pkcs7SignWithToken finds the token through the signer's public key and first tries to sign
 * within a shared token step. If the token is not ready for that, it goes on to the path that may
 * log in before it signs.
 */
#include "common/pkcs11/pkcs7.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/base/trace.h"
#include "common/crypto/sha1.h"
#include "common/der/der_pkcs7.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/helper_pkcs11_session.h"
#include "common/pkcs11/token_step.h"
#include "common/pkcs11/wrapper_pkcs11.h"

namespace {

// Allowance for what the message holds beside certificates and content: attributes, signature and
// DER headers.
constexpr size_t kEnvelopeRoom = 3072;

// Frees a result buffer after wiping it: it holds the signed content.
struct Buffer {
  uint8_t* data = nullptr;
  size_t size = 0;
  ~Buffer() {
    if (data != nullptr) {
      // size stays the allocated length, not the used one, so the wipe reaches the whole block.
      explicit_bzero(data, size);
      std::free(data);
    }
  }
};

// Owns nothing: the pointers are the caller's and must outlive the call. Both signing paths use
// the same request.
struct SignRequest {
  CK_SESSION_HANDLE session;
  CK_MECHANISM_TYPE mechanism;
  const uint8_t* data;
  size_t length;
  uint8_t* signature;
  size_t* signatureLength;
};

// Runs inside a token step that the caller has entered. Any failure becomes CKR_FUNCTION_FAILED,
// so the module's own code does not reach the caller.
CK_RV Sign(const SignRequest& request, CK_OBJECT_HANDLE privateKey) {
  CWrapperPkcs11& w = WrapperPkcs11();
  CK_MECHANISM chosen{request.mechanism, nullptr, 0};
  if (w.SignInit(request.session, &chosen, privateKey) != CKR_OK) {
    Trace("DerPkcs7 - Failed to initialize sign operation");
    return CKR_FUNCTION_FAILED;
  }
  // Capacity in, length out. The caller's length is written only after success, so a failed call
  // leaves it as it was.
  CK_ULONG produced = *request.signatureLength;
  if (w.Sign(request.session, const_cast<uint8_t*>(request.data), request.length, request.signature,
             &produced) != CKR_OK) {
    Trace("DerPkcs7 - Failed to sign");
    return CKR_FUNCTION_FAILED;
  }
  *request.signatureLength = produced;
  return CKR_OK;
}

// Inside the token's shared step: the token is logged in, the private key
// is seen and its signature keeps the login, so the signature needs no
// exclusive step.
bool SharesStep(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE* privateKey) {
  CK_SESSION_INFO info{};
  if (WrapperPkcs11().GetSessionInfo(session, &info) != CKR_OK || !HelperPkcs11UserState(info.state))
    return false;
  // The key is looked up first because the logout question is asked about that very key. False is
  // no error: it sends the caller on to the path with the login.
  return HelperPkcs11FindKeyByIdInSession(session, publicKey, true, privateKey) &&
         !HelperPkcs11SignatureLogsOut(session, info.slotID, *privateKey);
}

}  // namespace

CK_RV Pkcs7SignWithToken(void* window, const char* pin, bool prompt, const CDerCertificate& signer,
                         CK_MECHANISM_TYPE mechanism, const uint8_t* data, size_t length, uint8_t* signature,
                         size_t* signatureLength) {
  if (signature == nullptr || signatureLength == nullptr || (data == nullptr && length > 0)) {
    return CKR_FUNCTION_FAILED;
  }
  const uint8_t* der = nullptr;
  size_t derLength = 0;
  signer.GetEncoding(&der, &derLength);
  PinDialogContext context;
  context.purpose = prompt ? 2 : 1;
  context.certificate = der;
  context.certificateLength = derLength;
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
  // Inside a caller's step the signature stays on that step's token.
  CK_SLOT_ID held = 0;
  bool heldExclusive = false;
  const bool inStep = WrapperPkcs11().TokenSteps().Held(&held, &heldExclusive);
  // Both steps below take their slot from context.slot. Here it comes from the held step;
  // otherwise the certificate search is given the context.
  if (inStep) context.slot = static_cast<uint32_t>(held);
  if (inStep ? !HelperPkcs11FindKeyInSlot(held, der, derLength, false, &handle, &publicKey)
             : !HelperPkcs11FindKeyForCertificate(der, derLength, false, &context, &handle, &publicKey)) {
    Trace("DerPkcs7 - Failed to get public key");
    return CKR_FUNCTION_FAILED;
  }
  helperpkcs11::CSession session;
  session.Adopt(handle);
  const SignRequest request{session.get(), mechanism, data, length, signature, signatureLength};
  // The braces end this shared step before the next one is asked for, since Enter refuses an
  // exclusive step to a thread that still holds the slot shared. A thread already in an exclusive
  // step skips the attempt.
  if (!inStep || !heldExclusive) {
    // A logged-in token signs with a key that keeps the login beside the
    // other such signatures: no logout or login comes between, as those
    // take the step exclusive.
    CTokenStep shared(context.slot, TokenStepMode::kShared);
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    if (shared.held() && SharesStep(session.get(), publicKey, &privateKey)) return Sign(request, privateKey);
  }
  // Login, key search and signature are one step on the token: no other
  // thread's logout lands in between. The token is looked at again: it
  // may have changed since the shared step was left.
  CTokenStep step(context.slot);
  // Starts invalid because the check after the login reads the handle, not the result of the
  // second search.
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
  // Searching before logging in avoids a needless PIN prompt: a key that is already visible can be
  // used as it is.
  if (!HelperPkcs11FindKeyById(session.get(), publicKey, true, &privateKey)) {
    CK_RV login = HelperPkcs11EnsureLogin(window, session.get(), CKU_USER, pin, &context);
    if (login == CKR_OK) (void)HelperPkcs11FindKeyById(session.get(), publicKey, true, &privateKey);
    // Reached by a failed login and by a login that still shows no key. Only a cancelled prompt
    // keeps its own code, so callers can tell it from an error.
    if (privateKey == CK_INVALID_HANDLE) {
      Trace("DerPkcs7 - Failed to get private key");
      return login == CKR_CANCEL ? CKR_CANCEL : CKR_FUNCTION_FAILED;
    }
  }
  return Sign(request, privateKey);
}

CK_RV Pkcs7CreateSignature(void* window, const char* pin, const CDerCertificate* const* certificates,
                           size_t count, bool prompt, bool detached, int64_t signingTime, const uint8_t* data,
                           size_t length, uint8_t** result, size_t* resultLength) {
  // Once these checks pass, both outputs are cleared, so every later failure leaves the caller
  // with null and 0.
  if (result == nullptr || resultLength == nullptr || (data == nullptr && length > 0))
    return CKR_FUNCTION_FAILED;
  *result = nullptr;
  *resultLength = 0;
  if (certificates == nullptr || count == 0 || certificates[0] == nullptr) {
    Trace("Pkcs7 - No certificate");
    return CKR_FUNCTION_FAILED;
  }
  std::unique_ptr<CDerCertificate[]> chain(new (std::nothrow) CDerCertificate[count]);
  if (!chain) {
    Trace("Pkcs7 - Out of memory");
    return CKR_HOST_MEMORY;
  }
  size_t sum = 0;
  for (size_t i = 0; i < count; ++i) {
    // A null entry keeps its place in the chain as a default-built certificate and adds nothing to
    // the sum.
    if (certificates[i] == nullptr) continue;
    if (chain[i].Assign(*certificates[i]) == kDerNoMemory) {
      Trace("Pkcs7 - Out of memory");
      return CKR_HOST_MEMORY;
    }
    const uint8_t* der = nullptr;
    size_t derLength = 0;
    chain[i].GetEncoding(&der, &derLength);
    sum += derLength;
  }
  // Declared before the first step that can fail with data in it, so each early return below wipes
  // and frees the block.
  Buffer buffer;
  // With 2000 bytes of certificates and 500 of content this gives 5572 bytes, or 5072 when
  // detached. The block must hold the signed bytes plus the signature, and later the whole encoded
  // message.
  buffer.size = sum + (detached ? 0 : length) + kEnvelopeRoom;
  buffer.data = static_cast<uint8_t*>(std::malloc(buffer.size));
  if (buffer.data == nullptr) {
    Trace("Pkcs7 - Out of memory");
    return CKR_HOST_MEMORY;
  }
  uint8_t digest[kSha1DigestLength];
  Sha1Context context;
  Sha1Init(&context);
  // SHA-1 counts 32 bits of length: a longer message is refused.
  if (Sha1Update(&context, data, length) != 0 || Sha1Final(&context, digest) != 0) {
    Trace("Pkcs7 - Failed to get to be signed");
    return CKR_FUNCTION_FAILED;
  }
  CDerPkcs7 message;
  // A detached message leaves the content out, yet the digest set below still ties the signature
  // to it. After the first failure the remaining setters are skipped and its result decides the
  // return code.
  DerResult set = detached ? kDerOk : message.SetContent(data, length);
  if (set == kDerOk) set = message.SetSigningTime(signingTime);
  if (set == kDerOk) set = message.SetDigest(kPkcs7Sha1, digest, sizeof(digest));
  if (set == kDerOk) set = message.SetCertificates(chain.get(), count);
  if (set != kDerOk) {
    Trace("Pkcs7 - Out of memory");
    return set == kDerNoMemory ? CKR_HOST_MEMORY : CKR_FUNCTION_FAILED;
  }
  // Capacity in, length of the signed bytes out.
  size_t toBeSigned = buffer.size;
  if (message.GetToBeSigned(buffer.data, &toBeSigned) != kDerOk) {
    Trace("Pkcs7 - Failed to get to be signed");
    return CKR_FUNCTION_FAILED;
  }
  // The signature goes behind the signed bytes in the same buffer.
  uint8_t* signature = buffer.data + toBeSigned;
  // If 300 of 5572 bytes are to be signed, the signature starts at offset 300 and may take 5272.
  size_t signatureLength = buffer.size - toBeSigned;
  // CKM_SHA1_RSA_PKCS hashes its input itself, so it gets the plain bytes to be signed and not a
  // digest of them.
  CK_RV rv = Pkcs7SignWithToken(window, pin, prompt, chain[0], CKM_SHA1_RSA_PKCS, buffer.data, toBeSigned,
                                signature, &signatureLength);
  if (rv != CKR_OK) {
    Trace("Pkcs7 - Failed to get sign data");
    return rv;
  }
  // Must come before Encode, which writes from the start of the buffer in which this signature
  // lies.
  if (message.SetSignature(kPkcs7RsaEncryption, signature, signatureLength) != kDerOk) {
    Trace("Pkcs7 - Out of memory");
    return CKR_HOST_MEMORY;
  }
  size_t encoded = buffer.size;
  if (message.Encode(buffer.data, &encoded) != kDerOk) {
    Trace("Pkcs7 - Failed to encode");
    return CKR_FUNCTION_FAILED;
  }
  *result = buffer.data;
  *resultLength = encoded;
  // Ownership passes to the caller here. Without the null the destructor would wipe and free the
  // returned message.
  buffer.data = nullptr;
  return CKR_OK;
}
