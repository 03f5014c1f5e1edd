// The card objects of the handler, write side: objects created on the card
// from a template, destroyed, changed (label, ID, value) and key pairs
// generated on the card, each through the profile and then loaded into the
// store.
#include <cstring>
#include <initializer_list>
#include <memory>

#include "common/base/trace.h"
#include "p11/attributes.h"
#include "p11/card/profile.h"
#include "p11/card/token/handler_sc.h"
#include "p11/object.h"
#include "p11/token.h"

namespace {

// Absent, unreadable and false values all give false, so a right tested this way has to be granted
// explicitly by the template.
bool IsTrue(const CAttributes& attributes, CK_ATTRIBUTE_TYPE type) {
  CK_BBOOL value = CK_FALSE;
  return attributes.GetBool(type, &value) == CKR_OK && value != CK_FALSE;
}

// The counterpart for rights that default to on. An absent attribute counts as true, but one that
// is present and cannot be read as a boolean counts as false, so a malformed value never grants
// the right.
bool NotFalse(const CAttributes& attributes, CK_ATTRIBUTE_TYPE type) {
  CK_BBOOL value = CK_FALSE;
  return !attributes.Has(type) || (attributes.GetBool(type, &value) == CKR_OK && value != CK_FALSE);
}

// A template value as a blob into the template (empty when absent).
DataBlob Blob(const CAttributes& attributes, CK_ATTRIBUTE_TYPE type) {
  const void* value = nullptr;
  CK_ULONG length = 0;
  if (attributes.GetValueRef(type, &value, &length) != CKR_OK || length == kAttrUnavailable ||
      value == nullptr)
    return DataBlob{};
  // The blob points into the caller's template and copies nothing, so the template must outlive
  // each use of it. The const is cast away only because DataBlob holds a non-const pointer.
  return DataBlob{static_cast<uint32_t>(length), static_cast<uint8_t*>(const_cast<void*>(value))};
}

// Pairs a template attribute with the access bit it grants; the key access functions pass lists of
// these to NotFalseBits.
struct AccessRule {
  CK_ATTRIBUTE_TYPE type;
  uint32_t bit;
};

// Sets the bit of each rule whose attribute is absent or true. With CKA_SIGN false and CKA_DECRYPT
// missing, the decrypt bit is set and the sign bit is not.
uint32_t NotFalseBits(const CAttributes& attributes, std::initializer_list<AccessRule> rules) {
  uint32_t access = 0;
  for (const AccessRule& rule : rules) {
    if (NotFalse(attributes, rule.type)) access |= rule.bit;
  }
  return access;
}

// The access word of a private key template. A private key is private
// unless the template says otherwise; one readable from the card must be.
CK_RV PrivateKeyAccess(const CAttributes& attributes, uint32_t* access) {
  // An empty template therefore ends up private, modifiable, with all four usage bits and
  // public-from-key, but neither sensitive nor extractable.
  uint32_t word = NotFalse(attributes, CKA_PRIVATE) ? kAccessPrivate : 0;
  if (NotFalse(attributes, CKA_MODIFIABLE)) word |= kAccessModifiable;
  word |= NotFalseBits(attributes, {{CKA_DECRYPT, kAccessDecrypt},
                                    {CKA_SIGN, kAccessSign},
                                    {CKA_SIGN_RECOVER, kAccessSignRecover},
                                    {CKA_UNWRAP, kAccessUnwrap}});
  if (IsTrue(attributes, CKA_SENSITIVE)) word |= kAccessSensitive | kAccessAlwaysSensitive;
  if (IsTrue(attributes, CKA_EXTRACTABLE)) {
    // The private bit was settled above from CKA_PRIVATE, so only an explicit false (or an
    // unreadable value) together with CKA_EXTRACTABLE true gets here. The caller's access word is
    // left untouched on this path.
    if ((word & kAccessPrivate) == 0) {
      Trace("HandlerSC - An extractable private key must be private");
      return CKR_TEMPLATE_INCONSISTENT;
    }
    word |= kAccessExtractable;
  } else {
    // Extractable and public-from-key exclude each other in this word. GenerateKeyPair later tests
    // this bit to decide whether the public object gets it too.
    word |= kAccessPublicFromKey;
  }
  *access = word;
  return CKR_OK;
}

// Unlike a private key, a public key is private only when the template says so. The public
// operations reuse the bits of their private counterparts: encrypt sets the decrypt bit, verify
// the sign bit and wrap the unwrap bit, so the word can only be read together with the object's
// class.
uint32_t PublicKeyAccess(const CAttributes& attributes) {
  uint32_t word = IsTrue(attributes, CKA_PRIVATE) ? kAccessPrivate : 0;
  if (NotFalse(attributes, CKA_MODIFIABLE)) word |= kAccessModifiable;
  return word | NotFalseBits(attributes, {{CKA_ENCRYPT, kAccessDecrypt},
                                          {CKA_VERIFY, kAccessSign},
                                          {CKA_VERIFY_RECOVER, kAccessSignRecover},
                                          {CKA_WRAP, kAccessUnwrap}});
}

// Data objects and certificates have no usage rights, so only the private and modifiable bits are
// derived: private is off by default, modifiable is on.
uint32_t ObjectAccess(const CAttributes& attributes) {
  uint32_t word = IsTrue(attributes, CKA_PRIVATE) ? kAccessPrivate : 0;
  if (NotFalse(attributes, CKA_MODIFIABLE)) word |= kAccessModifiable;
  return word;
}

// A key component into the record; a value the record cannot hold is
// refused rather than cut.
template <size_t N>
bool CopyComponent(const CAttributes& attributes, CK_ATTRIBUTE_TYPE type, size_t limit,
                   KeyComponent<N>& component) {
  // An absent attribute arrives here as an empty blob, passes the limit check and is set with
  // length zero. Callers must therefore check for the components they require before copying.
  DataBlob value = Blob(attributes, type);
  if (value.count > limit) {
    Trace("HandlerSC - Key component 0x%lx too long (%u bytes)", static_cast<unsigned long>(type),
          value.count);
    return false;
  }
  return component.Set(value.data, value.count);
}

// Separates a missing key type (template incomplete) from one that is present but not RSA (invalid
// value), so the caller learns which of the two to correct.
CK_RV KeyTypeRsa(const CAttributes& attributes) {
  CK_ULONG type = 0;
  if (attributes.GetULong(CKA_KEY_TYPE, &type) != CKR_OK) {
    Trace("HandlerSC - CKA_KEY_TYPE not specified");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  if (type != CKK_RSA) {
    Trace("HandlerSC - Only RSA keys supported");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return CKR_OK;
}

// Compares the path bytes only; the index is ignored. Two empty paths are equal, and the size test
// comes first so that memcmp is not called for them.
bool SameReference(const CardPath& a, const CardPath& b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.bytes(), b.bytes(), a.size()) == 0);
}

// The object's place on the card, its own copy.
bool ReadPlace(const CObject& object, CardPath* path) {
  const void* bytes = nullptr;
  CK_ULONG length = 0;
  CK_ULONG index = 0;
  if (object.GetValueRef(CKA_X_CARD_REF, &bytes, &length) != CKR_OK || length == kAttrUnavailable ||
      object.GetULong(CKA_X_CARD_INDEX, &index) != CKR_OK)
    return false;
  *path = CardPath();
  // The bytes just read belong to the object, and DestroyObject releases that object before it
  // uses the path. A path that merely pointed at them would depend on the store keeping the
  // object.
  if (!path->SetOwn(static_cast<const uint8_t*>(bytes), length)) return false;
  path->index = static_cast<uint32_t>(index);
  return true;
}

}  // namespace

// Runs in two stages for each class: the profile writes the object to the card and fills in the
// reference, then the matching Load call builds the store object from that reference and sets the
// handle. A profile error returns before anything new is loaded.
CK_RV CHandlerSC::CreateObject(CK_SLOT_ID slot, const CAttributes& attributes, CK_OBJECT_HANDLE* handle) {
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  PinRecord record;
  CK_RV rv = PrepareCall(slot, &record);
  if (rv != CKR_OK) return rv;
  if ((rv = LoadObjects(record)) != CKR_OK) return rv;
  // Marked before the checks and the card write, so a call that fails halfway has still set the
  // mark.
  MarkChanged(record);
  if (!IsLoggedIn(slot, kAnyUser)) {
    Trace("HandlerSC - You must be logged on to create objects");
    return CKR_USER_NOT_LOGGED_IN;
  }
  CK_ULONG objectClass = 0;
  if (attributes.GetULong(CKA_CLASS, &objectClass) != CKR_OK) {
    Trace("HandlerSC - Create object failed, CKA_CLASS not specified");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // The same record is handed to the profile and Load calls below, so the PIN has to be formatted
  // before the first of them.
  rv = profile_->FormatPin(kFormatPinCurrent, record);
  if (rv != CKR_OK) {
    Trace("HandlerSC - Failed to format pin");
    return rv;
  }
  const DataBlob label = Blob(attributes, CKA_LABEL);
  const DataBlob id = Blob(attributes, CKA_ID);
  CardPath reference;
  switch (objectClass) {
    case CKO_DATA: {
      const uint32_t access = ObjectAccess(attributes);
      const DataBlob application = Blob(attributes, CKA_APPLICATION);
      const DataBlob objectId = Blob(attributes, CKA_OBJECT_ID);
      rv = profile_->CreateDataObject(kObjectTypeOpaqueData, label, application, objectId,
                                      Blob(attributes, CKA_VALUE), access, record, reference);
      if (rv != CKR_OK) return rv;
      // The profile received the access word without the PIN bit; it is added only for the loaded
      // object. The key branches below add it before both calls.
      return LoadDataObject(kObjectTypeOpaqueData, reference, label, application, objectId,
                            access | record.pinBit, record, handle);
    }
    case CKO_CERTIFICATE: {
      CK_ULONG type = 0;
      if (attributes.GetULong(CKA_CERTIFICATE_TYPE, &type) != CKR_OK) {
        Trace("HandlerSC - CKA_CERTIFICATE_TYPE not specified");
        return CKR_TEMPLATE_INCOMPLETE;
      }
      if (type != CKC_X_509) {
        Trace("HandlerSC - Only X.509 certificates supported");
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
      // An empty value would take a whole free area.
      const DataBlob value = Blob(attributes, CKA_VALUE);
      if (value.count == 0) {
        Trace("HandlerSC - CKA_VALUE must be specified");
        return CKR_TEMPLATE_INCOMPLETE;
      }
      const uint32_t access = ObjectAccess(attributes);
      rv = profile_->CreateCertificate(static_cast<uint32_t>(type), label, id, value, access, record,
                                       reference);
      if (rv != CKR_OK) return rv;
      return LoadCertificate(static_cast<uint32_t>(type), reference, id, label, access | record.pinBit,
                             record, handle);
    }
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
      break;
    default:
      Trace("HandlerSC - Create object failed, object type not supported");
      return CKR_FUNCTION_NOT_SUPPORTED;
  }
  // Only the two key classes reach this point; the other cases have returned.
  rv = KeyTypeRsa(attributes);
  if (rv != CKR_OK) return rv;
  auto key = std::make_unique<CardKeyRecord>();
  key->keyType = kCardKeyTypeRsa;
  if (objectClass == CKO_PUBLIC_KEY) {
    if (!attributes.Has(CKA_PUBLIC_EXPONENT) || !attributes.Has(CKA_MODULUS)) {
      Trace("HandlerSC - CKA_PUBLIC_EXPONENT and CKA_MODULUS must be specified");
      return CKR_TEMPLATE_INCOMPLETE;
    }
    if (!CopyComponent(attributes, CKA_MODULUS, kCardKeyMaxLong, key->modulus) ||
        !CopyComponent(attributes, CKA_PUBLIC_EXPONENT, kCardKeyMaxLong, key->publicExponent))
      return CKR_ATTRIBUTE_VALUE_INVALID;
    // The size is taken from the stored modulus length in whole bytes: 256 bytes give 2048 bits.
    key->modulusBits = key->modulus.length * 8;
    const uint32_t access = PublicKeyAccess(attributes) | record.pinBit;
    rv = profile_->CreatePublicKey(CKK_RSA, label, id, *key, access, record, reference);
    if (rv != CKR_OK) return rv;
    return LoadPublicKey(CKK_RSA, reference, id, label, access, record, handle);
  }
  // Two forms of private key are accepted: public exponent with both primes, or private exponent
  // with modulus. One complete set is enough, and a template may carry both.
  const bool crt =
      attributes.Has(CKA_PUBLIC_EXPONENT) && attributes.Has(CKA_PRIME_1) && attributes.Has(CKA_PRIME_2);
  const bool plain = attributes.Has(CKA_PRIVATE_EXPONENT) && attributes.Has(CKA_MODULUS);
  if (!crt && !plain) {
    Trace("HandlerSC - Either CKA_PUBLIC_EXPONENT, CKA_PRIME_1 and CKA_PRIME_2");
    Trace("HandlerSC - or CKA_PRIVATE_EXPONENT and CKA_MODULUS must be specified");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // All eight components are copied whichever form was given; those the template lacks become zero
  // length. The primes and the values derived from them have the shorter limit. The chain stops at
  // the first component that does not fit, before anything is written to the card.
  bool copied = CopyComponent(attributes, CKA_MODULUS, kCardKeyMaxLong, key->modulus) &&
                CopyComponent(attributes, CKA_PUBLIC_EXPONENT, kCardKeyMaxLong, key->publicExponent) &&
                CopyComponent(attributes, CKA_PRIVATE_EXPONENT, kCardKeyMaxLong, key->privateExponent) &&
                CopyComponent(attributes, CKA_PRIME_1, kCardKeyMaxShort, key->prime1) &&
                CopyComponent(attributes, CKA_PRIME_2, kCardKeyMaxShort, key->prime2) &&
                CopyComponent(attributes, CKA_EXPONENT_1, kCardKeyMaxShort, key->exponent1) &&
                CopyComponent(attributes, CKA_EXPONENT_2, kCardKeyMaxShort, key->exponent2) &&
                CopyComponent(attributes, CKA_COEFFICIENT, kCardKeyMaxShort, key->coefficient);
  if (!copied) return CKR_ATTRIBUTE_VALUE_INVALID;
  key->modulusBits = key->modulus.length * 8;
  uint32_t access = 0;
  rv = PrivateKeyAccess(attributes, &access);
  if (rv != CKR_OK) return rv;
  access |= record.pinBit;
  rv = profile_->CreatePrivateKey(CKK_RSA, label, id, *key, access, record, reference);
  if (rv != CKR_OK) return rv;
  (void)LoadPublicKey(CKK_RSA, reference, id, label, access & ~kAccessPrivate, record, nullptr);
  // The public half was loaded just before from the same reference, without the private bit and
  // without returning a handle. Its result is dropped, so this load alone decides what the caller
  // sees.
  return LoadPrivateKey(CKK_RSA, reference, id, label, access, record, handle);
}

// Deletes the object from the card first and from the store only after that succeeded.
// GenerateKeyPair also calls this to undo a key pair that could not be loaded.
CK_RV CHandlerSC::DestroyObject(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle) {
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  PinRecord record;
  CK_RV rv = PrepareCall(slot, &record);
  if (rv != CKR_OK) return rv;
  MarkChanged(record);
  void* element = nullptr;
  if (!objects_.Get(handle, &element)) {
    Trace("HandlerSC - Object handle invalid");
    return CKR_OBJECT_HANDLE_INVALID;
  }
  const auto* object = static_cast<const CObject*>(element);
  CK_ULONG objectClass = 0;
  CardPath path;
  // Everything needed from the object is read here, while it is still held. A failure is only
  // remembered, so that the login and PIN errors below take precedence over it.
  bool placed = object->GetULong(CKA_CLASS, &objectClass) == CKR_OK && ReadPlace(*object, &path);
  // Ends the hold taken by Get. The object pointer must not be used from here on, and the returns
  // below need no release of their own.
  objects_.Release(handle);
  if (!IsLoggedIn(slot, kAnyUser)) {
    Trace("HandlerSC - You must be logged on to destroy objects");
    return CKR_USER_NOT_LOGGED_IN;
  }
  rv = profile_->FormatPin(kFormatPinCurrent, record);
  if (rv != CKR_OK) {
    Trace("HandlerSC - Failed to format pin");
    return rv;
  }
  if (!placed) return CKR_DEVICE_ERROR;
  switch (objectClass) {
    case CKO_PRIVATE_KEY:
      rv = profile_->DestroyPrivateKey(path, record);
      break;
    case CKO_PUBLIC_KEY:
      rv = profile_->DestroyPublicKey(path, record);
      break;
    case CKO_CERTIFICATE:
      rv = profile_->DestroyCertificate(path, record);
      break;
    case CKO_DATA:
      rv = profile_->DestroyDataObject(path, record);
      break;
    default:
      Trace("HandlerSC - Destroy object failed, object type not supported");
      return CKR_FUNCTION_NOT_SUPPORTED;
  }
  // After a failed deletion the handle stays valid, because the object may still be on the card
  // and the caller can try again.
  if (rv == CKR_OK) objects_.RemoveHandle(handle);
  // A PIN error from the card is passed on as a general failure; other results go through
  // unchanged.
  return rv == CKR_PIN_INCORRECT ? CKR_FUNCTION_FAILED : rv;
}

// Applies the template one attribute at a time, each to the card first and then to the store
// object. There is no rollback: with a label followed by an unsupported attribute, the new label
// stays although the call returns an error.
CK_RV CHandlerSC::SetAttributeValue(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle, const CAttributes& attributes) {
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  PinRecord record;
  CK_RV rv = PrepareCall(slot, &record);
  if (rv != CKR_OK) return rv;
  void* element = nullptr;
  if (!objects_.Get(handle, &element)) {
    Trace("HandlerSC - Object handle invalid");
    return CKR_OBJECT_HANDLE_INVALID;
  }
  auto* object = static_cast<CObject*>(element);
  // Releases the object on every return below, including those inside the loop. It must be
  // declared after Get has succeeded, since a failed Get leaves nothing to release.
  struct Release {
    CObjectStore& store;
    CK_OBJECT_HANDLE handle;
    ~Release() { store.Release(handle); }
  } release{objects_, handle};
  CardPath path;
  if (!ReadPlace(*object, &path)) return CKR_DEVICE_ERROR;
  if (!object->MayModify(record.pinBit, IsLoggedIn(slot, kAnyUser))) {
    Trace("HandlerSC - Object read only");
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  // This value starts the iteration at the first attribute; GetNext then advances it and returns
  // nonzero when the template is exhausted.
  CK_ULONG iterator = CK_UNAVAILABLE_INFORMATION;
  CK_ATTRIBUTE_TYPE type = 0;
  CK_ULONG flags = 0;
  const void* value = nullptr;
  CK_ULONG length = 0;
  while (attributes.GetNext(&type, &flags, &value, &length, &iterator) == 0) {
    // An unavailable length is turned into zero so that the marker is not taken for a real byte
    // count.
    DataBlob blob{length == kAttrUnavailable ? 0 : static_cast<uint32_t>(length),
                  static_cast<uint8_t*>(const_cast<void*>(value))};
    switch (type) {
      case CKA_LABEL:
        rv = profile_->SetObjectLabel(path, blob, record);
        break;
      case CKA_VALUE:
        rv = profile_->SetObjectValue(path, blob, record);
        break;
      case CKA_ID:
        rv = profile_->SetObjectId(path, blob, record);
        break;
      default:
        Trace("HandlerSC - Only possible to set CKA_LABEL, CKA_ID and CKA_VALUE");
        // An attribute the object has but which cannot be changed here is read only; one it does
        // not have at all is an invalid type.
        return object->Has(type) ? CKR_ATTRIBUTE_READ_ONLY : CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (rv != CKR_OK) return rv;
    // Reached only when the card accepted the value, so the store does not show a change that the
    // card refused.
    rv = object->SetValue(type, blob.data, blob.count);
    if (rv != CKR_OK) return rv;
  }
  // One path variable went through all the profile calls, so its final state is stored back for
  // later calls, which find the object through these two attributes.
  rv = object->SetValue(CKA_X_CARD_REF, path.bytes(), static_cast<CK_ULONG>(path.size()));
  if (rv == CKR_OK) rv = object->SetULong(CKA_X_CARD_INDEX, path.index);
  return rv;
}

// Checks both templates, has the card generate the pair, then loads the public and the private
// object. The output handles are written only when both loads succeed, so on an error the caller's
// variables are unchanged.
CK_RV CHandlerSC::GenerateKeyPair(CK_SLOT_ID slot, CK_MECHANISM_TYPE, const CAttributes& publicAttributes,
                                  const CAttributes& privateAttributes, CK_OBJECT_HANDLE* publicKey,
                                  CK_OBJECT_HANDLE* privateKey) {
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  PinRecord record;
  CK_RV rv = PrepareCall(slot, &record);
  if (rv != CKR_OK) return rv;
  CK_ULONG keyType = 0;
  if (publicAttributes.GetULong(CKA_KEY_TYPE, &keyType) != CKR_OK) {
    Trace("HandlerSC - CKA_KEY_TYPE not specified");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  rv = profile_->FormatPin(kFormatPinCurrent, record);
  if (rv != CKR_OK) {
    Trace("HandlerSC - Failed to format pin");
    return rv;
  }
  // Both halves get the ID and label of the public template; those in the private template are not
  // read. The shared ID is what lets an application match the two keys.
  const DataBlob id = Blob(publicAttributes, CKA_ID);
  const DataBlob label = Blob(publicAttributes, CKA_LABEL);
  uint32_t privateAccess = 0;
  rv = PrivateKeyAccess(privateAttributes, &privateAccess);
  if (rv != CKR_OK) return rv;
  // A generated key that is not extractable never was.
  if ((privateAccess & kAccessExtractable) == 0) privateAccess |= kAccessNeverExtractable;
  privateAccess |= record.pinBit;
  uint32_t publicAccess = PublicKeyAccess(publicAttributes) | record.pinBit;
  if (keyType != CKK_RSA) {
    Trace("HandlerSC - Only RSA keys supported");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CK_ULONG bits = 0;
  if (!publicAttributes.Has(CKA_PUBLIC_EXPONENT) ||
      publicAttributes.GetULong(CKA_MODULUS_BITS, &bits) != CKR_OK) {
    Trace("HandlerSC - CKA_PUBLIC_EXPONENT must be specified");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  auto key = std::make_unique<CardKeyRecord>();
  key->keyType = kCardKeyTypeRsa;
  // Tested on the full CK_ULONG before the cast below, so a huge value cannot wrap into a valid
  // size. Zero is refused as well.
  if (bits == 0 || bits > kCardKeyMaxLong * 8 ||
      !CopyComponent(publicAttributes, CKA_PUBLIC_EXPONENT, kCardKeyMaxLong, key->publicExponent))
    return CKR_ATTRIBUTE_VALUE_INVALID;
  key->modulusBits = static_cast<uint32_t>(bits);
  CardPath publicReference;
  CardPath privateReference;
  rv = profile_->GenerateKeyPair(id, label, publicAccess, privateAccess, record, *key, publicReference,
                                 privateReference);
  if (rv != CKR_OK) {
    Trace("HandlerSC - Failed to generate key pair");
    return rv;
  }
  // The public object is marked as derived from the key only if both references have the same path
  // and the private key is not extractable, which is when PrivateKeyAccess sets this bit.
  if ((privateAccess & kAccessPublicFromKey) != 0 && SameReference(publicReference, privateReference))
    publicAccess |= kAccessPublicFromKey;
  CK_OBJECT_HANDLE publicHandle = 0;
  CK_OBJECT_HANDLE privateHandle = 0;
  rv = LoadPublicKey(CKK_RSA, publicReference, id, label, publicAccess, record, &publicHandle);
  if (rv == CKR_OK)
    rv = LoadPrivateKey(CKK_RSA, privateReference, id, label, privateAccess, record, &privateHandle);
  // A handle still at zero means that half was not loaded. The cleanup results are discarded so
  // that the caller gets the original load error.
  if (rv != CKR_OK) {
    Trace("HandlerSC - Failed to load key pair");
    if (publicHandle != 0) (void)DestroyObject(slot, publicHandle);
    // The key is on the card even when it could not be loaded.
    if (privateHandle != 0) {
      (void)DestroyObject(slot, privateHandle);
    } else {
      (void)profile_->DestroyPrivateKey(privateReference, record);
    }
    return rv;
  }
  if (publicKey != nullptr) *publicKey = publicHandle;
  if (privateKey != nullptr) *privateKey = privateHandle;
  return CKR_OK;
}

// Common start of the public operations above: makes sure a card is there, then fills the PIN
// record from the cache for this slot. Only the card check can fail the call; whether the user is
// logged on is not judged here.
CK_RV CHandlerSC::PrepareCall(CK_SLOT_ID slot, PinRecord* pin) {
  CK_RV rv = EnsureCard();
  if (rv != CKR_OK) {
    Trace("HandlerSC - Detect failed");
    return rv;
  }
  GetCachedPin(slot, pin);
  return CKR_OK;
}
