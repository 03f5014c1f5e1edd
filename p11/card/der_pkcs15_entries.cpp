// PKCS #15 directory-file entries (PKCS15Object): private, public and
// secret keys, certificates, data objects and authentication objects.
#include <cstring>

#include "common/base/trace.h"
#include "p11/card/der_pkcs15.h"
#include "p11/card/der_pkcs15_walk.h"

using namespace pkcs15;

namespace {

// Context-specific constructed tags: class bits 0x80, constructed bit 0x20, then the number, so
// [1] is 0xA1. Inside an entry they mark the subclass and type parts. The same two bytes also
// serve as the outer tag of external and OID data objects.
constexpr uint8_t kTagConstructed0 = 0xA0;
constexpr uint8_t kTagConstructed1 = 0xA1;

// Trace texts used by DecodeEntryParts. The common part has one text for being absent and one for
// being undecodable; the class and type parts use a single text for both cases.
constexpr const char* kCommonMissing = "DerPkcs15 - Common object attributes missing";
constexpr const char* kCommonFailed = "DerPkcs15 - Failed to decode common attributes";
constexpr const char* kClassFailed = "DerPkcs15 - Failed to decode class attributes";
constexpr const char* kSubclassFailed = "DerPkcs15 - Failed to decode sub class attributes";
constexpr const char* kTypeFailed = "DerPkcs15 - Failed to decode type attributes";

using Decoder = DerResult (*)(void* record, const uint8_t* data, size_t length);

// The four parts of an entry and where each one goes; a null decoder
// skips its part.
struct EntryShape {
  // Must point to a Pkcs15CommonObjectAttributes. There is no decoder beside it because
  // TakePart<0> calls the same one for every kind of entry.
  void* common;
  Decoder classDecoder;
  void* classRecord;
  // Null for certificates, data objects and authentication objects. This is the only decoder
  // tested for null before the call; classDecoder and typeDecoder must be set in each shape.
  Decoder subclassDecoder;
  void* subclassRecord;
  Decoder typeDecoder;
  void* typeRecord;
};

// Adapts a typed decoder to the untyped Decoder signature. The decoder is a template argument, so
// each instantiation is a plain function that fits in an EntryShape. The cast is unchecked: Record
// must be the real type of the pointer stored next to the decoder in the shape.
template <typename Record, DerResult (*Decode)(Record*, const uint8_t*, size_t)>
DerResult Call(void* record, const uint8_t* data, size_t length) {
  return Decode(static_cast<Record*>(record), data, length);
}

// Parts are given their element's content: the attributes' SEQUENCE
// content for the common and class parts, the inner TLV for [0] and [1].
template <int Part>
DerResult TakePart(void* target, const uint8_t*, size_t, const uint8_t* content, size_t contentLength) {
  // The target is the whole shape rather than one record, and Part picks the member to use. The
  // part number has to be a template argument because the handler's parameters have no room for
  // it.
  const auto* shape = static_cast<const EntryShape*>(target);
  switch (Part) {
    case 0:
      return DerPkcs15DecodeCommonObjectAttributes(static_cast<Pkcs15CommonObjectAttributes*>(shape->common),
                                                   content, contentLength);
    case 1:
      return shape->classDecoder(shape->classRecord, content, contentLength);
    case 2:
      // A [0] element in an entry without a subclass record is accepted and its content ignored,
      // instead of failing the whole entry.
      if (shape->subclassDecoder == nullptr) return kDerOk;
      return shape->subclassDecoder(shape->subclassRecord, content, contentLength);
    default:
      return shape->typeDecoder(shape->typeRecord, content, contentLength);
  }
}

// Takes the content of an entry, without its outer tag and length, and hands its parts to TakePart
// in table order. A private key, for example, holds 30 (common), 30 (class), an optional A0
// (subclass) and A1 (type). The first two share a tag, so only their position tells them apart,
// and swapping those rows would send each to the wrong decoder.
DerResult DecodeEntryParts(const EntryShape& shape, const uint8_t* content, size_t contentLength) {
  // The handler signature wants a mutable pointer. TakePart casts it straight back to const and
  // writes only through the record pointers held in the shape, never to the shape itself.
  void* target = const_cast<EntryShape*>(&shape);
  const Field fields[] = {
      {kDerSequence, TakePart<0>, target, Presence::kRequired, kCommonMissing, kCommonFailed},
      {kDerSequence, TakePart<1>, target, Presence::kRequired, kClassFailed, kClassFailed},
      {kTagConstructed0, TakePart<2>, target, Presence::kOptional, nullptr, kSubclassFailed},
      {kTagConstructed1, TakePart<3>, target, Presence::kRequired, kTypeFailed, kTypeFailed},
  };
  return WalkFields(content, contentLength, fields, std::size(fields));
}

// An entry whose content must start with one of the accepted tags.
DerResult DecodeEntry(const EntryShape& shape, const uint8_t* data, size_t length, bool (*accepted)(uint8_t),
                      const char* unsupported) {
  // Strips the outer header, checks the first inner tag, and only then decodes the parts. The tag
  // check separates an unsupported kind of object, reported as kDerNotSupported, from a supported
  // one that is malformed.
  const uint8_t* content = nullptr;
  size_t contentLength = 0;
  DerResult result = Unwrap(data, length, &content, &contentLength, "DerPkcs15 - Failed to get value");
  if (result != kDerOk) return result;
  // The length test has to come first, since an entry with empty content has no first byte to look
  // at. Both cases end as unsupported.
  if (contentLength == 0 || !accepted(content[0])) {
    Trace("%s", unsupported);
    return kDerNotSupported;
  }
  return DecodeEntryParts(shape, content, contentLength);
}

bool IsSequence(uint8_t tag) { return tag == kDerSequence; }
// Secret keys may begin with SEQUENCE or with a tag from [0] to [4], so this test lets more
// through to DecodeEntryParts than IsSequence does.
bool IsSecretKeyStart(uint8_t tag) { return tag == kDerSequence || (tag >= 0xA0 && tag <= 0xA4); }

}  // namespace

// Clears the record, describes where the parts go, and lets DecodeEntry do the work. The record is
// reset first so that optional parts absent from this entry do not keep values from an earlier
// use.
DerResult DerPkcs15DecodePrivateKey(Pkcs15PrivateKey* record, const uint8_t* data, size_t length) {
  *record = {};
  const EntryShape shape = {
      &record->common,   Call<Pkcs15CommonKeyAttributes, DerPkcs15DecodeCommonKeyAttributes>,
      &record->key,      Call<Pkcs15CommonPrivateKeyAttributes, DerPkcs15DecodeCommonPrivateKeyAttributes>,
      &record->subclass, Call<Pkcs15PrivateRsaKeyAttributes, DerPkcs15DecodePrivateRsaKeyAttributes>,
      &record->rsa};
  DerResult result =
      DecodeEntry(shape, data, length, IsSequence, "DerPkcs15 - Unsupported private key object");
  // The type is set last and names RSA only after a full success. After a failure the other fields
  // may be partly filled, so the type or the result has to be checked before they are used.
  record->type = result == kDerOk ? kPkcs15KeyRsa : 0;
  return result;
}

// Same path as the private key, but with the public key decoders for the subclass and type parts.
// The two shapes must stay separate because the record types behind the untyped pointers differ.
DerResult DerPkcs15DecodePublicKey(Pkcs15PublicKey* record, const uint8_t* data, size_t length) {
  *record = {};
  const EntryShape shape = {
      &record->common,   Call<Pkcs15CommonKeyAttributes, DerPkcs15DecodeCommonKeyAttributes>,
      &record->key,      Call<Pkcs15CommonPublicKeyAttributes, DerPkcs15DecodeCommonPublicKeyAttributes>,
      &record->subclass, Call<Pkcs15PublicRsaKeyAttributes, DerPkcs15DecodePublicRsaKeyAttributes>,
      &record->rsa};
  DerResult result =
      DecodeEntry(shape, data, length, IsSequence, "DerPkcs15 - Unsupported public key object");
  record->type = result == kDerOk ? kPkcs15KeyRsa : 0;
  return result;
}

// Decodes into the generic secret key layout whatever kind of secret key the entry holds.
// DerPkcs15EncodeSecretKey has no counterpart for it, so a decoded secret key cannot be written
// back.
DerResult DerPkcs15DecodeSecretKey(Pkcs15SecretKey* record, const uint8_t* data, size_t length) {
  *record = {};
  const EntryShape shape = {
      &record->common,   Call<Pkcs15CommonKeyAttributes, DerPkcs15DecodeCommonKeyAttributes>,
      &record->key,      Call<Pkcs15CommonSecretKeyAttributes, DerPkcs15DecodeCommonSecretKeyAttributes>,
      &record->subclass, Call<Pkcs15GenericSecretKeyAttributes, DerPkcs15DecodeGenericSecretKeyAttributes>,
      &record->generic};
  DerResult result =
      DecodeEntry(shape, data, length, IsSecretKeyStart, "DerPkcs15 - Unsupported secret key object");
  // Failure has its own type value here, where the RSA key decoders store 0.
  record->type = result == kDerOk ? kPkcs15SecretGeneric : kPkcs15SecretFailed;
  return result;
}

DerResult DerPkcs15DecodeCertificate(Pkcs15Certificate* record, const uint8_t* data, size_t length) {
  *record = {};
  const EntryShape shape = {
      &record->common,
      Call<Pkcs15CommonCertificateAttributes, DerPkcs15DecodeCommonCertificateAttributes>,
      &record->certificate,
      nullptr,
      nullptr,
      Call<Pkcs15X509CertificateAttributes, DerPkcs15DecodeX509CertificateAttributes>,
      &record->x509};
  DerResult result =
      DecodeEntry(shape, data, length, IsSequence, "DerPkcs15 - Unsupported certificate object");
  // A certificate that fails to decode is marked as dropped. DerPkcs15EncodeCertificate turns such
  // a record into zero bytes with kDerOk, so writing it back removes the entry rather than
  // reporting an error.
  record->type = result == kDerOk ? kPkcs15CertificateX509 : kPkcs15CertificateDropped;
  return result;
}

// Unlike the other entry decoders, this one chooses the kind from the outer tag, so it does not go
// through DecodeEntry. An outer 30 means opaque, A0 external and A1 OID. The parts inside are laid
// out alike for all three kinds.
DerResult DerPkcs15DecodeDataObject(Pkcs15DataObject* record, const uint8_t* data, size_t length) {
  *record = {};
  // Zero stands for no match. Empty input fails each length test, stays at zero and is refused
  // below before anything is unwrapped.
  uint32_t type = 0;
  if (length >= 1 && data[0] == kDerSequence) type = kPkcs15DataOpaque;
  if (length >= 1 && data[0] == kTagConstructed0) type = kPkcs15DataExternal;
  if (length >= 1 && data[0] == kTagConstructed1) type = kPkcs15DataOid;
  if (type == 0) {
    Trace("DerPkcs15 - Unknown data object");
    return kDerNotSupported;
  }
  const uint8_t* content = nullptr;
  size_t contentLength = 0;
  DerResult result = Unwrap(data, length, &content, &contentLength, "DerPkcs15 - Failed to get value");
  if (result != kDerOk) return result;
  EntryShape shape = {&record->common, Call<Pkcs15DataObjectAttributes, DerPkcs15DecodeDataObjectAttributes>,
                      &record->data,   nullptr,
                      nullptr,         Call<Pkcs15ObjectValue, DerPkcs15DecodeObjectValue>,
                      &record->value};
  // Opaque and external objects share the plain value decoder set above. Only the OID kind
  // replaces it, and the decoder and its record must be changed together because Call casts the
  // pointer without a check.
  if (type == kPkcs15DataOid) {
    shape.typeDecoder = Call<Pkcs15OidDo, DerPkcs15DecodeOidDo>;
    shape.typeRecord = &record->oidDo;
  }
  result = DecodeEntryParts(shape, content, contentLength);
  record->type = result == kDerOk ? type : 0;
  return result;
}

// Authentication objects are read as PIN attributes, the only type decoder in the shape. As with
// certificates, there is no subclass record, so a [0] part is skipped.
DerResult DerPkcs15DecodeAuthObject(Pkcs15AuthObject* record, const uint8_t* data, size_t length) {
  *record = {};
  const EntryShape shape = {
      &record->common,
      Call<Pkcs15CommonAuthenticationAttributes, DerPkcs15DecodeCommonAuthenticationAttributes>,
      &record->auth,
      nullptr,
      nullptr,
      Call<Pkcs15PinAttributes, DerPkcs15DecodePinAttributes>,
      &record->pin};
  DerResult result =
      DecodeEntry(shape, data, length, IsSequence, "DerPkcs15 - Unsupported authentication object");
  record->type = result == kDerOk ? kPkcs15AuthPin : 0;
  return result;
}

namespace {

constexpr const char* kEncodeCommon = "DerPkcs15 - Failed to encode common attributes";
constexpr const char* kEncodeClass = "DerPkcs15 - Failed to encode class attributes";
constexpr const char* kEncodeSubclass = "DerPkcs15 - Failed to encode subclass attributes";
constexpr const char* kEncodeType = "DerPkcs15 - Failed to encode type attributes";
constexpr const char* kEncodeTop = "DerPkcs15 - Failed to encode top value";

// Shared body of the RSA key encoders; the key's own subclass and type encoders come in as
// arguments. On entry *length is the room in out. No [0] or [1] tag is added here, so the passed
// encoders have to produce those tags themselves for DecodeEntryParts to find the parts again.
template <typename Record, typename Subclass, typename Type>
DerResult EncodeKey(const Record& record, Subclass encodeSubclass, Type encodeType, uint8_t* out,
                    size_t* length) {
  // Dropped has to be tested before the RSA check: it is a success that writes nothing, while any
  // other type that is not RSA is refused with *length left as it was.
  if (record.type == kPkcs15KeyDropped) {
    *length = 0;
    return kDerOk;
  }
  if (record.type != kPkcs15KeyRsa) {
    Trace("DerPkcs15 - We only support rsa keys");
    return kDerNotSupported;
  }
  CFieldWriter writer(out, *length);
  // The parts must be written in the order DecodeEntryParts reads them. No status is checked
  // between the steps; the outcome is taken from Finish at the end.
  writer.Nested(
      [&](uint8_t* o, size_t* n) { return DerPkcs15EncodeCommonObjectAttributes(record.common, o, n); },
      kEncodeCommon);
  writer.Nested([&](uint8_t* o, size_t* n) { return DerPkcs15EncodeCommonKeyAttributes(record.key, o, n); },
                kEncodeClass);
  writer.Nested([&](uint8_t* o, size_t* n) { return encodeSubclass(record.subclass, o, n); },
                kEncodeSubclass);
  writer.Nested([&](uint8_t* o, size_t* n) { return encodeType(record.rsa, o, n); }, kEncodeType);
  // Wrap comes last because the SEQUENCE header needs the total length of the parts already
  // written.
  writer.Wrap(kDerSequence, kEncodeTop);
  return writer.Finish(length);
}

}  // namespace

DerResult DerPkcs15EncodePrivateKey(const Pkcs15PrivateKey& record, uint8_t* out, size_t* length) {
  return EncodeKey(record, DerPkcs15EncodeCommonPrivateKeyAttributes, DerPkcs15EncodePrivateRsaKeyAttributes,
                   out, length);
}

DerResult DerPkcs15EncodePublicKey(const Pkcs15PublicKey& record, uint8_t* out, size_t* length) {
  return EncodeKey(record, DerPkcs15EncodeCommonPublicKeyAttributes, DerPkcs15EncodePublicRsaKeyAttributes,
                   out, length);
}

// Refuses without touching the buffer or *length, so the caller must go by the result and not by
// the length.
DerResult DerPkcs15EncodeSecretKey(const Pkcs15SecretKey&, uint8_t*, size_t*) {
  Trace("DerPkcs15 - Secret keys are not supported");
  return kDerNotSupported;
}

DerResult DerPkcs15EncodeCertificate(const Pkcs15Certificate& record, uint8_t* out, size_t* length) {
  if (record.type == kPkcs15CertificateDropped) {
    *length = 0;
    return kDerOk;
  }
  if (record.type != kPkcs15CertificateX509) {
    Trace("DerPkcs15 - We only support x509 certificate");
    return kDerNotSupported;
  }
  CFieldWriter writer(out, *length);
  writer.Nested(
      [&](uint8_t* o, size_t* n) { return DerPkcs15EncodeCommonObjectAttributes(record.common, o, n); },
      kEncodeCommon);
  // Certificates go straight from the class part to the type part. The decoder treats [0] as
  // optional, so leaving it out still reads back.
  writer.Nested(
      [&](uint8_t* o, size_t* n) {
        return DerPkcs15EncodeCommonCertificateAttributes(record.certificate, o, n);
      },
      kEncodeClass);
  writer.Nested(
      [&](uint8_t* o, size_t* n) { return DerPkcs15EncodeX509CertificateAttributes(record.x509, o, n); },
      kEncodeType);
  writer.Wrap(kDerSequence, kEncodeTop);
  return writer.Finish(length);
}

DerResult DerPkcs15EncodeDataObject(const Pkcs15DataObject& record, uint8_t* out, size_t* length) {
  // Indexed by record.type and the reverse of the tag choice in DerPkcs15DecodeDataObject: 1 gives
  // SEQUENCE, 2 gives [0] and 3 gives [1]. Entry 0 only fills the slot. The type constants must
  // keep these values for the table to match.
  static constexpr uint8_t kOuterTags[] = {0, kDerSequence, kTagConstructed0, kTagConstructed1};
  if (record.type == kPkcs15DataDropped) {
    *length = 0;
    return kDerOk;
  }
  // Also guards the kOuterTags lookup at the end, so a new data type needs both this range and the
  // table extended.
  if (record.type < kPkcs15DataOpaque || record.type > kPkcs15DataOid) {
    Trace("DerPkcs15 - Unknown data object");
    return kDerNotSupported;
  }
  // Works on a local copy because the record is const. When neither an application name nor an
  // application OID is set, the object's label is written as the name; the caller's record keeps
  // its empty name.
  Pkcs15DataObjectAttributes data = record.data;
  if (data.applicationName.length == 0 && data.applicationOid.length == 0)
    data.applicationName = record.common.label;
  CFieldWriter writer(out, *length);
  writer.Nested(
      [&](uint8_t* o, size_t* n) { return DerPkcs15EncodeCommonObjectAttributes(record.common, o, n); },
      kEncodeCommon);
  writer.Nested([&](uint8_t* o, size_t* n) { return DerPkcs15EncodeDataObjectAttributes(data, o, n); },
                kEncodeClass);
  writer.Nested(
      [&](uint8_t* o, size_t* n) {
        // Here the [1] wrapper is built by hand: an inner writer encodes the value into the space
        // it is given and then puts the tag around it. Which value is written follows the type,
        // matching the switch to oidDo in the decoder.
        CFieldWriter type(o, *n);
        type.Nested(
            [&](uint8_t* v, size_t* m) {
              return record.type == kPkcs15DataOid ? DerPkcs15EncodeOidDo(record.oidDo, v, m)
                                                   : DerPkcs15EncodeObjectValue(record.value, v, m);
            },
            nullptr);
        type.Wrap(kTagConstructed1, "DerPkcs15 - Failed to encode class attributes top value");
        return type.Finish(n);
      },
      kEncodeType);
  writer.Wrap(kOuterTags[record.type], kEncodeTop);
  return writer.Finish(length);
}
