/*
 * Builds a PKCS #7 signed message, using SHA-1 and RSA, with a private key found on a token.
 * Pkcs7CreateSignature hashes the content, gathers digest, signing time and certificates in a
 * CDerPkcs7 and has the bytes to be signed processed by Pkcs7SignWithToken. That function goes
 * from the signer's certificate to the public key with the same modulus, and from there to the
 * private key with the same CKA_ID, logging in only if the private key is not found at first. One
 * allocated buffer holds in turn the bytes to be signed, the signature and the finished message.
 */
#include "common/pkcs7.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/der_key_pair.h"
#include "common/der_pkcs7.h"
#include "common/host_services.h"
#include "common/sha1.h"
#include "common/trace.h"
#include "common/wrapper_pkcs11.h"

namespace {

constexpr size_t kMaxSlots = 100;
// Room for what is neither content nor certificate, such as the attributes, the signature and the
// DER headers.
constexpr size_t kEnvelopeRoom = 3072;

// Closes the session on every path once it is set.
struct SessionGuard {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  ~SessionGuard() {
    if (session != CK_INVALID_HANDLE) WrapperPkcs11().CloseSession(session);
  }
};

// Exactly one object of the template, or CK_INVALID_HANDLE.
CK_OBJECT_HANDLE FindOne(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count) {
  CWrapperPkcs11& w = WrapperPkcs11();
  if (w.FindObjectsInit(session, attributes, count) != CKR_OK) return CK_INVALID_HANDLE;
  // Room for two makes a duplicate visible: with two matches got is 2 and the result is refused as
  // ambiguous.
  CK_OBJECT_HANDLE found[2] = {CK_INVALID_HANDLE, CK_INVALID_HANDLE};
  CK_ULONG got = 0;
  CK_RV rv = w.FindObjects(session, found, 2, &got);
  // Runs even when FindObjects failed, since a search left active would make the next
  // FindObjectsInit on this session fail.
  w.FindObjectsFinal(session);
  return rv == CKR_OK && got == 1 ? found[0] : CK_INVALID_HANDLE;
}

// The public key object with the certificate's modulus on the first token
// that holds one; its session stays open for the caller.
bool FindPublicKey(const CDerCertificate& certificate, CK_SLOT_ID* slot, CK_SESSION_HANDLE* session,
                   CK_OBJECT_HANDLE* object) {
  CDerKeyPair key;
  const DerValue& spki = certificate.PublicKey();
  // The modulus is the search key below, so a certificate whose key does not decode or has none
  // cannot be matched.
  if (spki.data == nullptr || key.Decode(spki.data, spki.length) != kDerOk ||
      key.values[kRsaModulus].data == nullptr) {
    return false;
  }
  CWrapperPkcs11& w = WrapperPkcs11();
  CK_SLOT_ID slots[kMaxSlots];
  // Goes in as the room in slots and comes back as the number of slots filled. With more than 100
  // the call reports a too small buffer and the search ends.
  CK_ULONG count = kMaxSlots;
  if (w.GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return false;
  CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE wanted[] = {
      {CKA_CLASS, &keyClass, sizeof(keyClass)},
      {CKA_MODULUS, const_cast<uint8_t*>(key.values[kRsaModulus].data), key.values[kRsaModulus].length}};
  for (CK_ULONG i = 0; i < count && i < kMaxSlots; ++i) {
    CK_SESSION_HANDLE opened = CK_INVALID_HANDLE;
    // A token that cannot be opened is skipped, so that it does not hide the key on a later one.
    if (w.OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &opened) != CKR_OK) {
      continue;
    }
    // A token holding two public keys with this modulus also gives CK_INVALID_HANDLE and is passed
    // over.
    CK_OBJECT_HANDLE found = FindOne(opened, wanted, 2);
    if (found != CK_INVALID_HANDLE) {
      *slot = slots[i];
      *session = opened;
      *object = found;
      return true;
    }
    w.CloseSession(opened);
  }
  return false;
}

// The private key with the public key's CKA_ID.
CK_OBJECT_HANDLE FindPrivateKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey) {
  CWrapperPkcs11& w = WrapperPkcs11();
  // A null value pointer asks only for the length; the second call then fetches the bytes.
  CK_ATTRIBUTE id{CKA_ID, nullptr, 0};
  if (w.GetAttributeValue(session, publicKey, &id, 1) != CKR_OK ||
      id.ulValueLen == CK_UNAVAILABLE_INFORMATION || id.ulValueLen > 1024) {
    return CK_INVALID_HANDLE;
  }
  // At least one byte, so that data() is not null for an empty ID; a null pointer would make the
  // second call another length query.
  std::vector<uint8_t> value(id.ulValueLen > 0 ? id.ulValueLen : 1);
  id.pValue = value.data();
  if (w.GetAttributeValue(session, publicKey, &id, 1) != CKR_OK) return CK_INVALID_HANDLE;
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &keyClass, sizeof(keyClass)}, {CKA_ID, value.data(), id.ulValueLen}};
  return FindOne(session, wanted, 2);
}

// Logs the user in with the PIN when one is given, then lets the PIN prompt
// ask unless the token is logged in. 1 (CKR_CANCEL) when the prompt did not
// answer 1. Every copy of the PIN is wiped; none is traced.
CK_RV EnsureLogin(void* window, CK_SESSION_HANDLE session, const char* pin, PinDialogContext* context) {
  CWrapperPkcs11& w = WrapperPkcs11();
  CK_SESSION_INFO info{};
  CK_RV rv = w.GetSessionInfo(session, &info);
  if (rv != CKR_OK) {
    Trace("HelperPkcs11 - Failed to get session info");
    return rv;
  }
  // The two states in which the normal user is logged in, for read-only and read-write sessions.
  if (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS) return CKR_OK;
  context->slot = static_cast<uint32_t>(info.slotID);
  if (pin != nullptr && pin[0] != '\0') {
    // Bounded by the size of the array below, so the copy cannot overrun it. No terminator is
    // needed, as Login takes the length.
    size_t length = strnlen(pin, sizeof(context->pin));
    CK_UTF8CHAR copy[sizeof(context->pin)];
    std::memcpy(copy, pin, length);
    rv = w.Login(session, CKU_USER, copy, length);
    // Wiped before the result is looked at, so success and failure alike leave no copy here.
    explicit_bzero(copy, sizeof(copy));
    // Login state is shared by all sessions of the process with a token, so another session may
    // have logged in since the state was read.
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
      Trace("HelperPkcs11 - Failed to login session");
      return rv;
    }
    // Logged in: the prompt would answer 1 at once.
    return CKR_OK;
  }
  // No Login follows: an answer of 1 is taken to mean that the token is logged in.
  int answer = HostEnterPin(window, context);
  explicit_bzero(context->pin, sizeof(context->pin));
  if (answer != 1) {
    Trace("HelperPkcs11 - Failed to login session");
    return CKR_CANCEL;
  }
  return CKR_OK;
}

// Frees a result buffer after wiping it: it holds the signed content.
struct Buffer {
  // Setting this to null hands the memory over: the destructor then neither wipes nor frees it.
  uint8_t* data = nullptr;
  size_t size = 0;
  ~Buffer() {
    if (data != nullptr) {
      explicit_bzero(data, size);
      std::free(data);
    }
  }
};

}  // namespace

// Signs data with the private key that belongs to the signer's certificate. signatureLength goes
// in as the room at signature and comes back as the bytes written; it is changed only on success.
CK_RV Pkcs7SignWithToken(void* window, const char* pin, bool prompt, const CDerCertificate& signer,
                         CK_MECHANISM_TYPE mechanism, const uint8_t* data, size_t length, uint8_t* signature,
                         size_t* signatureLength) {
  if (signature == nullptr || signatureLength == nullptr || (data == nullptr && length > 0)) {
    return CKR_FUNCTION_FAILED;
  }
  CK_SLOT_ID slot = 0;
  SessionGuard guard;
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
  if (!FindPublicKey(signer, &slot, &guard.session, &publicKey)) {
    Trace("DerPkcs7 - Failed to get public key");
    return CKR_FUNCTION_FAILED;
  }
  CK_OBJECT_HANDLE privateKey = FindPrivateKey(guard.session, publicKey);
  // Tokens usually hide private keys until the user logs in, so a miss here leads to a login and a
  // second search. A key that is already visible causes no prompt.
  if (privateKey == CK_INVALID_HANDLE) {
    PinDialogContext context;
    context.slot = static_cast<uint32_t>(slot);
    context.purpose = prompt ? 2 : 1;
    const uint8_t* der = nullptr;
    size_t derLength = 0;
    signer.GetEncoding(&der, &derLength);
    context.certificate = der;
    context.certificateLength = derLength;
    CK_RV login = EnsureLogin(window, guard.session, pin, &context);
    // The context has a field for the PIN, so it is wiped whatever the login answered.
    explicit_bzero(&context, sizeof(context));
    if (login == CKR_OK) privateKey = FindPrivateKey(guard.session, publicKey);
    if (privateKey == CK_INVALID_HANDLE) {
      Trace("DerPkcs7 - Failed to get private key");
      // A cancelled prompt keeps its own code, so that the caller can tell it from a real failure.
      return login == CKR_CANCEL ? CKR_CANCEL : CKR_FUNCTION_FAILED;
    }
  }
  CWrapperPkcs11& w = WrapperPkcs11();
  CK_MECHANISM chosen{mechanism, nullptr, 0};
  if (w.SignInit(guard.session, &chosen, privateKey) != CKR_OK) {
    Trace("DerPkcs7 - Failed to initialize sign operation");
    return CKR_FUNCTION_FAILED;
  }
  CK_ULONG produced = *signatureLength;
  // The cast is needed because the PKCS #11 interface takes its input through a non-const pointer.
  if (w.Sign(guard.session, const_cast<uint8_t*>(data), length, signature, &produced) != CKR_OK) {
    Trace("DerPkcs7 - Failed to sign");
    return CKR_FUNCTION_FAILED;
  }
  *signatureLength = produced;
  return CKR_OK;
}

CK_RV Pkcs7CreateSignature(void* window, const char* pin, const CDerCertificate* const* certificates,
                           size_t count, bool prompt, bool detached, int64_t signingTime, const uint8_t* data,
                           size_t length, uint8_t** result, size_t* resultLength) {
  if (result == nullptr || resultLength == nullptr || (data == nullptr && length > 0))
    return CKR_FUNCTION_FAILED;
  *result = nullptr;
  *resultLength = 0;
  // The first certificate is the signer's and must be there; null entries after it are skipped.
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
  Buffer buffer;
  // Certificates of 1500 and 1200 bytes with 10000 bytes of content give 2700 + 10000 + 3072 =
  // 15772 bytes, or 5772 when detached.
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
  // A detached message leaves the content out, but the digest above covers it all the same. Each
  // following step runs only while set is kDerOk, so the first failure is the one reported.
  DerResult set = detached ? kDerOk : message.SetContent(data, length);
  if (set == kDerOk) set = message.SetSigningTime(signingTime);
  if (set == kDerOk) set = message.SetDigest(kPkcs7Sha1, digest, sizeof(digest));
  if (set == kDerOk) set = message.SetCertificates(chain.get(), count);
  if (set != kDerOk) {
    Trace("Pkcs7 - Out of memory");
    return set == kDerNoMemory ? CKR_HOST_MEMORY : CKR_FUNCTION_FAILED;
  }
  size_t toBeSigned = buffer.size;
  if (message.GetToBeSigned(buffer.data, &toBeSigned) != kDerOk) {
    Trace("Pkcs7 - Failed to get to be signed");
    return CKR_FUNCTION_FAILED;
  }
  // The signature goes behind the signed bytes in the same buffer.
  uint8_t* signature = buffer.data + toBeSigned;
  // With 4000 bytes in the buffer and 100 to be signed, the signature starts at offset 100 and has
  // room for 3900.
  size_t signatureLength = buffer.size - toBeSigned;
  // CKM_SHA1_RSA_PKCS hashes its input itself, so the bytes go in whole and not as a digest.
  CK_RV rv = Pkcs7SignWithToken(window, pin, prompt, chain[0], CKM_SHA1_RSA_PKCS, buffer.data, toBeSigned,
                                signature, &signatureLength);
  if (rv != CKR_OK) {
    Trace("Pkcs7 - Failed to get sign data");
    return rv;
  }
  // Has to come before Encode, which writes from the start of the same buffer and may run over the
  // place where the signature was made.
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
  // The caller owns the memory from here and releases it with free. On the earlier returns the
  // destructor wipes and frees it.
  buffer.data = nullptr;
  return CKR_OK;
}
