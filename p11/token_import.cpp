// The token base class's PKCS #12 import: the road of an import template
// from CreateObject to the key and certificate objects.
#include <cstring>
#include <memory>
#include <new>

#include "common/base/config.h"
#include "common/base/trace.h"
#include "common/crypto/sha1.h"
#include "common/der/der_certificate.h"
#include "common/der/der_key_pair.h"
#include "common/der/der_pkcs12.h"
#include "common/pkcs11/slot_ranges.h"
#include "p11/attributes.h"
#include "p11/pkcs12.h"
#include "p11/token.h"

namespace {

// Named constants rather than literals, because the attribute rows take their addresses.
constexpr CK_BBOOL kTrue = CK_TRUE;
constexpr CK_BBOOL kFalse = CK_FALSE;
// Reader slots lie between the empty slot 0 and the soft slots from 100 on.

// A NUL-terminated copy of an attribute's text in a buffer that is wiped.
CK_RV CopyText(const CAttributes& attributes, CK_ATTRIBUTE_TYPE type, CBuffer* text) {
  const void* value = nullptr;
  CK_ULONG length = 0;
  // A missing attribute becomes an empty string and no error, so the one failure callers see is
  // lack of memory.
  if (attributes.GetValueRef(type, &value, &length) != CKR_OK || value == nullptr) length = 0;
  if (text->Reserve(length + 1) != CKR_OK || text->SetLength(length + 1) != CKR_OK) return CKR_HOST_MEMORY;
  if (length > 0) std::memcpy(text->GetData(), value, length);
  text->GetData()[length] = '\0';
  return CKR_OK;
}

struct BoolRow {
  CK_ATTRIBUTE_TYPE type;
  const CK_BBOOL* value;
};

// Stops at the first failure with the earlier rows already set, so a caller must drop the list on
// error.
CK_RV SetBools(CAttributes& list, std::initializer_list<BoolRow> rows) {
  for (const BoolRow& row : rows) {
    CK_RV rv = list.SetValue(row.type, row.value, 1);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// The rows every imported object starts with.
CK_RV SetIdentity(CAttributes& list, CK_OBJECT_CLASS objectClass, const uint8_t (&id)[kSha1DigestLength]) {
  CK_RV rv = list.SetULong(CKA_CLASS, objectClass);
  if (rv == CKR_OK) rv = list.SetValue(CKA_ID, id, sizeof(id));
  if (rv == CKR_OK) rv = SetBools(list, {{CKA_TOKEN, &kTrue}, {CKA_MODIFIABLE, &kTrue}});
  return rv;
}

CK_RV SetRsaPublic(CAttributes& list, const CDerKeyPair& pair) {
  CK_RV rv = list.SetULong(CKA_KEY_TYPE, CKK_RSA);
  if (rv == CKR_OK) {
    const DerValue& e = pair.values[kRsaPublicExponent];
    rv = list.SetValue(CKA_PUBLIC_EXPONENT, e.data, e.length);
  }
  if (rv == CKR_OK) {
    const DerValue& n = pair.values[kRsaModulus];
    rv = list.SetValue(CKA_MODULUS, n.data, n.length);
  }
  return rv;
}

// The order must follow the decoded values from kRsaPrivateExponent on, as ImportKeyPair pairs
// them by index: i = 1 takes the value after the private exponent and stores it as CKA_PRIME_1.
constexpr CK_ATTRIBUTE_TYPE kPrivateValues[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                                CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};
// Checks the count, not the order.
static_assert(std::size(kPrivateValues) == kRsaValueCount - kRsaPrivateExponent);

// [Pkcs11] Pkcs12WorkLimit: the derivation work one file may cost; a value
// below 1 keeps the default.
Pkcs12Work ImportWork() {
  Pkcs12Work work;
  int32_t limit = 0;
  // The limit > 0 test also guards the cast: -1 would turn into 18446744073709551615, in effect no
  // limit.
  if (ConfigGetInt("Pkcs11", "Pkcs12WorkLimit", &limit) == kConfigOk && limit > 0)
    work.limit = static_cast<uint64_t>(limit);
  return work;
}

// Accepts a public key as well as a full pair, since certificates hold just the public part. An
// empty modulus is refused because callers derive the CKA_ID from it.
bool DecodeRsaPair(const uint8_t* data, size_t length, CDerKeyPair* pair) {
  return pair->Decode(data, length) == kDerOk && pair->values[kRsaModulus].length > 0 &&
         pair->values[kRsaPublicExponent].length > 0;
}

}  // namespace

void ComputeKeyId(uint8_t* out, size_t outSize, const uint8_t* bytes, size_t length) {
  if (outSize < kSha1DigestLength) return;
  Sha1Context context;
  Sha1Init(&context);
  Sha1Update(&context, bytes, length);
  Sha1Final(&context, out);
}

bool CToken::IsPkcs12Import(const CAttributes& attributes) {
  return attributes.EqualsULong(CKA_CLASS, CKO_X_PKCS12);
}

// The search runs before the label is added, so an object already stored under another label still
// matches and its handle is returned. A new label reaches the list only when an object is to be
// created.
CK_RV CToken::CreateUnlessPresent(CAttributes& list, const char* label, CK_OBJECT_HANDLE* handle) {
  CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
  // Room for one handle on the way in, the number found on the way out. A failed search also goes
  // on to creation.
  CK_ULONG count = 1;
  CK_RV rv = FindObjects(list, &found, &count);
  if (rv == CKR_OK && count == 1) {
    *handle = found;
    return CKR_OK;
  }
  if (label != nullptr && *label != '\0') {
    rv = list.SetValue(CKA_LABEL, label, static_cast<CK_ULONG>(std::strlen(label)));
    if (rv != CKR_OK) return rv;
  }
  return CreateObject(list, handle);
}

// Checks the login, copies and decodes the file, decrypts it, then hands the contents to
// ImportKeyPair. No object is created until decryption has succeeded, so a wrong password leaves
// the token as it was.
CK_RV CToken::ImportPkcs12(const CAttributes& attributes, CK_OBJECT_HANDLE* handle) {
  // An imported private key must fall under the user's PIN: never public.
  if (!IsLoggedIn(CKU_USER)) {
    Trace("Token - Failed to import PKCS12 data, user not logged in");
    return CKR_USER_NOT_LOGGED_IN;
  }
  const void* value = nullptr;
  CK_ULONG length = 0;
  if (attributes.GetValueRef(CKA_VALUE, &value, &length) != CKR_OK || value == nullptr || length == 0) {
    Trace("Token - No CKA_VALUE specified");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // The decoders join and decipher in place: a private copy, wiped with
  // the keys it will hold.
  CBuffer pfxBytes;
  // A failed allocation gives null here instead of an exception, and so becomes CKR_HOST_MEMORY.
  // Declared after pfxBytes, the structure is also destroyed before the bytes it was decoded from.
  std::unique_ptr<Pkcs12Pfx> pfx(new (std::nothrow) Pkcs12Pfx);
  if (!pfx || pfxBytes.Reserve(length) != CKR_OK || pfxBytes.SetLength(length) != CKR_OK)
    return CKR_HOST_MEMORY;
  std::memcpy(pfxBytes.GetData(), value, length);
  if (DerPkcs12DecodePfx(pfxBytes.GetData(), length, pfx.get()) != kDerOk) {
    Trace("Token - Failed to decode PKCS12 data");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CBuffer password, label;
  // Without a CKA_X_PASSWORD the empty string is tried as the password.
  if (CopyText(attributes, CKA_X_PASSWORD, &password) != CKR_OK ||
      CopyText(attributes, CKA_LABEL, &label) != CKR_OK)
    return CKR_HOST_MEMORY;
  Pkcs12Work work = ImportWork();
  const int verified =
      Pkcs12VerifyAndDecrypt(reinterpret_cast<const char*>(password.GetData()), pfx.get(), &work);
  if (verified != 0) {
    Trace("Token - Failed to decrypt PKCS12 data");
    // A form the token cannot read is no wrong password: callers ask for
    // the password again on CKR_ATTRIBUTE_VALUE_INVALID.
    return verified == kPkcs12Unsupported ? CKR_FUNCTION_FAILED : CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return ImportKeyPair(*pfx, reinterpret_cast<const char*>(label.GetData()), handle);
}

// Walks the bags twice, keys first, so the returned handle names the first private key, or the
// first certificate when the file has no key. If no object comes of it, the handle is
// CK_INVALID_HANDLE with CKR_OK.
CK_RV CToken::ImportKeyPair(const Pkcs12Pfx& contents, const char* label, CK_OBJECT_HANDLE* handle) {
  CK_OBJECT_HANDLE first = CK_INVALID_HANDLE;
  int kind = 0;
  const uint8_t* data = nullptr;
  size_t length = 0;
  // Pkcs12NextBag moves the iterator on itself, so the loop has no step of its own.
  for (size_t iterator = 0; Pkcs12NextBag(contents, &kind, &data, &length, &iterator) == 0;) {
    if (kind != kPkcs12BagKey) continue;
    CDerKeyPair pair;
    if (!DecodeRsaPair(data, length, &pair) || pair.IsPublic()) {
      Trace("Token - Failed to decode key pair");
      return CKR_DEVICE_ERROR;
    }
    uint8_t id[kSha1DigestLength];
    const DerValue& modulus = pair.values[kRsaModulus];
    // The certificate pass hashes its own modulus the same way, which gives a key and its
    // certificate the same CKA_ID without comparing them.
    ComputeKeyId(id, sizeof(id), modulus.data, modulus.length);
    // Slot 0 and the soft slots allow the key to be extracted; the reader slots between them do
    // not. Slot 5 gives CK_FALSE, slot 200 CK_TRUE.
    const CK_BBOOL extractable = GetSlotId() == 0 || GetSlotId() >= kFirstSoftSlot ? CK_TRUE : CK_FALSE;
    CAttributes key;
    CK_RV rv = SetIdentity(key, CKO_PRIVATE_KEY, id);
    if (rv == CKR_OK)
      rv = SetBools(key, {{CKA_PRIVATE, &kTrue}, {CKA_SENSITIVE, &kFalse}, {CKA_EXTRACTABLE, &extractable}});
    if (rv == CKR_OK) rv = SetRsaPublic(key, pair);
    for (size_t i = 0; rv == CKR_OK && i < std::size(kPrivateValues); ++i) {
      const DerValue& part = pair.values[kRsaPrivateExponent + i];
      // A part of one byte or none counts as absent, as with a DER zero, which is the single byte
      // 00, and gets no attribute.
      if (part.length > 1) rv = key.SetValue(kPrivateValues[i], part.data, part.length);
    }
    if (rv == CKR_OK)
      rv = SetBools(
          key, {{CKA_DECRYPT, &kTrue}, {CKA_SIGN, &kTrue}, {CKA_SIGN_RECOVER, &kTrue}, {CKA_UNWRAP, &kTrue}});
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    if (rv == CKR_OK) rv = CreateUnlessPresent(key, label, &created);
    if (rv != CKR_OK) {
      Trace("Token - Failed to create private key");
      return rv;
    }
    // Taken before the public key reuses created, so the caller never gets the public key's
    // handle.
    if (first == CK_INVALID_HANDLE) first = created;

    CAttributes publicKey;
    rv = SetIdentity(publicKey, CKO_PUBLIC_KEY, id);
    if (rv == CKR_OK) rv = SetBools(publicKey, {{CKA_PRIVATE, &kFalse}});
    if (rv == CKR_OK) rv = SetRsaPublic(publicKey, pair);
    // Counts whole bytes: a modulus of 128 bytes gives 1024.
    if (rv == CKR_OK) rv = publicKey.SetULong(CKA_MODULUS_BITS, static_cast<CK_ULONG>(modulus.length * 8));
    if (rv == CKR_OK)
      rv = SetBools(
          publicKey,
          {{CKA_ENCRYPT, &kTrue}, {CKA_VERIFY, &kTrue}, {CKA_VERIFY_RECOVER, &kTrue}, {CKA_WRAP, &kTrue}});
    if (rv == CKR_OK) rv = CreateUnlessPresent(publicKey, label, &created);
    // Not fatal, because the private key object already carries the modulus and public exponent.
    if (rv != CKR_OK) Trace("Token - Failed to create public key (ignored)");
  }
  for (size_t iterator = 0; Pkcs12NextBag(contents, &kind, &data, &length, &iterator) == 0;) {
    if (kind != kPkcs12BagCert) continue;
    CDerCertificate certificate;
    if (certificate.Decode(data, length) != kDerOk) {
      Trace("Token - Failed to decode certificate");
      return CKR_DEVICE_ERROR;
    }
    CDerKeyPair pair;
    const DerValue& publicKey = certificate.PublicKey();
    // A certificate whose key does not decode as RSA ends the import, since no CKA_ID could be
    // made for it.
    if (!DecodeRsaPair(publicKey.data, publicKey.length, &pair)) {
      Trace("Token - Failed to decode key pair in certificate");
      return CKR_DEVICE_ERROR;
    }
    uint8_t id[kSha1DigestLength];
    ComputeKeyId(id, sizeof(id), pair.values[kRsaModulus].data, pair.values[kRsaModulus].length);
    CAttributes list;
    CK_RV rv = SetIdentity(list, CKO_CERTIFICATE, id);
    if (rv == CKR_OK) rv = list.SetULong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    if (rv == CKR_OK) rv = SetBools(list, {{CKA_PRIVATE, &kFalse}});
    if (rv == CKR_OK)
      rv = list.SetValue(CKA_SUBJECT, certificate.Subject().data, certificate.Subject().length);
    if (rv == CKR_OK) rv = list.SetValue(CKA_VALUE, data, static_cast<CK_ULONG>(length));
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    if (rv == CKR_OK) rv = CreateUnlessPresent(list, label, &created);
    if (rv != CKR_OK) {
      Trace("Token - Failed to create certificate");
      // A CA certificate that cannot be stored is passed over, as the key pair does not depend on
      // it; for any other certificate the import fails.
      if (!certificate.IsCA()) return rv;
      continue;
    }
    if (first == CK_INVALID_HANDLE) first = created;
  }
  *handle = first;
  return CKR_OK;
}
