// The build side of the certificate codec: Set operations write their
// encodings into the object's work area, the encoders copy them out.
#include <cstring>
#include <string>
#include <vector>

#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/der/der_certificate.h"
#include "common/der/der_key_pair.h"

namespace {

constexpr const char* kModule = "DerCertificate";
// Exclusive limit: EncodeText takes at most 125 bytes, so a text with its two-byte head stays
// within 127 and its length always fits the single-byte form.
constexpr size_t kMaxText = 126;
constexpr uint8_t kUtf8String = 0x0C;
constexpr uint8_t kPrintableString = 0x13;
constexpr uint8_t kTeletexString = 0x14;

}  // namespace

// Hands out the work area from front to back. workAreaUsed_ never passes kDerWorkAreaSize, so the
// subtraction can't wrap, and comparing against the remainder avoids overflow for a huge length.
// Each successful Set call claims fresh bytes, even for a field that was set before, so repeated
// calls eat into the same 1024 bytes.
uint8_t* CDerCertificate::TakeWorkArea(size_t length) {
  if (length > kDerWorkAreaSize - workAreaUsed_) return nullptr;
  uint8_t* start = workArea_ + workAreaUsed_;
  workAreaUsed_ += length;
  return start;
}

// As in the other encoders, *length holds the room at out on entry and the bytes written on
// return. An empty value succeeds with 0 bytes, so an unset field simply drops out of the
// enclosing structure. When the room is too small, *length keeps its old value.
DerResult CDerCertificate::CopyField(const DerValue& value, uint8_t* out, size_t* length) {
  if (value.length > *length) return kDerBufferTooSmall;
  if (value.length > 0) std::memcpy(out, value.data, value.length);
  *length = value.length;
  return kDerOk;
}

// Writes the contents first and the head last, because the head's length is known only once the
// fields are done. On failure out may already hold some fields, while *length is unchanged.
DerResult CDerCertificate::EncodeFields(const EncodedField* fields, size_t count, const char* module,
                                        uint8_t* out, size_t* length) {
  size_t capacity = *length;
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t part = capacity - used;
    // The call through a member pointer still dispatches virtually, so a derived class that
    // overrides a field encoder is picked up without changing the table.
    DerResult result = (this->*fields[i].encode)(out + used, &part);
    if (result != kDerOk) {
      Trace("%s - Failed to encode %s", module, fields[i].name);
      return result;
    }
    used += part;
  }
  // used goes in as the size of the content already at out and comes back as the size including
  // the head, which is placed in front of it.
  DerResult result = DerPutHead(kDerSequence, out, &used, capacity);
  if (result != kDerOk) {
    Trace("%s - Failed to encode info top sequence", module);
    return result;
  }
  *length = used;
  return kDerOk;
}

// Joins the three parts of an X.509 certificate (info, signature algorithm, signature) back to
// back and then puts the outer SEQUENCE head before them. Each part gets only the room the earlier
// ones left.
DerResult CDerCertificate::Encode(uint8_t* out, size_t* length) {
  size_t capacity = *length;
  size_t used = capacity;
  DerResult result = EncodeInfo(out, &used);
  if (result != kDerOk) {
    Trace("DerCertificate - Failed to encode info");
    return result;
  }
  size_t part = capacity - used;
  result = EncodeSignatureAlgorithm(out + used, &part);
  if (result != kDerOk) {
    Trace("DerCertificate - Failed to encode signature algorithm");
    return result;
  }
  used += part;
  part = capacity - used;
  result = EncodeSignature(out + used, &part);
  if (result != kDerOk) {
    Trace("DerCertificate - Failed to encode signature");
    return result;
  }
  used += part;
  result = DerPutHead(kDerSequence, out, &used, capacity);
  if (result != kDerOk) {
    Trace("DerCertificate - Failed to encode top sequence");
    return result;
  }
  *length = used;
  return kDerOk;
}

// Yields the info part alone, the bytes an X.509 signature covers. They are encoded anew from the
// current fields on each call, so a Set call in between changes the result.
DerResult CDerCertificate::GetInfo(uint8_t* out, size_t* length) {
  DerResult result = EncodeInfo(out, length);
  if (result != kDerOk) Trace("DerCertificate - Failed to encode info");
  return result;
}

DerResult CDerCertificate::EncodeInfo(uint8_t* out, size_t* length) {
  // X.509 fixes this order, and readers identify the fields by it. The count passed below must
  // match the number of rows.
  static constexpr EncodedField kFields[] = {
      {"version", &CDerCertificate::EncodeVersion},
      {"serial number", &CDerCertificate::EncodeSerialNumber},
      {"algorithm", &CDerCertificate::EncodeAlgorithm},
      {"issuer", &CDerCertificate::EncodeIssuer},
      {"validity", &CDerCertificate::EncodeValidity},
      {"subject", &CDerCertificate::EncodeSubject},
      {"public key", &CDerCertificate::EncodePublicKey},
      {"extensions", &CDerCertificate::EncodeExtensions},
  };
  return EncodeFields(kFields, 8, kModule, out, length);
}

DerResult CDerCertificate::EncodeSignatureAlgorithm(uint8_t* out, size_t* length) {
  return DerEncodeAlgorithm(signatureAlgorithm_, out, length);
}

DerResult CDerCertificate::EncodeSignature(uint8_t* out, size_t* length) {
  return CopyField(signature_, out, length);
}

DerResult CDerCertificate::EncodeVersion(uint8_t* out, size_t* length) {
  // Version 0 means v1, the default value, and DER leaves defaults out.
  if (!versionPresent_ || version_ == 0) {
    *length = 0;
    return kDerOk;
  }
  if (*length < 5) return kDerBufferTooSmall;
  // A context tag [0] around a one-byte INTEGER: version_ 2 (v3) becomes A0 03 02 01 02.
  const uint8_t version[] = {0xA0, 0x03, kDerInteger, 0x01, static_cast<uint8_t>(version_)};
  std::memcpy(out, version, sizeof(version));
  *length = sizeof(version);
  return kDerOk;
}

DerResult CDerCertificate::EncodeSerialNumber(uint8_t* out, size_t* length) {
  return CopyField(serialNumber_, out, length);
}

// Copies the stored TLV unchanged, whereas the outer signature algorithm is encoded again from
// signatureAlgorithm_.
DerResult CDerCertificate::EncodeAlgorithm(uint8_t* out, size_t* length) {
  return CopyField({algorithm_.tlv, algorithm_.length}, out, length);
}

DerResult CDerCertificate::EncodeIssuer(uint8_t* out, size_t* length) {
  return CopyField(issuer_, out, length);
}

DerResult CDerCertificate::EncodeValidity(uint8_t* out, size_t* length) {
  size_t content = notBefore_.length + notAfter_.length;
  // The head is written by hand with a one-byte length, hence the limit of 127. The room check
  // asks for four bytes more than are written: two 15-byte times give a content of 30, need 36
  // bytes of room and produce 32.
  if (content + 6 > *length || content > 127) return kDerBufferTooSmall;
  out[0] = kDerSequence;
  out[1] = static_cast<uint8_t>(content);
  if (notBefore_.length > 0) std::memcpy(out + 2, notBefore_.data, notBefore_.length);
  if (notAfter_.length > 0) std::memcpy(out + 2 + notBefore_.length, notAfter_.data, notAfter_.length);
  *length = content + 2;
  return kDerOk;
}

DerResult CDerCertificate::EncodeSubject(uint8_t* out, size_t* length) {
  return CopyField(subject_, out, length);
}

DerResult CDerCertificate::EncodePublicKey(uint8_t* out, size_t* length) {
  return CopyField(publicKey_, out, length);
}

DerResult CDerCertificate::EncodeExtensions(uint8_t*, size_t* length) {
  if (!versionPresent_ || version_ == 0) {
    *length = 0;
    return kDerOk;
  }
  return kDerNotImplemented;
}

DerResult CDerCertificate::EncodeExtension(uint8_t*, size_t*) { return kDerNotImplemented; }

// Fills three fields: the algorithm inside the info, the outer one and the signature bits. Because
// the info changes too, GetInfo output taken before this call can differ from the info that Encode
// writes afterwards.
DerResult CDerCertificate::SetSignature(const char* algorithm, const uint8_t* signature, size_t length) {
  DerAlgorithmInfo info;
  // The >= keeps a place in info.text for the terminating zero.
  if (algorithm == nullptr || StringLength(algorithm) >= sizeof(info.text)) {
    Trace("DerCertificate - Failed to encode algorithm");
    return kDerBufferTooSmall;
  }
  StringCopy(info.text, algorithm);
  uint8_t* start = workArea_ + workAreaUsed_;
  size_t written = kDerWorkAreaSize - workAreaUsed_;
  DerResult result = DerEncodeAlgorithm(info, start, &written);
  // Decoding the fresh bytes makes signatureAlgorithm_ describe the copy in the work area, not the
  // local info, which is gone after the return.
  if (result == kDerOk) result = DerDecodeAlgorithm(start, written, &signatureAlgorithm_);
  if (result != kDerOk) {
    Trace("DerCertificate - Failed to encode algorithm");
    return result;
  }
  // The encoding was written straight into the free part of the work area; this claims exactly the
  // bytes used. Until then a failure costs no space, and the next encoding must recompute its
  // start from the moved mark.
  TakeWorkArea(written);
  // X.509 requires the algorithm inside the info to equal the one next to the signature.
  algorithm_ = signatureAlgorithm_;
  start = workArea_ + workAreaUsed_;
  written = kDerWorkAreaSize - workAreaUsed_;
  result = DerEncodeBitStringAligned(kDerBitString, signature, length, start, &written);
  if (result != kDerOk) {
    Trace("DerCertificate - Failed to encode signature");
    return result;
  }
  signature_ = {TakeWorkArea(written), written};
  return kDerOk;
}

// The key object only borrows the caller's buffers while it encodes them. publicKey_ refers to the
// encoded copy in the work area, so the buffers may go away after the call.
DerResult CDerCertificate::SetPublicKey(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent,
                                        size_t exponentLength) {
  CDerKeyPair key;
  key.values[kRsaModulus] = {modulus, modulusLength};
  key.values[kRsaPublicExponent] = {exponent, exponentLength};
  uint8_t* start = workArea_ + workAreaUsed_;
  size_t written = kDerWorkAreaSize - workAreaUsed_;
  DerResult result = key.Encode(start, &written);
  if (result != kDerOk) {
    Trace("DerCertificate - Failed to encode public key");
    return result;
  }
  publicKey_ = {TakeWorkArea(written), written};
  return kDerOk;
}

DerResult CDerCertificate::SetSerialNumber(uint32_t value) {
  // At least one byte, and a zero byte in front of a set top bit, so the
  // serial number stays positive.
  uint8_t bytes[5];
  size_t count = 0;
  size_t top = 4;
  while (top > 1 && (value >> (8 * (top - 1))) == 0) --top;
  // 128 is 80 in hex with its top bit set, so it becomes 02 02 00 80, while 300 becomes 02 02 01
  // 2C and 0 becomes 02 01 00. A value with bit 31 set needs all five bytes of the array.
  if (((value >> (8 * (top - 1))) & 0x80) != 0) bytes[count++] = 0;
  for (size_t i = top; i > 0; --i) bytes[count++] = static_cast<uint8_t>(value >> (8 * (i - 1)));
  uint8_t* start = TakeWorkArea(count + 2);
  if (start == nullptr) {
    Trace("DerCertificate - Internal error, buffer too small");
    return kDerFailed;
  }
  start[0] = kDerInteger;
  start[1] = static_cast<uint8_t>(count);
  std::memcpy(start + 2, bytes, count);
  serialNumber_ = {start, count + 2};
  return kDerOk;
}

DerResult CDerCertificate::EncodeText(const char* text, size_t length, uint8_t* out,
                                      size_t* outLength) const {
  // Checking the input length is enough for all three tags, since the Latin-1 form is never longer
  // than the UTF-8 it comes from.
  if (length >= kMaxText || length + 2 > *outLength) {
    Trace("DerCertificate - Invalid length for encoding text");
    return kDerBadEncoding;
  }
  // Local text is UTF-8 here. A TeletexString is read as Latin-1 by other
  // readers, so non-ASCII text goes there as Latin-1 bytes when it can, and
  // as a UTF8String when it holds other characters.
  uint8_t tag = kPrintableString;
  std::string latin1;
  for (size_t i = 0; i < length; ++i) {
    uint8_t byte = static_cast<uint8_t>(text[i]);
    if (byte < 0x80) {
      latin1.push_back(static_cast<char>(byte));
      continue;
    }
    if (tag == kPrintableString) tag = kTeletexString;
    // Lead bytes C2 and C3 cover U+0080 to U+00FF, exactly what Latin-1 can hold beyond ASCII. For
    // C3 A9, the low two bits of C3 give C0 and the low six of A9 give 29, together E9.
    if ((byte == 0xC2 || byte == 0xC3) && i + 1 < length &&
        (static_cast<uint8_t>(text[i + 1]) & 0xC0) == 0x80) {
      latin1.push_back(static_cast<char>(((byte & 0x03) << 6) | (static_cast<uint8_t>(text[i + 1]) & 0x3F)));
      ++i;
    } else {
      // This choice is final, as the tag only moves to TeletexString from PrintableString. One
      // character outside Latin-1 thus sends the whole text out as its original UTF-8 bytes, and
      // latin1 is ignored.
      tag = kUtf8String;
    }
  }
  const char* bytes = tag == kTeletexString ? latin1.data() : text;
  size_t count = tag == kTeletexString ? latin1.size() : length;
  out[0] = tag;
  out[1] = static_cast<uint8_t>(count);
  std::memcpy(out + 2, bytes, count);
  *outLength = count + 2;
  return kDerOk;
}

// Builds the nested name in one pass, from the inside out: attributes become SEQUENCEs, those of
// one RDN are wrapped in a SET, and the SETs in the outer SEQUENCE. Each wrapping grows the bytes
// in place, so used is recomputed from the start of the wrapped element.
DerResult CDerCertificate::BuildName(const char* text, uint8_t* out, size_t* length) const {
  size_t capacity = *length;
  size_t used = 0;
  std::string name(text);
  size_t rdnBegin = 0;
  for (;;) {
    size_t rdnEnd = name.find(',', rdnBegin);
    if (rdnEnd == std::string::npos) rdnEnd = name.size();
    size_t rdnStart = used;
    size_t attributeBegin = rdnBegin;
    for (;;) {
      size_t attributeEnd = name.find('+', attributeBegin);
      // The search runs over the whole text, so a '+' found beyond this RDN belongs to a later one
      // and is cut back to the RDN's end.
      if (attributeEnd == std::string::npos || attributeEnd > rdnEnd) attributeEnd = rdnEnd;
      std::string attribute = name.substr(attributeBegin, attributeEnd - attributeBegin);
      // Only the first '=' separates type and value; later ones stay part of the value.
      size_t equals = attribute.find('=');
      std::string type = attribute.substr(0, equals);
      size_t attributeStart = used;
      size_t part = capacity - used;
      DerResult result = DerTextToOid(type.c_str(), out + used, &part);
      if (result != kDerOk) return result;
      used += part;
      if (equals != std::string::npos) {
        part = capacity - used;
        result = EncodeText(attribute.c_str() + equals + 1, attribute.size() - equals - 1, out + used, &part);
        if (result != kDerOk) return result;
        used += part;
      }
      // With a 5-byte OID and the value SE, which encodes to 4 bytes, the size goes in as 9 and
      // comes back as 11. The SET then makes it 13 and the outer SEQUENCE 15.
      size_t sequence = used - attributeStart;
      result = DerPutHead(kDerSequence, out + attributeStart, &sequence, capacity - attributeStart);
      if (result != kDerOk) return result;
      used = attributeStart + sequence;
      if (attributeEnd >= rdnEnd) break;
      attributeBegin = attributeEnd + 1;
    }
    size_t set = used - rdnStart;
    DerResult result = DerPutHead(kDerSet, out + rdnStart, &set, capacity - rdnStart);
    if (result != kDerOk) return result;
    used = rdnStart + set;
    if (rdnEnd >= name.size()) break;
    rdnBegin = rdnEnd + 1;
  }
  DerResult result = DerPutHead(kDerSequence, out, &used, capacity);
  if (result != kDerOk) return result;
  *length = used;
  return kDerOk;
}

// A null or empty text is refused, and any which other than kDerIssuer sets the subject.
DerResult CDerCertificate::SetName(int which, const char* text) {
  if (text == nullptr || *text == '\0') return kDerFailed;
  // The name is built in a scratch buffer, so a failed build leaves the work area and the old name
  // as they were. The size allows for the added heads: a text of 10 characters gets 60 bytes.
  std::vector<uint8_t> build((StringLength(text) + 10) * 3);
  size_t length = build.size();
  DerResult result = BuildName(text, build.data(), &length);
  if (result != kDerOk) return result;
  uint8_t* start = TakeWorkArea(length);
  if (start == nullptr) {
    Trace("DerCertificate - Internal buffer too small");
    return kDerFailed;
  }
  std::memcpy(start, build.data(), length);
  (which == kDerIssuer ? issuer_ : subject_) = {start, length};
  return kDerOk;
}
