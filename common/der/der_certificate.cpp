/*
 * Decodes an X.509 certificate into views of its fields and answers questions about them. Decode
 * clears the old state, lets CDer copy the input and walks the work copy: the info with its fields
 * in order, then the signature algorithm and the signature. The field views point into that copy,
 * so they hold until the next Decode or the destructor. The version is read first because it
 * decides whether extensions are accepted. The extension walk fills both a table of rows and
 * separate members for the extensions interpreted here, and self-signed and expired are worked out
 * once at the end.
 */
#include "common/der/der_certificate.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/der/der_key_pair.h"
#include "platform/clock.h"

namespace {

constexpr const char* kModule = "DerCertificate";
constexpr const char* kKeyUsage = "2.5.29.15";
constexpr const char* kBasicConstraints = "2.5.29.19";
constexpr const char* kExtendedKeyUsage = "2.5.29.37";
constexpr const char* kSmartCardLogon = "1.3.6.1.4.1.311.20.2.2";
// The digits of YYYYMMDDHHMMSS. Buffers of this size carry no terminator, so they are compared
// with memcmp.
constexpr size_t kTimeTextLength = 14;

// The content of a TLV of the given tag, or a failure.
DerResult OpenTagged(const uint8_t* tlv, size_t length, uint8_t tag, const uint8_t** content, size_t* left) {
  // The length test guards the read of the tag. The content and its size then serve callers as the
  // start and the remaining count of a DerNextElement walk.
  if (length < 1 || tlv[0] != tag) return kDerWrongTag;
  return DerGetValue(tlv, length, content, left, nullptr);
}

// YYYYMMDDHHMMSS of a Z-terminated UTCTime (years 50 to 99 are 19YY) or
// GeneralizedTime TLV; false for any other form.
bool TimeText(const DerValue& time, char* text) {
  // The total length tells the two forms apart; the tag is not looked at. Two head bytes and
  // "20500101000000Z" make 17.
  if (time.length == 17 && time.data[16] == 'Z') {
    std::memcpy(text, time.data + 2, kTimeTextLength);
    return true;
  }
  // Two head bytes and a two-digit year form make 15. The first year digit chooses the century:
  // "991231235959Z" becomes 19991231235959 and "491231235959Z" becomes 20491231235959.
  if (time.length == 15 && time.data[14] == 'Z') {
    bool nineteen = time.data[2] >= '5';
    text[0] = nineteen ? '1' : '2';
    text[1] = nineteen ? '9' : '0';
    std::memcpy(text + 2, time.data + 2, kTimeTextLength - 2);
    return true;
  }
  return false;
}

}  // namespace

CDerCertificate::~CDerCertificate() { Clear(); }

// Drops every view and flag of the previous certificate. Decode calls it before the copies are
// replaced, as the views would otherwise point into freed memory. The copies themselves belong to
// CDer and stay.
void CDerCertificate::Clear() {
  signatureAlgorithm_ = {};
  signature_ = {};
  version_ = 0;
  versionPresent_ = false;
  algorithm_ = {};
  notBefore_ = {};
  notAfter_ = {};
  publicKey_ = {};
  for (DerExtensionEntry& row : extensions_) row = {};
  extensionCount_ = 0;
  serialNumber_ = {};
  issuer_ = {};
  subject_ = {};
  keyUsage_ = {};
  extendedKeyUsage_ = {};
  isCA_ = false;
  hasBasicConstraints_ = false;
  selfSigned_ = false;
  decoded_ = false;
  expired_ = false;
  issuerText_.clear();
  issuerText_.shrink_to_fit();
  subjectText_.clear();
  subjectText_.shrink_to_fit();
}

// Takes the module name for its traces as a parameter. The input is copied before anything is
// parsed, so the caller may free it after the call.
DerResult CDerCertificate::DecodeTop(const uint8_t* data, size_t length, const char* module) {
  DerResult result = CDer::Decode(data, length);
  if (result != kDerOk) {
    Trace("%s - Generic decoding failed", module);
    return result;
  }
  // Trailing bytes of the input are no part of the encoding.
  size_t head = 0;
  int64_t outer = DerGetLength(encoding_.get(), encodingLength_, &head);
  // For 30 03 02 01 05 FF the encoding shrinks from 6 bytes to 5, which is what GetEncoding and
  // Compare then see. A bad length is not reported here, because opening the work copy below fails
  // on the same bytes.
  if (outer >= 0) encodingLength_ = head + static_cast<size_t>(outer);
  const uint8_t* position = nullptr;
  size_t left = 0;
  // The walk uses the work copy, so all stored views point there and not into the encoding.
  result = OpenTagged(work_.get(), workLength_, kDerSequence, &position, &left);
  if (result != kDerOk) {
    Trace("%s - Failed to decode top sequence", module);
    return result;
  }
  using Decoder = DerResult (CDerCertificate::*)(const uint8_t*, size_t);
  // The rows follow the order of the parts in the certificate, and the loop takes one element for
  // each. All three are required: a missing part fails in DerNextElement.
  static constexpr struct {
    const char* name;
    Decoder decode;
  } kParts[] = {{"info", &CDerCertificate::DecodeInfo},
                {"signAlg", &CDerCertificate::DecodeSignatureAlgorithm},
                {"signature", &CDerCertificate::DecodeSignature}};
  for (const auto& part : kParts) {
    DerValue element;
    result = DerNextElement(&position, &left, &element);
    if (result != kDerOk) {
      Trace("%s - Failed to get %s", module, part.name);
      return result;
    }
    result = (this->*part.decode)(element.data, element.length);
    if (result != kDerOk) return result;
  }
  if (left > 0) Trace("%s - %d bytes ignored at end", module, static_cast<int>(left));
  return kDerOk;
}

// When decoding fails, decoded_ stays false, but fields read before the failure may remain set
// until the next Clear.
DerResult CDerCertificate::Decode(const uint8_t* data, size_t length) {
  Clear();
  DerResult result = DecodeTop(data, length, kModule);
  if (result != kDerOk) return result;
  decoded_ = true;
  // Compares the two names byte for byte, heads included. The null test matters because WalkInfo
  // accepts an info that ends before the issuer, and two absent names must not count as equal.
  selfSigned_ = issuer_.data != nullptr && issuer_.length == subject_.length &&
                std::memcmp(issuer_.data, subject_.data, issuer_.length) == 0;
  AppendName(issuer_, &issuerText_, 3 * encodingLength_ + 16);
  AppendName(subject_, &subjectText_, 3 * encodingLength_ + 16);
  // Worked out against the clock at this moment and stored.
  expired_ = NotAfterPassed();
  return kDerOk;
}

bool CDerCertificate::NotAfterPassed() const {
  char notAfter[kTimeTextLength];
  // Without a notAfter in one of the two known forms there is nothing to compare, and the answer
  // is false.
  if (notAfter_.data == nullptr || !TimeText(notAfter_, notAfter)) return false;
  time_t seconds = static_cast<time_t>(platform::WallNow().seconds);
  tm parts{};
  // UTC, to match the certificate's times, which end in Z.
  gmtime_r(&seconds, &parts);
  char now[64];
  // tm counts years from 1900 and months from 0, hence the two corrections. The result has the
  // same 14-digit layout as notAfter.
  std::snprintf(now, sizeof(now), "%.4d%.2d%.2d%.2d%.2d%.2d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  // Both texts have fixed width with the largest unit first, so byte order is time order. A
  // certificate is still good in the very second of its notAfter.
  return std::memcmp(notAfter, now, kTimeTextLength) < 0;
}

// Offers the elements of the info to the decoders in table order. A decoder that finds another
// field's element sets notMine, and the same element goes to the next one: in a certificate
// without a version, the serial number is first offered to DecodeVersion and then to
// DecodeSerialNumber.
DerResult CDerCertificate::WalkInfo(const uint8_t* tlv, size_t length, const Field* fields, size_t count,
                                    size_t stopAfter, const char* module) {
  const uint8_t* position = nullptr;
  size_t left = 0;
  DerResult result = OpenTagged(tlv, length, kDerSequence, &position, &left);
  if (result != kDerOk) {
    Trace("%s - Failed to decode top sequence", module);
    return result;
  }
  // The walk also ends quietly when the elements run out, so later fields may be absent. Their
  // views then stay null, which users of the fields have to test.
  for (size_t field = 0; field < count && left > 0; ++field) {
    // The fields behind the public key belong to versions above the first.
    if (field > stopAfter && (!versionPresent_ || version_ == 0)) break;
    size_t head = 0;
    int64_t elementLength = DerGetLength(position, left, &head);
    if (elementLength < 0) {
      Trace("%s - Failed to get %s", module, fields[field].name);
      return static_cast<DerResult>(elementLength);
    }
    // At least 2, since a head has two bytes or more, so the decoders may read tlv[0] and tlv[1]
    // unchecked.
    size_t size = head + static_cast<size_t>(elementLength);
    bool notMine = false;
    result = (this->*fields[field].decode)(position, size, &notMine);
    if (result != kDerOk) {
      Trace("%s - Failed to decode %s", module, fields[field].name);
      return result;
    }
    if (!notMine) {
      position += size;
      left -= size;
    }
  }
  // Reached with bytes left when the version rules out the last field or its decoder declined the
  // element.
  if (left > 0) Trace("%s - %d bytes ignored at end of info", module, static_cast<int>(left));
  return kDerOk;
}

DerResult CDerCertificate::DecodeInfo(const uint8_t* tlv, size_t length) {
  static constexpr Field kFields[] = {
      {"version", &CDerCertificate::DecodeVersion},
      {"serialNumber", &CDerCertificate::DecodeSerialNumber},
      {"algorithm", &CDerCertificate::DecodeAlgorithm},
      {"issuer", &CDerCertificate::DecodeIssuer},
      {"validity", &CDerCertificate::DecodeValidity},
      {"subject", &CDerCertificate::DecodeSubject},
      {"publicKey", &CDerCertificate::DecodePublicKey},
      {"extensions", &CDerCertificate::DecodeExtensions},
  };
  // 8 is the number of rows and 6 the index of publicKey, so extensions is the one row subject to
  // the version test. Both numbers must change with the table.
  return WalkInfo(tlv, length, kFields, 8, 6, kModule);
}

// The algorithm that stands outside the info; the one inside goes to algorithm_.
DerResult CDerCertificate::DecodeSignatureAlgorithm(const uint8_t* tlv, size_t length) {
  return DerDecodeAlgorithm(tlv, length, &signatureAlgorithm_);
}

DerResult CDerCertificate::DecodeSignature(const uint8_t* tlv, size_t length) {
  if (length < 2) return kDerBadEncoding;
  if (tlv[0] != kDerBitString) return kDerWrongTag;
  // Keeps the whole BIT STRING, with its head and unused-bits byte.
  signature_ = {tlv, length};
  return kDerOk;
}

DerResult CDerCertificate::DecodeVersion(const uint8_t* tlv, size_t length, bool* notMine) {
  // Set even when the element is missing, so in WalkInfo it is version_ being 0 that shuts out the
  // extensions.
  versionPresent_ = true;
  if (tlv[0] != 0xA0) {
    version_ = 0;
    *notMine = true;
    return kDerOk;
  }
  // The one form accepted is A0 03 02 01 v, a one-byte INTEGER inside the explicit tag. The value
  // counts from 0, so 2 means version 3.
  if (length != 5 || tlv[1] != 3 || tlv[2] != kDerInteger || tlv[3] != 1) return kDerBadEncoding;
  version_ = tlv[4];
  return kDerOk;
}

DerResult CDerCertificate::DecodeSerialNumber(const uint8_t* tlv, size_t length, bool* notMine) {
  // Anything but an INTEGER is passed on to the next field, and the serial number stays empty.
  if (tlv[0] != kDerInteger) {
    *notMine = true;
    return kDerOk;
  }
  serialNumber_ = {tlv, length};
  return kDerOk;
}

// Ignores the notMine argument: the field is mandatory, and a wrong tag fails the whole decode.
// Issuer, validity, subject and public key do the same.
DerResult CDerCertificate::DecodeAlgorithm(const uint8_t* tlv, size_t length, bool*) {
  return DerDecodeAlgorithm(tlv, length, &algorithm_);
}

DerResult CDerCertificate::DecodeIssuer(const uint8_t* tlv, size_t length, bool*) {
  if (tlv[0] != kDerSequence) return kDerWrongTag;
  issuer_ = {tlv, length};
  return kDerOk;
}

DerResult CDerCertificate::DecodeValidity(const uint8_t* tlv, size_t length, bool*) {
  if (length < 2) return kDerBadEncoding;
  size_t sequenceLength = tlv[1];
  // Works with one-byte lengths alone. The lower bound keeps the read of tlv[3] inside the
  // SEQUENCE, once the next test has shown that the SEQUENCE fits the element.
  if (tlv[0] != kDerSequence || sequenceLength < 5 || sequenceLength > 127) return kDerWrongTag;
  if (length < sequenceLength + 2) return kDerBadEncoding;
  // Two UTCTimes give 30 1E 17 0D ... 17 0D ...: the SEQUENCE holds 30 bytes, tlv[3] is 13 and the
  // second length stands at index 5 + 13 = 18. The sum 4 + 13 + 13 is 30, so both are kept.
  size_t notBeforeLength = tlv[3];
  // Keeps the next read inside the SEQUENCE. Like the test after it, it succeeds without storing
  // any time.
  if (notBeforeLength + 6 >= sequenceLength) return kDerOk;
  size_t notAfterLength = tlv[5 + notBeforeLength];
  // Both times must fill the SEQUENCE exactly, or neither is kept.
  if (4 + notBeforeLength + notAfterLength != sequenceLength) return kDerOk;
  // Both views include the two head bytes, which TimeText counts on.
  notBefore_ = {tlv + 2, notBeforeLength + 2};
  notAfter_ = {tlv + 4 + notBeforeLength, notAfterLength + 2};
  return kDerOk;
}

DerResult CDerCertificate::DecodeSubject(const uint8_t* tlv, size_t length, bool*) {
  if (tlv[0] != kDerSequence) return kDerWrongTag;
  subject_ = {tlv, length};
  return kDerOk;
}

DerResult CDerCertificate::DecodePublicKey(const uint8_t* tlv, size_t length, bool*) {
  if (tlv[0] != kDerSequence) return kDerWrongTag;
  // Kept whole, head included, and not decoded here.
  publicKey_ = {tlv, length};
  return kDerOk;
}

DerResult CDerCertificate::DecodeExtensions(const uint8_t* tlv, size_t length, bool* notMine) {
  // Extensions belong to version 3 (value 2) and later; before that the
  // element is left over.
  if (version_ < 2) {
    *notMine = true;
    return kDerOk;
  }
  const uint8_t* content = nullptr;
  size_t contentLength = 0;
  // The list of extensions is wrapped in the explicit tag 3, so two heads are opened: A3 and the
  // SEQUENCE inside it.
  DerResult result = OpenTagged(tlv, length, 0xA3, &content, &contentLength);
  if (result != kDerOk) return kDerWrongTag;
  const uint8_t* position = nullptr;
  size_t left = 0;
  result = OpenTagged(content, contentLength, kDerSequence, &position, &left);
  if (result != kDerOk) return result;
  // Every extension is read, so keyUsage, basicConstraints and
  // extendedKeyUsage count wherever they stand; the first 32 with an OID
  // that fits a row are kept as rows.
  while (left > 0) {
    DerValue element;
    result = DerNextElement(&position, &left, &element);
    if (result != kDerOk) return result;
    DerExtensionEntry row;
    result = DecodeExtension(element.data, element.length, &row);
    if (result != kDerOk) return result;
    // When the table is full, further extensions are still decoded above but get no row.
    if (row.text[0] != '\0' && extensionCount_ < kDerMaxExtensions) extensions_[extensionCount_++] = row;
  }
  return kDerOk;
}

// Expects a SEQUENCE of an OID, an optional BOOLEAN and an OCTET STRING. Besides filling the row
// it sets the members for the three extensions it knows, which therefore do not depend on a free
// row.
DerResult CDerCertificate::DecodeExtension(const uint8_t* tlv, size_t length, DerExtensionEntry* row) {
  const uint8_t* position = nullptr;
  size_t left = 0;
  if (OpenTagged(tlv, length, kDerSequence, &position, &left) != kDerOk) {
    Trace("DerCertificate - Invalid extension encoding (top sequense missing)");
    return kDerWrongTag;
  }
  DerValue oid;
  // The order of the tests matters: something must be left before the tag is read, and the walk
  // moves on only when the tag is right.
  if (left < 1 || position[0] != kDerOid || DerNextElement(&position, &left, &oid) != kDerOk) {
    Trace("DerCertificate - Invalid extension encoding (oid missing)");
    return kDerWrongTag;
  }
  DerResult result = DerOidToText(oid.data, oid.length, row->text, sizeof(row->text));
  if (result == kDerBufferTooSmall) {
    // A legal OID longer than a row holds: the extension is read and not
    // kept (none that this module interprets is that long).
    Trace("DerCertificate - Internal buffer to small");
    row->text[0] = '\0';
  } else if (result != kDerOk) {
    Trace("DerCertificate - Invalid extension encoding (oid missing)");
    return result;
  }
  row->oid = oid.data;
  row->oidLength = oid.length;
  if (left > 0 && position[0] == kDerBoolean) {
    DerValue critical;
    if (DerNextElement(&position, &left, &critical) != kDerOk) return kDerBadEncoding;
    // 01 01 FF is three bytes long, so data[2] is the first content byte; any value but zero
    // counts as true.
    row->critical = critical.length > 2 && critical.data[2] != 0;
  }
  DerValue value;
  if (left < 1 || position[0] != kDerOctetString || DerNextElement(&position, &left, &value) != kDerOk) {
    Trace("DerCertificate - Invalid extension encoding for %s (no octet string)", row->text);
    return kDerWrongTag;
  }
  // The value keeps the head of its OCTET STRING, and so does what GetExtension returns.
  row->value = value.data;
  row->valueLength = value.length;
  const uint8_t* content = nullptr;
  size_t contentLength = 0;
  // The result needs no test, as DerNextElement has just accepted the same length.
  DerGetValue(value.data, value.length, &content, &contentLength, nullptr);
  if (StringCompare(row->text, kExtendedKeyUsage) == 0) {
    extendedKeyUsage_ = {value.data, value.length};
  } else if (StringCompare(row->text, kKeyUsage) == 0 && contentLength >= 4) {
    // The content is itself a BIT STRING. For 03 02 05 A0 the tag, the length and the unused-bits
    // byte are skipped, which leaves A0; the minimum of 4 ensures at least one such byte.
    keyUsage_ = {content + 3, contentLength - 3};
  } else if (StringCompare(row->text, kBasicConstraints) == 0 && value.length >= 7) {
    // The shortest value with a set flag is 04 05 30 03 01 01 FF, which is seven bytes, so the
    // reads up to data[6] stay inside.
    hasBasicConstraints_ = true;
    // 04 L 30 L 01 01 v: the cA flag only where a BOOLEAN stands; a
    // SEQUENCE holding just a pathLenConstraint is no CA.
    isCA_ = value.data[1] < 0x80 && value.data[2] == kDerSequence && value.data[3] < 0x80 &&
            value.data[4] == kDerBoolean && value.data[5] == 1 && value.data[6] != 0;
  }
  return kDerOk;
}

// Decodes the other object's bytes afresh instead of copying its views, which point into that
// object's memory. Passing the object itself works, because CDer::Decode copies before it frees.
DerResult CDerCertificate::Assign(const CDer& other) {
  const uint8_t* data = nullptr;
  size_t length = 0;
  other.GetEncoding(&data, &length);
  return Decode(data, length);
}

// Tells equal from different and gives no order. The bytes compared end with the outer SEQUENCE,
// so trailing input bytes make no difference, and two empty objects are equal.
DerResult CDerCertificate::Compare(const CDer& other) const {
  const uint8_t* mine = nullptr;
  size_t mineLength = 0;
  const uint8_t* theirs = nullptr;
  size_t theirsLength = 0;
  GetEncoding(&mine, &mineLength);
  other.GetEncoding(&theirs, &theirsLength);
  if (mineLength != theirsLength) return kDerFailed;
  if (mineLength > 0 && std::memcmp(mine, theirs, mineLength) != 0) return kDerFailed;
  return kDerOk;
}

// Searches the rows in certificate order and returns the first match, so an extension that found
// no row is not found here. The value points into this object's work copy.
DerResult CDerCertificate::GetExtension(const char* oid, const uint8_t** value, size_t* length) const {
  for (int i = 0; i < extensionCount_; ++i) {
    if (StringCompare(extensions_[i].text, oid) == 0) {
      *value = extensions_[i].value;
      *length = extensions_[i].valueLength;
      return kDerOk;
    }
  }
  return kDerFailed;
}

bool CDerCertificate::IsCA() const { return isCA_; }

// Returns the answer stored by Decode. An object kept past its notAfter does not turn expired
// until it is decoded again.
bool CDerCertificate::IsExpired() const { return expired_; }

bool CDerCertificate::IsSmartCardLogon() const {
  const uint8_t* tlv = nullptr;
  size_t length = 0;
  // Also when it stands past the rows kept.
  tlv = extendedKeyUsage_.data;
  length = extendedKeyUsage_.length;
  if (tlv == nullptr || length < 5) return false;
  // 04 L 30 L, each with a one-byte length.
  if (tlv[0] != kDerOctetString || tlv[1] >= 0x80 || size_t{2} + tlv[1] > length) return false;
  if (tlv[2] != kDerSequence || tlv[3] >= 0x80 || size_t{4} + tlv[3] > size_t{2} + tlv[1]) return false;
  size_t end = size_t{4} + tlv[3];
  for (size_t position = 4; position + 2 <= end;) {
    size_t oidLength = tlv[position + 1];
    // A malformed entry ends the search with false, though a match before it has already returned
    // true.
    if (tlv[position] != kDerOid || oidLength >= 0x80 || position + 2 + oidLength > end) return false;
    char text[kDerOidTextSize];
    // An OID too long for the text buffer fails here and is passed over like any other usage.
    if (DerOidToText(tlv + position, oidLength + 2, text, sizeof(text)) == kDerOk &&
        StringCompare(text, kSmartCardLogon) == 0) {
      return true;
    }
    position += 2 + oidLength;
  }
  return false;
}

// Returns the low 32 bits of the serial number. A missing or unreadable one gives 0, and the
// result is kDerOk in either case, so 0 does not prove that a serial number was present.
DerResult CDerCertificate::GetSerialNumber(uint32_t* value) const {
  *value = 0;
  const uint8_t* content = nullptr;
  size_t length = 0;
  if (serialNumber_.length < 3 ||
      DerGetValue(serialNumber_.data, serialNumber_.length, &content, &length, nullptr) != kDerOk) {
    return kDerOk;
  }
  // Skips to the last four bytes, as serial numbers may be longer: 01 02 03 04 05 gives
  // 0x02030405.
  size_t start = length > 4 ? length - 4 : 0;
  for (size_t i = start; i < length; ++i) *value = (*value << 8) | content[i];
  return kDerOk;
}
