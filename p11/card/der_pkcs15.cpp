// PKCS #15 building blocks and attribute records: the positional walk, the
// field writer, paths, object values and the common, class, subclass and
// type attributes of the directory entries.
#include "p11/card/der_pkcs15.h"

#include <cstring>

#include "common/base/trace.h"
#include "p11/card/der_pkcs15_walk.h"

namespace pkcs15 {

namespace {

constexpr uint8_t kTagUtf8 = 0x0C;
constexpr uint8_t kTagEnumerated = 0x0A;
constexpr uint8_t kTagGeneralizedTime = 0x18;
// Context tags of class 0x80: bit 0x20 marks a constructed value, so 0x80 is a primitive [0],
// while 0xA0 and 0xA1 are [0] and [1] around nested TLVs.
constexpr uint8_t kTagContext0 = 0x80;
constexpr uint8_t kTagConstructed0 = 0xA0;
constexpr uint8_t kTagConstructed1 = 0xA1;

// Writes an unsigned value as a DER INTEGER: a zero byte goes in front of a
// set top bit, so card readers never see a negative number.
DerResult EncodeUnsigned(uint8_t tag, uint32_t value, uint8_t* out, size_t* length) {
  // Four value bytes plus the possible sign byte: 0x80000000 fills all five as 00 80 00 00 00.
  uint8_t bytes[5];
  size_t count = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint8_t byte = static_cast<uint8_t>(value >> shift);
    // Leading zero bytes are dropped, but the lowest byte is kept even when zero, so 0 becomes 02
    // 01 00 and 300 becomes 02 02 01 2C under the INTEGER tag.
    if (count == 0 && byte == 0 && shift > 0) continue;
    if (count == 0 && (byte & 0x80) != 0) bytes[count++] = 0;
    bytes[count++] = byte;
  }
  // With at most five content bytes the length fits in one byte, so the head takes two bytes. On
  // failure neither out nor the caller's length is touched.
  if (*length < count + 2) return kDerBufferTooSmall;
  out[0] = tag;
  out[1] = static_cast<uint8_t>(count);
  std::memcpy(out + 2, bytes, count);
  *length = count + 2;
  return kDerOk;
}

}  // namespace

// Strips one TLV head without comparing the tag, so callers that depend on the tag must check it
// themselves. Any failure to read the value is reported as kDerBadEncoding.
DerResult Unwrap(const uint8_t* data, size_t length, const uint8_t** content, size_t* contentLength,
                 const char* failure) {
  if (DerGetValue(data, length, content, contentLength, nullptr) != kDerOk) {
    Trace("%s", failure);
    return kDerBadEncoding;
  }
  return kDerOk;
}

// Matches the TLVs in data against a table of fields in one forward pass. Each field is used once
// at most and in table order, which is how fields with the same tag are told apart. Targets are
// written as the walk goes, so a later failure leaves the record partly filled, and absent fields
// keep what the record held before. Empty input succeeds only when the table has no required
// field.
DerResult WalkFields(const uint8_t* data, size_t length, const Field* fields, size_t count) {
  // Judges the fields in [from, to) that were passed over: optional ones silently, expected ones
  // with a trace, and the first required one with a trace and true, which the walk turns into
  // kDerWrongTag.
  auto absent = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (fields[i].presence == Presence::kOptional) continue;
      Trace("%s", fields[i].missing);
      if (fields[i].presence == Presence::kRequired) return true;
    }
    return false;
  };
  const uint8_t* position = data;
  size_t left = length;
  size_t next = 0;
  while (left > 0 && next < count) {
    const uint8_t* content = nullptr;
    size_t contentLength = 0;
    size_t head = 0;
    if (DerGetValue(position, left, &content, &contentLength, &head) != kDerOk) {
      Trace("DerPkcs15 - Failed to get value");
      return kDerBadEncoding;
    }
    size_t size = head + contentLength;
    // The search starts at the first unused field, never earlier. A value whose tag belongs only
    // to a field already passed therefore counts as unknown: it is traced and skipped, and next
    // stays where it was.
    size_t match = next;
    while (match < count && fields[match].tag != position[0]) ++match;
    if (match == count) {
      Trace("DerPkcs15 - Ignored der value (%d bytes)", static_cast<int>(size));
    } else {
      // The skipped fields are judged before decoding, so a missing required field ends the walk
      // before the later field's target is written.
      if (absent(next, match)) return kDerWrongTag;
      const Field& field = fields[match];
      DerResult result = field.decode(field.target, position, size, content, contentLength);
      if (result != kDerOk) {
        if (field.invalid != nullptr) Trace("%s", field.invalid);
        return result;
      }
      // Moving past the match makes a second value with the same tag go to the next field that has
      // it, as with the usage and access flags of a key.
      next = match + 1;
    }
    // Ignored values are stepped over as well, so an unknown extension in the middle does not stop
    // the fields after it from being read.
    position += size;
    left -= size;
  }
  // Bytes remain here only when the table is used up. They are not an error; the first remaining
  // value is measured for the trace and nothing more is read.
  if (left > 0) {
    size_t head = 0;
    int64_t rest = DerGetLength(position, left, &head);
    if (rest >= 0) Trace("DerPkcs15 - Ignored der value (%d bytes)", static_cast<int>(head + rest));
  }
  return absent(next, count) ? kDerWrongTag : kDerOk;
}

// Stores a pointer and a length and copies nothing, so the bytes that were decoded must outlive
// the record.
DerResult TakeContent(void* target, const uint8_t*, size_t, const uint8_t* content, size_t contentLength) {
  *static_cast<DerValue*>(target) = {content, contentLength};
  return kDerOk;
}

// Keeps the head together with the content, for values whose tag has to stay visible to the user
// of the record.
DerResult TakeTlv(void* target, const uint8_t* tlv, size_t size, const uint8_t*, size_t) {
  *static_cast<DerValue*>(target) = {tlv, size};
  return kDerOk;
}

// Reads big-endian bytes as an unsigned number; it also serves BOOLEAN and ENUMERATED fields. The
// single byte FF gives 255, not -1, so a BOOLEAN has to be tested against zero rather than
// compared with 1. Empty content gives 0 and still counts as present.
DerResult TakeInteger(void* target, const uint8_t*, size_t, const uint8_t* content, size_t contentLength) {
  // A sign byte in front of four value bytes is what our own encoder
  // writes for values from 0x80000000.
  if (contentLength == 5 && content[0] == 0) {
    ++content;
    --contentLength;
  }
  // Checked after the sign byte is gone, so 00 80 00 00 00 passes as 0x80000000, while five bytes
  // with a non-zero first byte are refused instead of losing their top byte in the shift.
  if (contentLength > 4) return kDerBadEncoding;
  uint32_t value = 0;
  for (size_t i = 0; i < contentLength; ++i) value = (value << 8) | content[i];
  auto* integer = static_cast<Pkcs15Integer*>(target);
  integer->value = value;
  integer->present = 1;
  return kDerOk;
}

DerResult TakeBitString(void* target, const uint8_t*, size_t, const uint8_t* content, size_t contentLength) {
  return DerBitStringValue(content, contentLength, static_cast<DerValue*>(target));
}

// The OID, path and object value decoders read the head themselves, so these adapters hand on the
// whole TLV and leave the content arguments unused.
DerResult TakeOid(void* target, const uint8_t* tlv, size_t size, const uint8_t*, size_t) {
  return DerGetOidText(tlv, size, static_cast<DerOidInfo*>(target));
}

DerResult TakePath(void* target, const uint8_t* tlv, size_t size, const uint8_t*, size_t) {
  return DerPkcs15DecodePath(static_cast<Pkcs15Path*>(target), tlv, size);
}

DerResult TakeObjectValue(void* target, const uint8_t* tlv, size_t size, const uint8_t*, size_t) {
  return DerPkcs15DecodeObjectValue(static_cast<Pkcs15ObjectValue*>(target), tlv, size);
}

// Gives a known but unused field a place in a table: its value is consumed without being traced as
// ignored, and the target may be null because it is not read.
DerResult Skip(void*, const uint8_t*, size_t, const uint8_t*, size_t) { return kDerOk; }

// Books the outcome of one write: success moves used_ past the new bytes, failure leaves used_
// alone and stores the error in result_, where Wrap and Finish find it. This lets the encoders
// issue their writes in a row and test the result once at the end.
void CFieldWriter::Check(DerResult result, size_t written, const char* failure) {
  if (result == kDerOk) {
    used_ += written;
    return;
  }
  if (failure != nullptr) Trace("%s", failure);
  result_ = result;
}

// As in the other field methods, the callback receives a place to write and a length that means
// room on entry and bytes written on return.
void CFieldWriter::Value(uint8_t tag, const DerValue& value, const char* failure) {
  Nested([&](uint8_t* out, size_t* n) { return DerEncodeBuffer(tag, value.data, value.length, out, n); },
         failure);
}

void CFieldWriter::Integer(uint8_t tag, uint32_t value, const char* failure) {
  Nested([&](uint8_t* out, size_t* n) { return EncodeUnsigned(tag, value, out, n); }, failure);
}

void CFieldWriter::BitString(uint8_t tag, const DerValue& bits, const char* failure) {
  Nested([&](uint8_t* out, size_t* n) { return DerEncodeBitString(tag, bits, out, n); }, failure);
}

// For values that may already carry their own head, such as a stored OID; DerEncodeRawValue
// decides whether one has to be added.
void CFieldWriter::Raw(uint8_t tag, const DerValue& value, const char* failure) {
  Nested([&](uint8_t* out, size_t* n) { return DerEncodeRawValue(tag, value, out, n); }, failure);
}

// Appends bytes that are already encoded, without adding a head. It has to check the room itself,
// since no encoder stands between it and the buffer.
void CFieldWriter::Bytes(const uint8_t* data, size_t length, const char* failure) {
  Nested(
      [&](uint8_t* out, size_t* n) {
        if (length > *n) return kDerBufferTooSmall;
        std::memcpy(out, data, length);
        *n = length;
        return kDerOk;
      },
      failure);
}

// Turns everything written so far into the content of one new TLV, so it comes after the fields,
// and nested wraps run from the inside out. With 02 01 05 in the buffer, a SEQUENCE wrap gives 30
// 03 02 01 05 and used_ goes from 3 to 5.
void CFieldWriter::Wrap(uint8_t tag, const char* failure) {
  if (result_ != kDerOk) return;
  // DerAddHead takes the buffer's full capacity through this variable and returns the size with
  // the head in it.
  size_t total = capacity_;
  DerResult result = DerAddHead(tag, used_, out_, &total);
  if (result != kDerOk) {
    if (failure != nullptr) Trace("%s", failure);
    result_ = result;
    return;
  }
  used_ = total;
}

// The caller's length changes from capacity to size only on success; after a failure it still
// holds the capacity and the buffer content must not be used.
DerResult CFieldWriter::Finish(size_t* length) const {
  if (result_ == kDerOk) *length = used_;
  return result_;
}

}  // namespace pkcs15

using namespace pkcs15;

// Drops the leading byte that counts the unused bits, without applying it: content 05 20 yields
// the single byte 20. Content of one byte or none has no bits and yields an empty value, which is
// not an error.
DerResult DerBitStringValue(const uint8_t* content, size_t length, DerValue* value) {
  if (length > 1) {
    *value = {content + 1, length - 1};
  } else {
    *value = {};
  }
  return kDerOk;
}

// Writes flags in the shortest form, as DER wants for named bits: trailing zero bytes go and the
// zero bits of the last byte are counted as unused. The bytes 06 40 00 shrink to 06 40, whose
// lowest set bit is bit 6, giving 03 03 06 06 40. All-zero or empty flags become 03 01 00.
DerResult DerEncodeBitString(uint8_t tag, const DerValue& bits, uint8_t* out, size_t* length) {
  size_t count = bits.length;
  while (count > 0 && bits.data[count - 1] == 0) --count;
  // Covers the count byte and the bits only; the head's room is a matter for DerAddHead, which
  // gets the same capacity.
  if (*length < count + 1) {
    Trace("DER - Buffer too small, no space for bit string value (0x%x)", tag);
    return kDerBufferTooSmall;
  }
  uint8_t unused = 0;
  if (count > 0) {
    // This byte is not zero, because the trailing zero bytes were cut above; that is what makes
    // the search for the lowest set bit end.
    uint8_t last = bits.data[count - 1];
    while ((last & (1u << unused)) == 0) ++unused;
    // The bits move one place up to leave room for the count byte; memmove allows the source to
    // lie in the output buffer.
    std::memmove(out + 1, bits.data, count);
  }
  out[0] = unused;
  DerResult result = DerAddHead(tag, count + 1, out, length);
  if (result != kDerOk) Trace("DER - Failed to encode head (0x%x)", tag);
  return result;
}

// Accepts a value with or without its head, and the first byte alone decides. For tag 06, the
// bytes 06 03 55 04 03 are copied unchanged, while 55 04 03 gets 06 03 put in front.
DerResult DerEncodeRawValue(uint8_t tag, const DerValue& value, uint8_t* out, size_t* length) {
  if (*length < value.length) {
    Trace("DER - Buffer too small, no space for oid value (0x%x)", tag);
    return kDerBufferTooSmall;
  }
  if (value.length > 0) std::memmove(out, value.data, value.length);
  if (value.length > 0 && value.data[0] == tag) {
    *length = value.length;
    return kDerOk;
  }
  DerResult result = DerAddHead(tag, value.length, out, length);
  if (result != kDerOk) Trace("DER - Failed to encode head (0x%x)", tag);
  return result;
}

// Reads a file path with an optional start index and length. From 30 0C 04 04 3F 00 50 15 02 01 10
// 80 01 20 come the path 3F005015, index 16 and length 32. The record is not cleared here, so hand
// in a fresh one or old index and length values remain.
DerResult DerPkcs15DecodePath(Pkcs15Path* record, const uint8_t* data, size_t length) {
  const uint8_t* content = nullptr;
  size_t contentLength = 0;
  DerResult result = Unwrap(data, length, &content, &contentLength, "DerPkcs15 - Failed to get path");
  if (result != kDerOk) return result;
  const Field fields[] = {
      {kDerOctetString, TakeContent, &record->efidPath, Presence::kRequired,
       "DerPkcs15 - Path value is missing", nullptr},
      {kDerInteger, TakeInteger, &record->index, Presence::kOptional, nullptr,
       "DerPkcs15 - Path index is invalid"},
      {kTagContext0, TakeInteger, &record->length, Presence::kOptional, nullptr,
       "DerPkcs15 - Path length is invalid"},
  };
  return WalkFields(content, contentLength, fields, std::size(fields));
}

DerResult DerPkcs15EncodePath(const Pkcs15Path& record, uint8_t* out, size_t* length) {
  CFieldWriter writer(out, *length);
  writer.Value(kDerOctetString, record.efidPath, "DerPkcs15 - Failed to encode path value");
  // PKCS #15 wants index and length both there or both absent, so one present field brings out the
  // other too, with whatever value it holds. Index 16 with an unset length of 0 is written as 02
  // 01 10 80 01 00.
  if (record.index.present != 0 || record.length.present != 0) {
    writer.Integer(kDerInteger, record.index.value, "DerPkcs15 - Failed to encode path index");
    writer.Integer(kTagContext0, record.length.value, "DerPkcs15 - Failed to encode path length");
  }
  writer.Wrap(kDerSequence, "DerPkcs15 - Failed to encode path");
  return writer.Finish(length);
}

// A SEQUENCE is taken as the path alternative, and all other tags as a URL, which is refused. The
// path decoder gets the whole TLV because it removes the head itself.
DerResult DerPkcs15DecodeReferencedValue(Pkcs15ObjectValue* record, const uint8_t* data, size_t length) {
  if (length < 1 || data[0] != kDerSequence) {
    Trace("DerPkcs15 - Url not supported yet");
    return kDerNotSupported;
  }
  record->referenceChoice = 0;
  return DerPkcs15DecodePath(&record->path, data, length);
}

// The choice is tested before anything is written, so a record with another alternative leaves the
// buffer and length untouched.
DerResult DerPkcs15EncodeReferencedValue(const Pkcs15ObjectValue& record, uint8_t* out, size_t* length) {
  if (record.referenceChoice != 0) {
    Trace("DerPkcs15 - Only path alternative supported");
    return kDerNotSupported;
  }
  return DerPkcs15EncodePath(record.path, out, length);
}

// Decodes a value that refers to a file. A value of another kind is no error: the record is reset
// and success returned, so the caller has to look at the path to learn whether there is a
// reference. The field tables below pass only SEQUENCE values here.
DerResult DerPkcs15DecodeObjectValue(Pkcs15ObjectValue* record, const uint8_t* data, size_t length) {
  if (length < 1 || data[0] != kDerSequence) {
    Trace("DerPkcs15 - Only indirect values are supported");
    *record = {};
    return kDerOk;
  }
  record->valueChoice = 0;
  return DerPkcs15DecodeReferencedValue(record, data, length);
}

// Stricter than the decoder: a choice other than the indirect one is an error here, since there is
// no reference to write.
DerResult DerPkcs15EncodeObjectValue(const Pkcs15ObjectValue& record, uint8_t* out, size_t* length) {
  if (record.valueChoice != 0) {
    Trace("DerPkcs15 - Only indirect values are supported");
    return kDerNotSupported;
  }
  return DerPkcs15EncodeReferencedValue(record, out, length);
}

// Expects the content of the attribute SEQUENCE, without its head, whereas the matching encoder
// writes the head too; strip it before feeding encoder output back in. All fields are optional, so
// empty content succeeds. The same split holds for the common key, certificate and data object
// attributes.
DerResult DerPkcs15DecodeCommonObjectAttributes(Pkcs15CommonObjectAttributes* record, const uint8_t* data,
                                                size_t length) {
  const Field fields[] = {
      {kTagUtf8, TakeContent, &record->label, Presence::kOptional, nullptr, nullptr},
      {kDerBitString, TakeBitString, &record->flags, Presence::kOptional, nullptr,
       "DerPkcs15 - Failed to decode common flags"},
      {kDerOctetString, TakeContent, &record->authId, Presence::kOptional, nullptr, nullptr},
      {kDerInteger, TakeInteger, &record->userConsent, Presence::kOptional, nullptr,
       "DerPkcs15 - Failed to decode user consent"},
      {kDerSequence, TakeContent, &record->accessControlRules, Presence::kOptional, nullptr, nullptr},
  };
  return WalkFields(data, length, fields, std::size(fields));
}

// Empty fields are left out instead of being written with length zero. The records hold content
// without heads, so each write puts the tag back.
DerResult DerPkcs15EncodeCommonObjectAttributes(const Pkcs15CommonObjectAttributes& record, uint8_t* out,
                                                size_t* length) {
  CFieldWriter writer(out, *length);
  if (record.label.length > 0) writer.Value(kTagUtf8, record.label, "DerPkcs15 - Failed to encode label");
  if (record.flags.length > 0)
    writer.BitString(kDerBitString, record.flags, "DerPkcs15 - Failed to encode flags");
  if (record.authId.length > 0)
    writer.Value(kDerOctetString, record.authId, "DerPkcs15 - Failed to encode authId");
  // Numbers go by their present mark rather than their value, so a user consent of 0 that was set
  // is still written.
  if (record.userConsent.present != 0)
    writer.Integer(kDerInteger, record.userConsent.value, "DerPkcs15 - Failed to encode user consent");
  if (record.accessControlRules.length > 0)
    writer.Value(kDerSequence, record.accessControlRules,
                 "DerPkcs15 - Failed to encode access control rules");
  writer.Wrap(kDerSequence, "DerPkcs15 - Failed to encode common object attributes");
  return writer.Finish(length);
}

DerResult DerPkcs15DecodeCommonKeyAttributes(Pkcs15CommonKeyAttributes* record, const uint8_t* data,
                                             size_t length) {
  // PKCS #15 makes native TRUE by default. It is set before the walk so that an absent BOOLEAN
  // leaves the default and a present one replaces it.
  record->native = {1, 1};
  // Two fields here are BIT STRINGs, and the first one found is the usage. From 04 01 45 03 02 05
  // 20 02 01 01 come iD 45, usage 20, no access flags and key reference 1. A missing iD is only
  // traced; missing usage fails.
  const Field fields[] = {
      {kDerOctetString, TakeContent, &record->iD, Presence::kExpected, "DerPkcs15 - iD is missing", nullptr},
      {kDerBitString, TakeBitString, &record->usage, Presence::kRequired,
       "DerPkcs15 - Key usage flags are missing", "DerPkcs15 - Key usage flags are invalid"},
      {kDerBoolean, TakeInteger, &record->native, Presence::kOptional, nullptr, nullptr},
      {kDerBitString, TakeBitString, &record->accessFlags, Presence::kOptional, nullptr,
       "DerPkcs15 - Key access flags are invalid"},
      {kDerInteger, TakeInteger, &record->keyReference, Presence::kOptional, nullptr,
       "DerPkcs15 - Key reference valid is invalid"},
      {kTagGeneralizedTime, TakeContent, &record->startDate, Presence::kOptional, nullptr, nullptr},
      {kTagContext0, TakeContent, &record->endDate, Presence::kOptional, nullptr, nullptr},
  };
  return WalkFields(data, length, fields, std::size(fields));
}

DerResult DerPkcs15EncodeCommonKeyAttributes(const Pkcs15CommonKeyAttributes& record, uint8_t* out,
                                             size_t* length) {
  CFieldWriter writer(out, *length);
  // iD and usage are written even when empty, because they are not optional in the format; empty
  // usage goes out as 03 01 00.
  writer.Value(kDerOctetString, record.iD, "DerPkcs15 - Failed to encode iD");
  writer.BitString(kDerBitString, record.usage, "DerPkcs15 - Failed to encode key usage");
  // DER leaves out a field that equals its default, so only an explicit FALSE is written.
  if (record.native.present != 0 && record.native.value == 0) {
    static constexpr uint8_t kNativeFalse[] = {kDerBoolean, 0x01, 0x00};
    writer.Bytes(kNativeFalse, sizeof(kNativeFalse), "DerPkcs15 - Failed to encode native");
  }
  if (record.accessFlags.length > 0)
    writer.BitString(kDerBitString, record.accessFlags, "DerPkcs15 - Failed to encode key access flags");
  // Key reference 0 is a usable value, so the present mark decides, not the number.
  if (record.keyReference.present != 0)
    writer.Integer(kDerInteger, record.keyReference.value, "DerPkcs15 - Failed to encode key reference");
  if (record.startDate.length > 0)
    writer.Value(kTagGeneralizedTime, record.startDate, "DerPkcs15 - Failed to encode start date");
  if (record.endDate.length > 0)
    writer.Value(kTagContext0, record.endDate, "DerPkcs15 - Failed to encode end date");
  writer.Wrap(kDerSequence, "DerPkcs15 - Failed to encode common key attributes");
  return writer.Finish(length);
}

namespace {

// Subclass and type attributes: the SEQUENCE TLV inside their [0] or [1].
DerResult WalkSequence(const uint8_t* data, size_t length, const Field* fields, size_t count) {
  const uint8_t* content = nullptr;
  size_t contentLength = 0;
  // One SEQUENCE is opened and only its content is walked; bytes behind it in data are not looked
  // at.
  DerResult result = Unwrap(data, length, &content, &contentLength, "DerPkcs15 - Failed to get value");
  if (result != kDerOk) return result;
  return WalkFields(content, contentLength, fields, count);
}

constexpr const char* kValueMissing = "DerPkcs15 - Object value is missing";
constexpr const char* kValueInvalid = "DerPkcs15 - Object value invalid";
constexpr const char* kModulusMissing = "DerPkcs15 - Modulus length is missing";
constexpr const char* kModulusInvalid = "DerPkcs15 - Modulus length is invalid";

// Shared by private and public keys; a null keyIdentifiers stands for a type that has no such
// field. With nothing to write, the result is still the empty frame A0 02 30 00.
DerResult EncodeSubjectSubclass(const DerValue& subjectName, const DerValue* keyIdentifiers, uint8_t* out,
                                size_t* length) {
  CFieldWriter writer(out, *length);
  if (subjectName.length > 0)
    writer.Value(kDerSequence, subjectName, "DerPkcs15 - Failed to encode subject name");
  if (keyIdentifiers != nullptr && keyIdentifiers->length > 0)
    writer.Value(kTagConstructed0, *keyIdentifiers, "DerPkcs15 - Failed to encode key identifiers");
  // The SEQUENCE goes on first and the [0] around it second; swapping the two calls would swap the
  // nesting. The decoders start at the SEQUENCE, so the [0] head must be removed before they are
  // called.
  writer.Wrap(kDerSequence, "DerPkcs15 - Failed to encode subclass attributes");
  writer.Wrap(kTagConstructed0, "DerPkcs15 - Failed to encode subclass attributes");
  return writer.Finish(length);
}

// Shared by private and public RSA keys, whose written form is the same: the file reference and
// the modulus length, in a SEQUENCE inside [1]. A length of 2048 is written as 02 02 08 00. A
// value that is not a path reference makes the whole encoding fail.
DerResult EncodeRsaType(const Pkcs15ObjectValue& value, const Pkcs15Integer& modulusLength, uint8_t* out,
                        size_t* length) {
  CFieldWriter writer(out, *length);
  writer.Nested([&](uint8_t* o, size_t* n) { return DerPkcs15EncodeObjectValue(value, o, n); },
                "DerPkcs15 - Failed to encode object value");
  writer.Integer(kDerInteger, modulusLength.value, "DerPkcs15 - Failed to encode modulus length");
  writer.Wrap(kDerSequence, "DerPkcs15 - Failed to encode rsa key attributes");
  writer.Wrap(kTagConstructed1, "DerPkcs15 - Failed to encode rsa key attributes");
  return writer.Finish(length);
}

}  // namespace

// Both fields keep their content without the head, which is the form EncodeSubjectSubclass expects
// when the record is written again.
DerResult DerPkcs15DecodeCommonPrivateKeyAttributes(Pkcs15CommonPrivateKeyAttributes* record,
                                                    const uint8_t* data, size_t length) {
  const Field fields[] = {
      {kDerSequence, TakeContent, &record->subjectName, Presence::kOptional, nullptr, nullptr},
      {kTagConstructed0, TakeContent, &record->keyIdentifiers, Presence::kOptional, nullptr, nullptr},
  };
  return WalkSequence(data, length, fields, std::size(fields));
}

DerResult DerPkcs15EncodeCommonPrivateKeyAttributes(const Pkcs15CommonPrivateKeyAttributes& record,
                                                    uint8_t* out, size_t* length) {
  return EncodeSubjectSubclass(record.subjectName, &record.keyIdentifiers, out, length);
}

DerResult DerPkcs15DecodeCommonPublicKeyAttributes(Pkcs15CommonPublicKeyAttributes* record,
                                                   const uint8_t* data, size_t length) {
  const Field fields[] = {
      {kDerSequence, TakeContent, &record->subjectName, Presence::kOptional, nullptr, nullptr},
  };
  return WalkSequence(data, length, fields, std::size(fields));
}

DerResult DerPkcs15EncodeCommonPublicKeyAttributes(const Pkcs15CommonPublicKeyAttributes& record,
                                                   uint8_t* out, size_t* length) {
  return EncodeSubjectSubclass(record.subjectName, nullptr, out, length);
}

// The key length goes through TakeInteger, so more than four value bytes fail the decoding;
// without the field the record's keyLen is left as it was.
DerResult DerPkcs15DecodeCommonSecretKeyAttributes(Pkcs15CommonSecretKeyAttributes* record,
                                                   const uint8_t* data, size_t length) {
  const Field fields[] = {
      {kDerInteger, TakeInteger, &record->keyLen, Presence::kOptional, nullptr,
       "DerPkcs15 - Key length is invalid"},
  };
  return WalkSequence(data, length, fields, std::size(fields));
}

DerResult DerPkcs15DecodePrivateRsaKeyAttributes(Pkcs15PrivateRsaKeyAttributes* record, const uint8_t* data,
                                                 size_t length) {
  // The table is filled in two steps: the two required fields here, then one optional entry for
  // each raw value. Its size must follow kPkcs15RsaRawValues, because the walk runs over the whole
  // array.
  Field fields[2 + kPkcs15RsaRawValues] = {
      {kDerSequence, TakeObjectValue, &record->value, Presence::kRequired, kValueMissing, kValueInvalid},
      {kDerInteger, TakeInteger, &record->modulusLength, Presence::kRequired, kModulusMissing,
       kModulusInvalid},
  };
  // Raw value i has the tag 0x80 + i, so 0x82 lands in raw[2]. As the walk only goes forward,
  // these values must come in rising tag order; an 0x81 after an 0x82 is skipped as unknown.
  for (size_t i = 0; i < kPkcs15RsaRawValues; ++i) {
    fields[2 + i] = {static_cast<uint8_t>(kTagContext0 + i),
                     TakeTlv,
                     &record->raw[i],
                     Presence::kOptional,
                     nullptr,
                     nullptr};
  }
  return WalkSequence(data, length, fields, std::size(fields));
}

// Writes the reference and the modulus length only; the raw values a decoded record may hold are
// not carried over into the output.
DerResult DerPkcs15EncodePrivateRsaKeyAttributes(const Pkcs15PrivateRsaKeyAttributes& record, uint8_t* out,
                                                 size_t* length) {
  return EncodeRsaType(record.value, record.modulusLength, out, length);
}

DerResult DerPkcs15DecodePublicRsaKeyAttributes(Pkcs15PublicRsaKeyAttributes* record, const uint8_t* data,
                                                size_t length) {
  const Field fields[] = {
      {kDerSequence, TakeObjectValue, &record->value, Presence::kRequired, kValueMissing, kValueInvalid},
      {kDerInteger, TakeInteger, &record->modulusLength, Presence::kRequired, kModulusMissing,
       kModulusInvalid},
  };
  return WalkSequence(data, length, fields, std::size(fields));
}

DerResult DerPkcs15EncodePublicRsaKeyAttributes(const Pkcs15PublicRsaKeyAttributes& record, uint8_t* out,
                                                size_t* length) {
  return EncodeRsaType(record.value, record.modulusLength, out, length);
}

DerResult DerPkcs15DecodeGenericSecretKeyAttributes(Pkcs15GenericSecretKeyAttributes* record,
                                                    const uint8_t* data, size_t length) {
  const Field fields[] = {
      {kDerSequence, TakeObjectValue, &record->value, Presence::kRequired, kValueMissing, kValueInvalid},
  };
  return WalkSequence(data, length, fields, std::size(fields));
}

DerResult DerPkcs15DecodeCommonCertificateAttributes(Pkcs15CommonCertificateAttributes* record,
                                                     const uint8_t* data, size_t length) {
  // Authority is FALSE by default in PKCS #15, so the default is set first and a BOOLEAN in the
  // data overrides it.
  record->authority = {0, 1};
  // The [0] value is recognised but not kept; Skip consumes it, so nothing of it is available for
  // writing back.
  const Field fields[] = {
      {kDerOctetString, TakeContent, &record->iD, Presence::kExpected, "DerPkcs15 - iD is missing", nullptr},
      {kDerBoolean, TakeInteger, &record->authority, Presence::kOptional, nullptr, nullptr},
      {kDerSequence, TakeContent, &record->identifier, Presence::kOptional, nullptr, nullptr},
      {kTagConstructed0, Skip, nullptr, Presence::kOptional, nullptr, nullptr},
  };
  return WalkFields(data, length, fields, std::size(fields));
}

DerResult DerPkcs15EncodeCommonCertificateAttributes(const Pkcs15CommonCertificateAttributes& record,
                                                     uint8_t* out, size_t* length) {
  CFieldWriter writer(out, *length);
  writer.Value(kDerOctetString, record.iD, "DerPkcs15 - Failed to encode iD");
  // Only a true authority is written, since FALSE is the default. Any non-zero value counts as
  // true, which covers the 255 that TakeInteger makes of FF.
  if (record.authority.present != 0 && record.authority.value != 0) {
    static constexpr uint8_t kAuthority[] = {kDerBoolean, 0x01, 0x01};
    writer.Bytes(kAuthority, sizeof(kAuthority), "DerPkcs15 - Failed to encode authority");
  }
  if (record.identifier.length > 0)
    writer.Value(kDerSequence, record.identifier, "DerPkcs15 - Failed to encode identifier");
  writer.Wrap(kDerSequence, "DerPkcs15 - Failed to encode common certificate attributes");
  return writer.Finish(length);
}

DerResult DerPkcs15DecodeX509CertificateAttributes(Pkcs15X509CertificateAttributes* record,
                                                   const uint8_t* data, size_t length) {
  // The first SEQUENCE is the object value and the second the subject, told apart by order alone.
  // The serial number is kept as raw bytes, because certificate serials can be longer than the
  // four value bytes TakeInteger accepts.
  const Field fields[] = {
      {kDerSequence, TakeObjectValue, &record->value, Presence::kRequired, kValueMissing, kValueInvalid},
      {kDerSequence, TakeContent, &record->subject, Presence::kOptional, nullptr, nullptr},
      {kTagConstructed0, TakeContent, &record->issuer, Presence::kOptional, nullptr, nullptr},
      {kDerInteger, TakeContent, &record->serialNumber, Presence::kOptional, nullptr, nullptr},
  };
  return WalkSequence(data, length, fields, std::size(fields));
}

DerResult DerPkcs15EncodeX509CertificateAttributes(const Pkcs15X509CertificateAttributes& record,
                                                   uint8_t* out, size_t* length) {
  CFieldWriter writer(out, *length);
  writer.Nested([&](uint8_t* o, size_t* n) { return DerPkcs15EncodeObjectValue(record.value, o, n); },
                "DerPkcs15 - Failed to encode object value");
  if (record.subject.length > 0)
    writer.Value(kDerSequence, record.subject, "DerPkcs15 - Failed to encode subject");
  if (record.issuer.length > 0)
    writer.Value(kTagConstructed0, record.issuer, "DerPkcs15 - Failed to encode issuer");
  // The stored bytes go back under the INTEGER tag as they are, so a leading sign byte from the
  // decoded data is preserved.
  if (record.serialNumber.length > 0)
    writer.Value(kDerInteger, record.serialNumber, "DerPkcs15 - Failed to encode serial number");
  writer.Wrap(kDerSequence, "DerPkcs15 - Failed to encode x509 certificate attributes");
  writer.Wrap(kTagConstructed1, "DerPkcs15 - Failed to encode x509 certificate attributes");
  return writer.Finish(length);
}

DerResult DerPkcs15DecodeCommonAuthenticationAttributes(Pkcs15CommonAuthenticationAttributes* record,
                                                        const uint8_t* data, size_t length) {
  const Field fields[] = {
      {kDerOctetString, TakeContent, &record->authId, Presence::kOptional, nullptr, nullptr},
  };
  return WalkFields(data, length, fields, std::size(fields));
}

namespace {

// The target is the whole PIN record, since two members have to change together. padChar points at
// the first content byte in the decoded data, so that data must outlive the record.
DerResult TakePadChar(void* target, const uint8_t*, size_t, const uint8_t* content, size_t contentLength) {
  auto* pin = static_cast<Pkcs15PinAttributes*>(target);
  // An empty pad character has no byte to point at.
  if (contentLength == 0) return kDerOk;
  pin->padChar = content;
  pin->padCharPresent = 1;
  return kDerOk;
}

// Sets pointer, length and present mark together; unlike the pad character, an empty value still
// counts as present here.
DerResult TakeLastPinChange(void* target, const uint8_t*, size_t, const uint8_t* content,
                            size_t contentLength) {
  auto* pin = static_cast<Pkcs15PinAttributes*>(target);
  pin->lastPinChange = content;
  pin->lastPinChangeLength = contentLength;
  pin->lastPinChangePresent = 1;
  return kDerOk;
}

}  // namespace

DerResult DerPkcs15DecodePinAttributes(Pkcs15PinAttributes* record, const uint8_t* data, size_t length) {
  // Up to three INTEGERs follow each other, and order gives them their meaning: minimum, stored,
  // then maximum length. The values 4, 8, 12 fill all three, while 4, 8 leave the maximum absent,
  // and a single one fails because the stored length is required. The PIN reference is read as
  // unsigned, so 80 01 81 and 80 02 00 81 both give 129.
  const Field fields[] = {
      {kDerBitString, TakeBitString, &record->pinFlags, Presence::kRequired,
       "DerPkcs15 - Pin flags are missing", "DerPkcs15 - Failed to decode pin flags"},
      {kTagEnumerated, TakeInteger, &record->pinType, Presence::kRequired, "DerPkcs15 - Pin type are missing",
       "DerPkcs15 - Failed to decode pin type"},
      {kDerInteger, TakeInteger, &record->minLength, Presence::kRequired,
       "DerPkcs15 - Min pin length are missing", "DerPkcs15 - Failed to decode min pin length"},
      {kDerInteger, TakeInteger, &record->storedLength, Presence::kRequired,
       "DerPkcs15 - Stored pin length are missing", "DerPkcs15 - Failed to decode stored pin length"},
      {kDerInteger, TakeInteger, &record->maxLength, Presence::kOptional, nullptr,
       "DerPkcs15 - Failed to decode max pin length"},
      {kTagContext0, TakeInteger, &record->pinReference, Presence::kOptional, nullptr,
       "DerPkcs15 - Failed to decode pin reference"},
      {kDerOctetString, TakePadChar, record, Presence::kOptional, nullptr, nullptr},
      {kTagGeneralizedTime, TakeLastPinChange, record, Presence::kOptional, nullptr, nullptr},
      {kDerSequence, TakePath, &record->path, Presence::kOptional, nullptr,
       "DerPkcs15 - Failed to decode pin path"},
  };
  return WalkSequence(data, length, fields, std::size(fields));
}

DerResult DerPkcs15DecodeDataObjectAttributes(Pkcs15DataObjectAttributes* record, const uint8_t* data,
                                              size_t length) {
  // Name and OID may each be absent. The OID decoder receives the complete TLV, and its failure
  // ends the walk with that decoder's own error.
  const Field fields[] = {
      {kTagUtf8, TakeContent, &record->applicationName, Presence::kOptional, nullptr, nullptr},
      {kDerOid, TakeOid, &record->applicationOid, Presence::kOptional, nullptr,
       "DerPkcs15 - Failed to decode application oid"},
  };
  return WalkFields(data, length, fields, std::size(fields));
}

DerResult DerPkcs15EncodeDataObjectAttributes(const Pkcs15DataObjectAttributes& record, uint8_t* out,
                                              size_t* length) {
  CFieldWriter writer(out, *length);
  if (record.applicationName.length > 0)
    writer.Value(kTagUtf8, record.applicationName, "DerPkcs15 - Failed to encode application name");
  // The OID is handed over from its tlv member, so Raw normally finds the tag already in place and
  // adds no second head.
  if (record.applicationOid.length > 0)
    writer.Raw(kDerOid, {record.applicationOid.tlv, record.applicationOid.length},
               "DerPkcs15 - Failed to encode application oid");
  writer.Wrap(kDerSequence, "DerPkcs15 - Failed to encode data object attributes");
  return writer.Finish(length);
}

// Takes the whole SEQUENCE TLV, head included, so the output of DerPkcs15EncodeOidDo fits here
// directly. Both the OID and the value are required.
DerResult DerPkcs15DecodeOidDo(Pkcs15OidDo* record, const uint8_t* data, size_t length) {
  const Field fields[] = {
      {kDerOid, TakeOid, &record->id, Presence::kRequired, "DerPkcs15 - Data object oid not specified",
       "DerPkcs15 - Failed to decode data object oid"},
      {kDerSequence, TakeObjectValue, &record->value, Presence::kRequired,
       "DerPkcs15 - Data object value not specified", "DerPkcs15 - Failed to decode data object value"},
  };
  return WalkSequence(data, length, fields, std::size(fields));
}

DerResult DerPkcs15EncodeOidDo(const Pkcs15OidDo& record, uint8_t* out, size_t* length) {
  CFieldWriter writer(out, *length);
  // An empty id is left out, but the decoder requires one, so the id must be filled for the result
  // to be readable again.
  if (record.id.length > 0)
    writer.Raw(kDerOid, {record.id.tlv, record.id.length}, "DerPkcs15 - Failed to encode data object oid");
  writer.Nested([&](uint8_t* o, size_t* n) { return DerPkcs15EncodeObjectValue(record.value, o, n); },
                "DerPkcs15 - Failed to encode data object value");
  writer.Wrap(kDerSequence, "DerPkcs15 - Failed to encode oid data object");
  return writer.Finish(length);
}
