// The card objects of the handler, read side: loaded lazily from the
// profile's object lists (public objects once, private ones per PIN bit),
// found and read (handler_sc_write.cpp creates and changes them).
#include <initializer_list>
#include <memory>
#include <vector>

#include "common/base/trace.h"
#include "common/crypto/rsa.h"
#include "common/der/der_certificate.h"
#include "common/der/der_key_pair.h"
#include "p11/attributes.h"
#include "p11/card/profile.h"
#include "p11/card/token/handler_sc.h"
#include "p11/object.h"
#include "p11/token.h"

namespace {

// The read buffer for key and certificate files, whose size is not known before the read. Data
// objects don't use it: LoadDataObject takes the size from the entry's path.
constexpr size_t kObjectCapacity = 16384;
// Bits 26 to 29 of the access word, the same four that the loaders turn into the encrypt/decrypt,
// sign/verify, recover and wrap/unwrap attributes. If none of them is set, the card's entry says
// nothing about usage and LoadPublicKey fills it in.
constexpr uint32_t kUsageBits = 0x3C000000;

// Reduces one bit of the access word to 0 or 1. With access 0x00010000, bit 16 gives 1 and bit 17
// gives 0.
CK_BBOOL Bit(uint32_t access, int bit) { return static_cast<CK_BBOOL>((access >> bit) & 1); }

struct AccessBit {
  CK_ATTRIBUTE_TYPE type;
  int bit;
};

// Boolean attributes loaded from bits of the access word.
CK_RV SetBits(CAttributes& attributes, uint32_t access, std::initializer_list<AccessBit> bits) {
  // Stops at the first attribute that fails. Those set before it stay in the template, so a caller
  // has to give the template up on an error, as the loaders here do.
  for (const AccessBit& b : bits) {
    CK_RV rv = attributes.SetBool(b.type, Bit(access, b.bit));
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// The flags every card key carries.
constexpr std::initializer_list<AccessBit> kKeyFlags = {
    {CKA_PRIVATE, 16},          {CKA_MODIFIABLE, 17},  {CKA_LOCAL, 24},
    {CKA_SENSITIVE, 20},        {CKA_EXTRACTABLE, 21}, {CKA_ALWAYS_SENSITIVE, 22},
    {CKA_NEVER_EXTRACTABLE, 23}};

// What every card object carries to find its place on the card again.
CK_RV SetCardReference(CAttributes& attributes, uint32_t access, const CardPath& entry) {
  // The access word is stored as the caller holds it now. A loader that widens the usage bits must
  // do so before this call, or the stored word and the boolean attributes would disagree.
  CK_RV rv = attributes.SetULong(CKA_X_ACCESS, access);
  if (rv == CKR_OK)
    rv = attributes.SetValue(CKA_X_CARD_REF, entry.bytes(), static_cast<CK_ULONG>(entry.size()));
  if (rv == CKR_OK) rv = attributes.SetULong(CKA_X_CARD_INDEX, entry.index);
  return rv;
}

CK_RV SetBlob(CAttributes& attributes, CK_ATTRIBUTE_TYPE type, const DataBlob& blob) {
  return attributes.SetValue(type, blob.data, blob.count);
}

// Adds the object built from the template to the store.
CK_RV AddObject(CObjectStore& store, const CAttributes& attributes, CK_OBJECT_HANDLE* handle,
                const char* failure) {
  auto object = std::unique_ptr<CObject>(new (std::nothrow) CObject());
  // The nothrow allocation turns lack of memory into a return code instead of an exception.
  if (object == nullptr) return CKR_HOST_MEMORY;
  // The card says whether a key was always sensitive: its flags stand.
  CK_RV rv = object->CreateFromTemplate(attributes, ObjectOrigin::kGenerated);
  CK_ULONG added = 0;
  // The store gets the raw pointer while the unique_ptr still owns the object, so a failed Add or
  // a failed template deletes it on return.
  if (rv == CKR_OK) rv = store.Add(object.get(), &added);
  if (rv != CKR_OK) {
    Trace("%s", failure);
    return rv;
  }
  // From here the store owns the object. Releasing before Add has succeeded would leak the object
  // on failure.
  object.release();
  // LoadObjects passes null, as it has no use for the handles.
  if (handle != nullptr) *handle = added;
  return CKR_OK;
}

// The trace of one listed entry: its label and the ID's first byte, or its
// first up to four bytes as a little-endian number.
void TraceEntry(int kind, const ProfileObjectEntry& entry) {
  // An ID of the bytes 01 02 gives 0x01 | 0x02 << 8 = 0x201 and is traced as 201. An empty ID
  // leaves 0 and is traced as 00.
  uint32_t id = 0;
  if (entry.id.count == 1) {
    id = entry.id.data[0];
  } else {
    for (uint32_t i = 0; i < entry.id.count && i < 4; ++i)
      id |= static_cast<uint32_t>(entry.id.data[i]) << (8 * i);
  }
  // The label is a counted blob, so its count bounds the print and no terminator is needed.
  Trace("HandlerSC - Load %d: '%.*s' [%.2x]", kind, static_cast<int>(entry.label.count),
        reinterpret_cast<const char*>(entry.label.data), id);
}

}  // namespace

// Walks the profile's five lists, loads the entries that are still due for this record, and marks
// the public and private parts as loaded only after the walk has ended without lost answers. A
// second call with the same PIN bit then returns at once. Takes the recursive lock itself, so it
// works both inside FindObjects and on its own.
CK_RV CHandlerSC::LoadObjects(PinRecord& pin) {
  CCriticalGuard guard(lock_);
  if (profile_ == nullptr) return CKR_GENERAL_ERROR;
  const uint8_t bit = pin.pinBit;
  const bool publicPending = !publicLoaded_;
  // privateLoaded_ collects PIN bits. If it is 1 and the record has bit 2, then 2 & 1 = 0 and the
  // private objects of bit 2 are still due; after the walk it is 3.
  const bool privatePending = bit == kPinBitNone || (bit & privateLoaded_) == 0;
  if (!publicPending && !privatePending) return CKR_OK;
  // The loaders' results are dropped below, so this count is what later tells a refused object
  // from a card that stopped answering.
  const uint32_t lost = reader_ != nullptr ? reader_->lostAnswers() : 0;
  // Public entries count only in the walk that loads the public part, otherwise a later login
  // would add them again. A private entry needs a PIN bit in common with the record: with 0x02 in
  // the low byte of its access word, bit 2 loads it and bit 4 does not.
  auto wanted = [&](uint32_t access) {
    if (publicPending && (access & kAccessPrivate) == 0) return true;
    return privatePending && bit != kPinBitNone && (access & kAccessPrivate) != 0 &&
           (access & bit & 0xFF) != 0;
  };
  // The order matters. Private keys come last because LoadPrivateKey copies the modulus from a
  // public key already in the store. Certificates come before public keys, so where both give the
  // same key, the one from the certificate stays.
  enum Kind { kData, kCertificates, kSecretKeys, kPublicKeys, kPrivateKeys };
  for (int kind = kData; kind <= kPrivateKeys; ++kind) {
    ProfileObjectEntry entry;
    for (;;) {
      CK_RV listed = CKR_OK;
      switch (kind) {
        case kData:
          listed = profile_->ListDataObjects(entry);
          break;
        case kCertificates:
          listed = profile_->ListCertificates(entry);
          break;
        case kSecretKeys:
          listed = profile_->ListSecretKeys(entry);
          break;
        case kPublicKeys:
          listed = profile_->ListPublicKeys(entry);
          break;
        default:
          listed = profile_->ListPrivateKeys(entry, pin);
          break;
      }
      // A result other than CKR_OK ends this list, be it the end or an error, and the walk goes on
      // with the next kind. Errors from lost answers are caught after the walk.
      if (listed != CKR_OK) break;
      TraceEntry(kind, entry);
      if (!wanted(entry.access)) continue;
      switch (kind) {
        case kData:
          (void)LoadDataObject(entry.type, entry.reference, entry.label, entry.application, entry.objectId,
                               entry.access, pin, nullptr);
          break;
        // One certificate entry gives two objects, the certificate and the public key inside it,
        // both read from the same reference. The entry's type serves both calls because CKC_X_509
        // and CKK_RSA are both 0 in PKCS#11.
        case kCertificates:
          (void)LoadCertificate(entry.type, entry.reference, entry.id, entry.label, entry.access, pin,
                                nullptr);
          (void)LoadPublicKey(entry.type, entry.reference, entry.id, entry.label, entry.access, pin, nullptr);
          break;
        case kSecretKeys:
          (void)LoadSecretKey(entry.type, entry.reference, entry.id, entry.label, entry.access, pin, nullptr);
          break;
        case kPublicKeys:
          (void)LoadPublicKey(entry.type, entry.reference, entry.id, entry.label, entry.access, pin, nullptr);
          break;
        default:
          (void)LoadPrivateKey(entry.type, entry.reference, entry.id, entry.label, entry.access, pin,
                               nullptr);
          break;
      }
    }
  }
  // An object the card refuses is left out, but a card that stops answering
  // (it is leaving) leaves the whole list wanting: the list goes with the
  // card, and the call says so instead of answering from part of it.
  if (reader_ != nullptr && reader_->lostAnswers() != lost) {
    // CKR_DEVICE_ERROR is passed in as the result to keep if the same card is still there. Getting
    // it back means the card was not forgotten yet, so the partly filled store has to be dropped
    // here. Both flags below stay unset on this path.
    CK_RV rv = SettleLostAnswers(lost, CKR_DEVICE_ERROR);
    if (rv == CKR_DEVICE_ERROR) {
      Trace("HandlerSC - Card answers lost while loading objects");
      ForgetCard();
    }
    return rv;
  }
  // Set after the walk, not during it, so that an early return leaves the part due for the next
  // call.
  if (publicPending) publicLoaded_ = true;
  if (privatePending) privateLoaded_ |= bit;
  return CKR_OK;
}

// Objects are loaded on the first search, not when the card is identified. PrepareCall must come
// first: it makes sure of the card and its profile and supplies the PIN record that decides what
// LoadObjects may read. The Use keeps all steps in one card transaction.
CK_RV CHandlerSC::FindObjects(CK_SLOT_ID slot, const CAttributes& search, CK_OBJECT_HANDLE* handles,
                              CK_ULONG* count) {
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  PinRecord record;
  CK_RV rv = PrepareCall(slot, &record);
  if (rv != CKR_OK) return rv;
  if ((rv = LoadObjects(record)) != CKR_OK) return rv;
  // The store is shared by the reader's slots and may hold private objects loaded for another one,
  // so the search also gets this slot's PIN bit and login state.
  return objects_.Find(search, handles, count, GetPinBit(slot), IsLoggedIn(slot, kAnyUser));
}

// Answers from the stored object and neither identifies the card nor loads objects, so the handle
// has to come from an earlier search or creation.
CK_RV CHandlerSC::GetAttributeValue(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle, CAttributes& attributes,
                                    bool internal) {
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  void* element = nullptr;
  // A successful Get must be matched by the Release at the end, which is why the refusal below
  // sets rv instead of returning.
  if (!objects_.Get(handle, &element)) {
    Trace("HandlerSC - Object handle invalid");
    return CKR_OBJECT_HANDLE_INVALID;
  }
  const auto* object = static_cast<const CObject*>(element);
  CK_RV rv = CKR_OK;
  // A refused object gives the same code as an unknown handle, so the caller can't learn that it
  // exists. Internal callers skip this check, and CopyTo is told so too.
  if (!internal && !MayUse(slot, *object)) {
    Trace("HandlerSC - Access of object not allowed");
    rv = CKR_OBJECT_HANDLE_INVALID;
  } else {
    rv = object->CopyTo(attributes, internal);
  }
  objects_.Release(handle);
  return rv;
}

CK_RV CHandlerSC::GetRsaContexts(CK_OBJECT_HANDLE handle, std::shared_ptr<const CRsaKeyContexts>* contexts) {
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  // The shared pointer is copied out during the visit, so the contexts stay alive for the caller
  // even if the object is destroyed afterwards.
  if (objects_.Visit(handle, [&](const CObject& object) { *contexts = object.RsaContexts(); })) return CKR_OK;
  Trace("HandlerSC - Object handle invalid");
  return CKR_OBJECT_HANDLE_INVALID;
}

namespace {

// An RSA public key's values into the template.
CK_RV SetRsaPublic(CAttributes& attributes, const DerValue& modulus, const DerValue& exponent) {
  CK_RV rv = attributes.SetValue(CKA_PUBLIC_EXPONENT, exponent.data, static_cast<CK_ULONG>(exponent.length));
  if (rv == CKR_OK)
    rv = attributes.SetValue(CKA_MODULUS, modulus.data, static_cast<CK_ULONG>(modulus.length));
  // Counts whole bytes: a modulus of 256 bytes gives 2048. LoadPublicKey replaces this figure when
  // the card names its own bit count.
  if (rv == CKR_OK) rv = attributes.SetULong(CKA_MODULUS_BITS, static_cast<CK_ULONG>(modulus.length * 8));
  return rv;
}

// The usage a certificate's key-usage extension gives a key without one.
uint32_t UsageFromCertificate(const CDerCertificate& certificate) {
  const DerValue& usage = certificate.KeyUsage();
  // Without the extension there is no byte to read, and 0 tells the caller that no usage was
  // found.
  if (usage.length == 0) return 0;
  uint8_t first = usage.data[0];
  uint32_t access = 0;
  // The masks follow the X.509 key usage order, where the first bit is 0x80. 0x86 joins digital
  // signature, certificate signing and CRL signing. A first byte of 0xA0 gives the two sign bits
  // through 0x80 and the unwrap bit through 0x20.
  if ((first & 0x86) != 0) access |= kAccessSign | kAccessSignRecover;
  if ((first & 0x40) != 0) access |= kAccessNonRepudiation;
  if ((first & 0x20) != 0) access |= kAccessUnwrap;
  if ((first & 0x10) != 0) access |= kAccessDecrypt;
  return access;
}

}  // namespace

// Takes the key from one of three sources: the card's key itself, a certificate, or a public key
// file. Then it drops a key that is already in the store, and adds the label, usage and card
// reference to the rest.
CK_RV CHandlerSC::LoadPublicKey(uint32_t type, const CardPath& entry, const DataBlob& id,
                                const DataBlob& label, uint32_t access, PinRecord& pin,
                                CK_OBJECT_HANDLE* handle) {
  auto key = std::make_unique<CardKeyRecord>();
  std::vector<uint8_t> bytes;
  CK_RV rv = CKR_OK;
  if ((access & kAccessPublicFromKey) != 0) {
    key->leading = 1;
    rv = profile_->ReadKey(entry, *key, pin);
  } else {
    bytes.resize(kObjectCapacity);
    DataBlob blob{static_cast<uint32_t>(bytes.size()), bytes.data()};
    rv = profile_->ReadFile(entry, blob, pin, 1);
    // The count reported by the read may exceed the buffer. Taking the smaller value keeps resize
    // from growing the vector with zero bytes that never came from the card.
    bytes.resize(blob.count < bytes.size() ? blob.count : bytes.size());
  }
  if (rv != CKR_OK) {
    Trace("HandlerSC - Failed to read public key");
    return rv;
  }
  CAttributes attributes;
  rv = attributes.SetULong(CKA_CLASS, CKO_PUBLIC_KEY);
  if (rv == CKR_OK) rv = SetBlob(attributes, CKA_ID, id);
  if (rv == CKR_OK) rv = attributes.SetULong(CKA_KEY_TYPE, type);
  if (rv == CKR_OK) rv = attributes.SetBool(CKA_TOKEN, CK_TRUE);
  // These flags are set now because they take part in the duplicate search below. The label, the
  // usage flags and the card reference wait until after it, so a difference in them does not make
  // one key look like two.
  if (rv == CKR_OK) rv = SetBits(attributes, access, {{CKA_PRIVATE, 16}, {CKA_TRUSTED, 19}, {CKA_LOCAL, 24}});
  if (rv != CKR_OK) return rv;
  if (type != CKK_RSA) {
    Trace("HandlerSC - Unsupported public key type");
    return CKR_DEVICE_ERROR;
  }
  if ((access & kAccessPublicFromKey) != 0) {
    rv = SetRsaPublic(attributes, {key->modulus.value, key->modulus.length},
                      {key->publicExponent.value, key->publicExponent.length});
    // Replaces the figure SetRsaPublic worked out from the byte length with the one from the key
    // record.
    if (rv == CKR_OK) rv = attributes.SetULong(CKA_MODULUS_BITS, key->modulusBits);
  } else {
    CDerCertificate certificate;
    CDerKeyPair rsa;
    // The file's form is not announced, so it is tried as a certificate first. If that fails, it
    // is taken as a bare key and tried in the two forms the key decoder knows.
    if (certificate.Decode(bytes.data(), bytes.size()) == kDerOk) {
      const DerValue& info = certificate.PublicKey();
      if (rsa.Decode(info.data, info.length) != kDerOk) {
        Trace("HandlerSC - Failed to decode public key info in certificate");
        return CKR_DEVICE_ERROR;
      }
      // The certificate decides only where the card's access word is silent. If it has no key
      // usage extension either, the key is loaded without usage bits.
      if ((access & kUsageBits) == 0 && (access & kAccessNonRepudiation) == 0)
        access |= UsageFromCertificate(certificate);
    } else {
      if (rsa.Decode(bytes.data(), bytes.size()) != kDerOk &&
          rsa.DecodeRsaKey(bytes.data(), bytes.size()) != kDerOk) {
        Trace("HandlerSC - Failed to decode public key info");
        return CKR_DEVICE_ERROR;
      }
      // A bare key file holds nothing that could limit its use, so a key without usage bits gets
      // all four: 0 becomes 0x3C000000.
      if ((access & kUsageBits) == 0 && (access & kAccessNonRepudiation) == 0) access |= kUsageBits;
    }
    rv = SetRsaPublic(attributes, rsa.values[kRsaModulus], rsa.values[kRsaPublicExponent]);
  }
  if (rv != CKR_OK) return rv;
  // A certificate and its key file give one public key.
  CK_OBJECT_HANDLE existing = 0;
  // CKR_OK here means a match was found, so the key is not added again. LoadObjects ignores the
  // error; a direct caller sees it as a failed load.
  if (objects_.FindExactly(attributes, &existing, 1, 0xFF, false) == CKR_OK) return CKR_DEVICE_ERROR;
  // Must precede SetBits and SetCardReference, since both read the widened word.
  if ((access & kAccessNonRepudiation) != 0) access |= kAccessSign | kAccessSignRecover;
  rv = SetBlob(attributes, CKA_LABEL, label);
  if (rv == CKR_OK)
    rv = SetBits(attributes, access,
                 {{CKA_MODIFIABLE, 17},
                  {CKA_ENCRYPT, 26},
                  {CKA_VERIFY, 27},
                  {CKA_VERIFY_RECOVER, 28},
                  {CKA_WRAP, 29}});
  if (rv == CKR_OK) rv = SetCardReference(attributes, access, entry);
  if (rv != CKR_OK) return rv;
  return AddObject(objects_, attributes, handle, "HandlerSC - Failed to initialize public key object");
}

// An extractable key is read and decoded for its private values. Other keys get attributes and a
// card reference, with the modulus coming from the public key of the same ID, which must therefore
// be in the store first.
CK_RV CHandlerSC::LoadPrivateKey(uint32_t type, const CardPath& entry, const DataBlob& id,
                                 const DataBlob& label, uint32_t access, PinRecord& pin,
                                 CK_OBJECT_HANDLE* handle) {
  CDerKeyPair pair;
  if ((access & kAccessExtractable) != 0) {
    std::vector<uint8_t> bytes(kObjectCapacity);
    DataBlob blob{static_cast<uint32_t>(bytes.size()), bytes.data()};
    CK_RV rv = profile_->ReadFile(entry, blob, pin, 1);
    if (rv != CKR_OK) {
      Trace("HandlerSC - Failed to read private key");
      return rv;
    }
    DerResult decoded = pair.Decode(bytes.data(), blob.count);
    // The file may hold the key in either of two forms, so the second is tried before giving up.
    if (decoded != kDerOk) decoded = pair.DecodeRsaKey(bytes.data(), blob.count);
    // Wiped before the result is checked, so a failed decode leaves no key bytes in the buffer
    // either.
    WipeBytes(bytes.data(), bytes.size());
    if (decoded != kDerOk) {
      Trace("HandlerSC - Failed to decode private key, rc = %d", decoded);
      return CKR_DEVICE_ERROR;
    }
  }
  if ((access & kAccessNonRepudiation) != 0) access |= kAccessSign | kAccessSignRecover;
  CAttributes search;
  CK_RV rv = search.SetULong(CKA_CLASS, CKO_PUBLIC_KEY);
  if (rv == CKR_OK) rv = SetBlob(search, CKA_ID, id);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE publicKey = 0;
  // Class and ID alone link the two halves of a key pair, and one match is enough.
  bool havePublic = objects_.FindExactly(search, &publicKey, 1, 0xFF, false) == CKR_OK;

  CAttributes attributes;
  rv = attributes.SetULong(CKA_CLASS, CKO_PRIVATE_KEY);
  if (rv == CKR_OK) rv = SetBlob(attributes, CKA_ID, id);
  if (rv == CKR_OK) rv = attributes.SetBool(CKA_TOKEN, CK_TRUE);
  if (rv == CKR_OK) rv = SetBlob(attributes, CKA_LABEL, label);
  if (rv == CKR_OK) rv = attributes.SetULong(CKA_KEY_TYPE, type);
  if (rv == CKR_OK) rv = SetBits(attributes, access, kKeyFlags);
  // The same bits as in LoadPublicKey, seen from the private side: 26 is decrypt here and encrypt
  // there, 27 sign and verify, 28 their recover forms, 29 unwrap and wrap.
  if (rv == CKR_OK)
    rv = SetBits(attributes, access,
                 {{CKA_DECRYPT, 26}, {CKA_SIGN, 27}, {CKA_SIGN_RECOVER, 28}, {CKA_UNWRAP, 29}});
  if (rv != CKR_OK) return rv;
  if (type != CKK_RSA) {
    Trace("HandlerSC - Unsupported private key type");
    return CKR_DEVICE_ERROR;
  }
  // Pairs each private attribute with its place in the decoded key's value array.
  static constexpr struct {
    CK_ATTRIBUTE_TYPE type;
    int value;
  } kPrivateValues[] = {{CKA_PRIVATE_EXPONENT, kRsaPrivateExponent},
                        {CKA_PRIME_1, kRsaPrime1},
                        {CKA_PRIME_2, kRsaPrime2},
                        {CKA_EXPONENT_1, kRsaExponent1},
                        {CKA_EXPONENT_2, kRsaExponent2},
                        {CKA_COEFFICIENT, kRsaCoefficient}};
  for (const auto& value : kPrivateValues) {
    const DerValue& part = pair.values[value.value];
    // A part of zero or one byte is left out, so its attribute stays absent.
    if (rv == CKR_OK && part.length > 1)
      rv = attributes.SetValue(value.type, part.data, static_cast<CK_ULONG>(part.length));
  }
  if (rv != CKR_OK) return rv;
  void* element = nullptr;
  // The stored public key is preferred even for an extractable key. It is held from Get to
  // Release, and the references taken in the loop must not be used after that.
  if (havePublic && objects_.Get(publicKey, &element)) {
    const auto* object = static_cast<const CObject*>(element);
    static constexpr CK_ATTRIBUTE_TYPE kShared[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_SUBJECT};
    for (CK_ATTRIBUTE_TYPE shared : kShared) {
      const void* value = nullptr;
      CK_ULONG length = 0;
      // An attribute the public key lacks, often the subject, is skipped without failing the load.
      if (rv == CKR_OK && object->GetValueRef(shared, &value, &length) == CKR_OK &&
          length != kAttrUnavailable)
        rv = attributes.SetValue(shared, value, length);
    }
    objects_.Release(publicKey);
  } else {
    rv = SetRsaPublic(attributes, pair.values[kRsaModulus], pair.values[kRsaPublicExponent]);
    // SetRsaPublic also sets the bit count, which PKCS#11 defines for public keys and not for
    // private ones.
    if (rv == CKR_OK) rv = attributes.Remove(CKA_MODULUS_BITS);
  }
  if (rv == CKR_OK) rv = SetCardReference(attributes, access, entry);
  if (rv != CKR_OK) return rv;
  return AddObject(objects_, attributes, handle, "HandlerSC - Failed to initialize private key object");
}

// The value is read only from an extractable key. For others the buffer stays empty and the object
// is added without CKA_VALUE, to be used through its card reference.
CK_RV CHandlerSC::LoadSecretKey(uint32_t type, const CardPath& entry, const DataBlob& id,
                                const DataBlob& label, uint32_t access, PinRecord& pin,
                                CK_OBJECT_HANDLE* handle) {
  std::vector<uint8_t> bytes;
  if ((access & kAccessExtractable) != 0) {
    bytes.resize(kObjectCapacity);
    DataBlob blob{static_cast<uint32_t>(bytes.size()), bytes.data()};
    CK_RV rv = profile_->ReadFile(entry, blob, pin, 0);
    if (rv != CKR_OK) {
      Trace("HandlerSC - Failed to read secret key");
      return rv;
    }
    bytes.resize(blob.count);
  }
  CAttributes attributes;
  CK_RV rv = attributes.SetULong(CKA_CLASS, CKO_SECRET_KEY);
  if (rv == CKR_OK) rv = SetBlob(attributes, CKA_ID, id);
  if (rv == CKR_OK) rv = attributes.SetBool(CKA_TOKEN, CK_TRUE);
  if (rv == CKR_OK) rv = SetBlob(attributes, CKA_LABEL, label);
  if (rv == CKR_OK) rv = attributes.SetULong(CKA_KEY_TYPE, type);
  if (rv == CKR_OK) rv = SetBits(attributes, access, kKeyFlags);
  // One key works in both directions, so bit 26 gives both encrypt and decrypt, and bit 29 both
  // wrap and unwrap.
  if (rv == CKR_OK)
    rv =
        SetBits(attributes, access, {{CKA_ENCRYPT, 26}, {CKA_DECRYPT, 26}, {CKA_WRAP, 29}, {CKA_UNWRAP, 29}});
  if (rv == CKR_OK && !bytes.empty()) rv = attributes.SetValue(CKA_VALUE, bytes.data(), bytes.size());
  // Not tied to rv, so the key bytes are also wiped when setting an attribute has failed.
  if (!bytes.empty()) WipeBytes(bytes.data(), bytes.size());
  if (rv == CKR_OK) rv = SetCardReference(attributes, access, entry);
  if (rv != CKR_OK) return rv;
  return AddObject(objects_, attributes, handle, "HandlerSC - Failed to initialize secret key object");
}

CK_RV CHandlerSC::LoadCertificate(uint32_t type, const CardPath& entry, const DataBlob& id,
                                  const DataBlob& label, uint32_t access, PinRecord& pin,
                                  CK_OBJECT_HANDLE* handle) {
  std::vector<uint8_t> bytes(kObjectCapacity);
  DataBlob blob{static_cast<uint32_t>(bytes.size()), bytes.data()};
  // Each read failure becomes CKR_DEVICE_ERROR here, while the key loaders hand on the profile's
  // own code.
  if (profile_->ReadFile(entry, blob, pin, 1) != CKR_OK) {
    Trace("HandlerSC - Failed to read certificate");
    return CKR_DEVICE_ERROR;
  }
  // Cut to the length read, because the buffer goes into CKA_VALUE as a whole and the unused rest
  // of the 16384 bytes would follow the certificate.
  bytes.resize(blob.count);
  CAttributes attributes;
  CK_RV rv = attributes.SetULong(CKA_CLASS, CKO_CERTIFICATE);
  if (rv == CKR_OK) rv = attributes.SetULong(CKA_CERTIFICATE_TYPE, type);
  if (rv == CKR_OK) rv = SetBlob(attributes, CKA_ID, id);
  if (rv == CKR_OK) rv = SetBlob(attributes, CKA_LABEL, label);
  if (rv == CKR_OK) rv = attributes.SetBool(CKA_TOKEN, CK_TRUE);
  if (rv == CKR_OK)
    rv = SetBits(attributes, access, {{CKA_PRIVATE, 16}, {CKA_MODIFIABLE, 17}, {CKA_TRUSTED, 19}});
  if (rv != CKR_OK) return rv;
  if (type != CKC_X_509) {
    Trace("HandlerSC - Unsupported certificate type");
    return CKR_DEVICE_ERROR;
  }
  CDerCertificate certificate;
  DerResult decoded = certificate.Decode(bytes.data(), bytes.size());
  // A certificate that can't be decoded is not added, even though its raw bytes are what CKA_VALUE
  // holds.
  if (decoded != kDerOk) {
    Trace("HandlerSC - Failed to decode certificate, rc = %d", decoded);
    return CKR_DEVICE_ERROR;
  }
  // The serial number's DER INTEGER as the certificate holds it (the
  // decoder keeps the whole TLV).
  const DerValue& serial = certificate.SerialNumber();
  rv = attributes.SetValue(CKA_SERIAL_NUMBER, serial.data, static_cast<CK_ULONG>(serial.length));
  if (rv == CKR_OK) rv = attributes.SetValue(CKA_VALUE, bytes.data(), static_cast<CK_ULONG>(bytes.size()));
  if (rv == CKR_OK) rv = SetCardReference(attributes, access, entry);
  if (rv != CKR_OK) return rv;
  return AddObject(objects_, attributes, handle, "HandlerSC - Failed to initialize certificate object");
}

CK_RV CHandlerSC::LoadDataObject(uint32_t type, const CardPath& entry, const DataBlob& label,
                                 const DataBlob& application, const DataBlob& objectId, uint32_t access,
                                 PinRecord& pin, CK_OBJECT_HANDLE* handle) {
  std::vector<uint8_t> bytes;
  // The entry gives the size, so the buffer fits it exactly. An entry of length 0 skips the read
  // and becomes an object with an empty value.
  if (entry.length > 0) {
    bytes.resize(entry.length);
    DataBlob blob{static_cast<uint32_t>(bytes.size()), bytes.data()};
    if (profile_->ReadFile(entry, blob, pin, 0) != CKR_OK) {
      Trace("HandlerSC - Failed to read data object");
      return CKR_DEVICE_ERROR;
    }
    // The read may return less than the entry announced; the value then has the shorter length.
    bytes.resize(blob.count);
  }
  CAttributes attributes;
  CK_RV rv = attributes.SetULong(CKA_CLASS, CKO_DATA);
  // Here the entry's type is kept as a reference, not checked against a supported kind as for keys
  // and certificates.
  if (rv == CKR_OK) rv = attributes.SetULong(CKA_X_DATA_REF, type);
  if (rv == CKR_OK) rv = SetBlob(attributes, CKA_LABEL, label);
  if (rv == CKR_OK) rv = SetBlob(attributes, CKA_APPLICATION, application);
  if (rv == CKR_OK) rv = SetBlob(attributes, CKA_OBJECT_ID, objectId);
  if (rv == CKR_OK) rv = attributes.SetBool(CKA_TOKEN, CK_TRUE);
  if (rv == CKR_OK) rv = SetBits(attributes, access, {{CKA_PRIVATE, 16}, {CKA_MODIFIABLE, 17}});
  if (rv == CKR_OK) rv = attributes.SetValue(CKA_VALUE, bytes.data(), static_cast<CK_ULONG>(bytes.size()));
  if (rv == CKR_OK) rv = SetCardReference(attributes, access, entry);
  if (rv != CKR_OK) return rv;
  return AddObject(objects_, attributes, handle, "HandlerSC - Failed to initialize data object");
}
