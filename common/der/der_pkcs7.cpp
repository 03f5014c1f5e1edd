/*
 * Writes PKCS #7 signed data with one signer, and reads data, signed data and enveloped data. To
 * sign, use the setters, sign what GetToBeSigned returns, pass that to SetSignature and call
 * Encode; digest and signing time must stay the same in between, since both calls encode the
 * attributes afresh. The writers nest: a level puts its parts one behind the other and then wraps
 * them in a head. Decode clears earlier results and walks the working copy inherited from CDer,
 * and the values it stores point into that copy.
 */
#include "common/der/der_pkcs7.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "common/base/trace.h"
#include "common/der/der_cursor.h"
#include "platform/clock.h"

namespace {

constexpr uint8_t kContext0 = 0xA0;
constexpr uint8_t kContext1 = 0xA1;
constexpr uint8_t kUtcTime = 0x17;
constexpr const char* kContentTypeAttribute = "1.2.840.113549.1.9.3";
constexpr const char* kMessageDigestAttribute = "1.2.840.113549.1.9.4";
constexpr const char* kSigningTimeAttribute = "1.2.840.113549.1.9.5";
// Room per record when a recipient SET is sized by its length.
constexpr size_t kRecipientBytes = 100;

using Cursor = DerCursor;

// The content of a TLV of the given tag; an indefinite length leaves its
// end-of-contents bytes out of the walk.
DerResult Open(const uint8_t* tlv, size_t length, uint8_t tag, const uint8_t** content, size_t* left) {
  // The length test also covers the read of tlv[1] below.
  if (length < 2 || tlv[0] != tag) return kDerWrongTag;
  DerResult result = DerGetValue(tlv, length, content, left, nullptr);
  // A length byte of 0x80 means indefinite, closed by 00 00. For 30 80 02 01 05 00 00 the content
  // drops from 5 bytes to 3, so a walk ends cleanly behind the INTEGER.
  if (result == kDerOk && tlv[1] == 0x80) *left -= 2;
  return result;
}

// The next element of a walk, or false at its end.
bool Next(const uint8_t** position, size_t* left, DerValue* element) {
  // False also stands for an element that cannot be read, so a caller that needs one treats both
  // cases as a missing part.
  if (*left == 0) return false;
  return DerNextElement(position, left, element) == kDerOk;
}

// Clears the bytes while pointer and length are still set, then leaves an empty buffer that can be
// filled again. explicit_bzero is used because a memset just before a free may be optimized away.
void Wipe(Pkcs7Buffer* buffer) {
  if (buffer->data && buffer->length > 0) explicit_bzero(buffer->data.get(), buffer->length);
  buffer->data.reset();
  buffer->length = 0;
}

void Dump(const char* name, const uint8_t* data, size_t length) {
  if (TraceIsOn()) TraceDump(name, data, length);
}

}  // namespace

// Signed data is the type Encode writes unless writeContentType_ is changed.
CDerPkcs7::CDerPkcs7() {
  std::snprintf(writeContentType_.text, sizeof(writeContentType_.text), "%s", kPkcs7SignedData);
}

// The copies made by the setters may hold message plaintext, so they are wiped and not just freed.
CDerPkcs7::~CDerPkcs7() {
  Wipe(&content_);
  Wipe(&digest_);
  Wipe(&signature_);
}

// Drops what a decode produced. The buffers, algorithms, signing time and certificates set for
// writing stay as they are. version_ serves both directions, which is why Encode sets it again.
void CDerPkcs7::Clear() {
  contentType_ = {};
  decodedContent_ = {};
  encryptedContentInfo_ = {};
  recipients_.reset();
  recipientCount_ = 0;
  decodedCertificates_.reset();
  decodedCertificateCount_ = 0;
  version_ = 0;
  versionPresent_ = false;
}

// Gives the buffer its own copy, so the caller may free `data` afterwards. Null is accepted along
// with length 0 and stores an empty buffer.
DerResult CDerPkcs7::SetBuffer(const uint8_t* data, size_t length, Pkcs7Buffer* buffer) {
  if (data == nullptr && length > 0) return kDerFailed;
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length > 0 ? length : 1]);
  if (!copy) return kDerNoMemory;
  if (length > 0) std::memcpy(copy.get(), data, length);
  // The old bytes go only after the copy is made: a failed allocation leaves the buffer as it was,
  // and `data` may even point into it.
  Wipe(buffer);
  buffer->data = std::move(copy);
  buffer->length = length;
  return kDerOk;
}

DerResult CDerPkcs7::SetContent(const uint8_t* data, size_t length) {
  return SetBuffer(data, length, &content_);
}

// The digest is computed by the caller over the content. It ends up in the message digest
// attribute, and the algorithm is written both in the digest algorithm SET and in the signer info.
DerResult CDerPkcs7::SetDigest(const char* algorithm, const uint8_t* digest, size_t length) {
  if (algorithm == nullptr) return kDerFailed;
  std::snprintf(digestAlgorithm_.text, sizeof(digestAlgorithm_.text), "%s", algorithm);
  return SetBuffer(digest, length, &digest_);
}

// Takes the signature over the bytes from GetToBeSigned, so it comes after that call and before
// Encode.
DerResult CDerPkcs7::SetSignature(const char* algorithm, const uint8_t* signature, size_t length) {
  if (algorithm == nullptr) return kDerFailed;
  std::snprintf(signatureAlgorithm_.text, sizeof(signatureAlgorithm_.text), "%s", algorithm);
  return SetBuffer(signature, length, &signature_);
}

DerResult CDerPkcs7::SetSigningTime(int64_t seconds) {
  // 0 asks for the current time, so the epoch itself cannot be chosen.
  if (seconds == 0) seconds = platform::WallNow().seconds;
  time_t when = static_cast<time_t>(seconds);
  tm parts{};
  // UTC is needed, not local time, because the text ends in Z.
  if (gmtime_r(&when, &parts) == nullptr) return kDerFailed;
  char text[64];
  // UTCTime has two digits for the year, so 1999 is written as 99 and 2031 as 31. tm_year counts
  // from 1900 and tm_mon from 0. The text is 13 characters: six pairs of digits and the Z.
  std::snprintf(text, sizeof(text), "%.2d%.2d%.2d%.2d%.2d%.2dZ", (parts.tm_year + 1900) % 100,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  std::memcpy(signingTime_, text, sizeof(signingTime_) - 1);
  // The terminator is set by hand because EncodeSigningTimeAttribute measures the text with
  // strlen.
  signingTime_[sizeof(signingTime_) - 1] = '\0';
  return kDerOk;
}

// Borrows the array without copying it, so it must live until Encode is done. The signer's
// certificate has to stand first, since its issuer and serial number identify the signer. A null
// array counts as no certificates.
DerResult CDerPkcs7::SetCertificates(CDerCertificate* certificates, size_t count) {
  certificates_ = certificates;
  certificateCount_ = certificates != nullptr ? count : 0;
  return kDerOk;
}

DerResult CDerPkcs7::Encode(uint8_t* out, size_t* length) {
  // EncodeVersion leaves out a version of 0, so it must be set before encoding. The same 1 goes
  // into the signed data and into the signer info.
  version_ = 1;
  versionPresent_ = true;
  DerResult result = EncodeContentInfo(writeContentType_.text, out, length);
  if (result == kDerOk) Dump("pkcs7.bin", out, *length);
  return result;
}

DerResult CDerPkcs7::GetToBeSigned(uint8_t* out, size_t* length) {
  std::snprintf(writeContentType_.text, sizeof(writeContentType_.text), "%s", kPkcs7SignedData);
  // The same method writes the attributes into the signer info later, so the signed bytes match
  // the message except for the tag replaced below. The digest and the signing time have to be set
  // by now.
  DerResult result = EncodeAuthenticatedAttributes(out, length);
  if (result != kDerOk) {
    Trace("DerPkcs7 - Failed to get data to be signed");
    return result;
  }
  // The signature covers the attributes as a SET, not as the [0] they
  // stand in within the SignerInfo.
  out[0] = kDerSet;
  Dump("pkcs7_tbs.bin", out, *length);
  return kDerOk;
}

// Runs twice for a signed message: once for the outer signed data and, called from
// EncodeSignedData, once for the data inside it.
DerResult CDerPkcs7::EncodeContentInfo(const char* contentType, uint8_t* out, size_t* length) {
  Cursor cursor{"DerPkcs7", out, *length};
  size_t oidLength = *length;
  DerResult result = DerTextToOid(contentType, out, &oidLength);
  if (result != kDerOk) {
    Trace("DerPkcs7 - Failed to encode %s algorithm", contentType);
    return result;
  }
  // The identifier already stands at the start of `out`, so the cursor is told about it and the
  // content is built straight behind it.
  cursor.used = oidLength;
  size_t contentLength = cursor.capacity - cursor.used;
  uint8_t* content = out + cursor.used;
  if (std::strcmp(contentType, kPkcs7Data) == 0) {
    result = EncodeData(content_, content, &contentLength);
  } else if (std::strcmp(contentType, kPkcs7SignedData) == 0) {
    result = EncodeSignedData(content, &contentLength);
  } else {
    result = kDerNotSupported;
  }
  // With no content set, the [0] is left out and the identifier stands alone, which makes the
  // message a detached signature.
  if (result == kDerOk && contentLength > 0) {
    // The head goes in front of the content within the same buffer, and contentLength then
    // includes it. The capacity passed is what remains after the identifier, not the content's
    // present length.
    result = DerPutHead(kContext0, content, &contentLength, cursor.capacity - cursor.used);
  }
  if (result != kDerOk) {
    Trace("DerPkcs7 - Failed to encode %s content", contentType);
    return result;
  }
  cursor.used += contentLength;
  return cursor.Done(cursor.Wrap(kDerSequence, "Failed to encode top sequence"), length);
}

DerResult CDerPkcs7::EncodeData(const Pkcs7Buffer& buffer, uint8_t* out, size_t* length) {
  // Empty content is a success of length 0, which EncodeContentInfo takes as the sign to write no
  // [0].
  if (buffer.length == 0) {
    *length = 0;
    return kDerOk;
  }
  return DerEncodeBuffer(kDerOctetString, buffer.data.get(), buffer.length, out, length);
}

DerResult CDerPkcs7::EncodeSignedData(uint8_t* out, size_t* length) {
  Cursor cursor{"DerPkcs7", out, *length};
  // The parts follow the order of the SignedData SEQUENCE and must keep it. After a failure the
  // remaining parts are skipped and that result is returned.
  DerResult result =
      cursor.Put("Failed to encode version", [this](uint8_t* o, size_t* n) { return EncodeVersion(o, n); });
  if (result == kDerOk) {
    result = cursor.Put("Failed to encode digest algorithms",
                        [this](uint8_t* o, size_t* n) { return EncodeDigestAlgorithms(o, n); });
  }
  if (result == kDerOk) {
    result = cursor.Put("Failed to encode content info",
                        [this](uint8_t* o, size_t* n) { return EncodeContentInfo(kPkcs7Data, o, n); });
  }
  if (result == kDerOk) {
    result = cursor.Put("Failed to encode certificates",
                        [this](uint8_t* o, size_t* n) { return EncodeCertificates(o, n); });
  }
  if (result == kDerOk) {
    result = cursor.Put("Failed to encode signer infos",
                        [this](uint8_t* o, size_t* n) { return EncodeSignerInfos(o, n); });
  }
  if (result == kDerOk) result = cursor.Wrap(kDerSequence, "Failed to encode top sequence");
  return cursor.Done(result, length);
}

// Enveloped messages can be read by this class but not written.
DerResult CDerPkcs7::EncodeEnvelopedData(uint8_t*, size_t*) { return kDerNotSupported; }
DerResult CDerPkcs7::EncodeRecipientInfos(uint8_t*, size_t*) { return kDerNotSupported; }
DerResult CDerPkcs7::EncodeRecipientInfo(uint8_t*, size_t*) { return kDerNotSupported; }

DerResult CDerPkcs7::EncodeVersion(uint8_t* out, size_t* length) {
  // A version that is unset or 0 is left out of the surrounding sequence and still counts as
  // success.
  if (!versionPresent_ || version_ == 0) {
    *length = 0;
    return kDerOk;
  }
  return DerEncodeInteger(kDerInteger, version_, out, length);
}

DerResult CDerPkcs7::EncodeDigestAlgorithms(uint8_t* out, size_t* length) {
  Cursor cursor{"DerPkcs7", out, *length};
  DerResult result = cursor.Put("Failed to encode digest algorithm", [this](uint8_t* o, size_t* n) {
    return DerEncodeAlgorithm(digestAlgorithm_, o, n);
  });
  // A SET with one algorithm, to go with the one signer written.
  if (result == kDerOk) result = cursor.Wrap(kDerSet, "Failed to encode top sequence");
  return cursor.Done(result, length);
}

DerResult CDerPkcs7::EncodeCertificates(uint8_t* out, size_t* length) {
  size_t used = 0;
  // The chain's root first, the signer last.
  for (size_t i = certificateCount_; i-- > 0;) {
    const uint8_t* der = nullptr;
    size_t derLength = 0;
    certificates_[i].GetEncoding(&der, &derLength);
    // A certificate that has no encoding is passed over without an error.
    if (der == nullptr || derLength == 0) continue;
    // Written as a subtraction so that a large derLength cannot overflow a sum; `used` never
    // exceeds *length, so the subtraction cannot wrap either.
    if (derLength > *length - used) {
      Trace("DerPkcs7 - Buffer too small");
      return kDerBufferTooSmall;
    }
    std::memcpy(out + used, der, derLength);
    used += derLength;
  }
  // The head comes last because its size depends on the total. It gets the full capacity, since
  // the certificates may already fill most of the buffer.
  DerResult result = DerPutHead(kContext0, out, &used, *length);
  if (result != kDerOk) {
    Trace("DerPkcs7 - Failed to encode certificate top set");
    return result;
  }
  *length = used;
  return kDerOk;
}

DerResult CDerPkcs7::EncodeSignerInfos(uint8_t* out, size_t* length) {
  Cursor cursor{"DerPkcs7", out, *length};
  DerResult result =
      cursor.Put("Failed to encode version", [this](uint8_t* o, size_t* n) { return EncodeVersion(o, n); });
  if (result == kDerOk) {
    result = cursor.Put("Failed to encode issuer and serial number",
                        [this](uint8_t* o, size_t* n) { return EncodeIssuerAndSerialNumber(o, n); });
  }
  if (result == kDerOk) {
    result = cursor.Put("Failed to encode digest algorithm",
                        [this](uint8_t* o, size_t* n) { return DerEncodeAlgorithm(digestAlgorithm_, o, n); });
  }
  if (result == kDerOk) {
    // Stands here under its [0] tag, while the signature was made with the SET tag in the same
    // place.
    result = cursor.Put("Failed to encode authenticated attributes",
                        [this](uint8_t* o, size_t* n) { return EncodeAuthenticatedAttributes(o, n); });
  }
  if (result == kDerOk) {
    result = cursor.Put("Failed to encode signature algorithm", [this](uint8_t* o, size_t* n) {
      return DerEncodeAlgorithm(signatureAlgorithm_, o, n);
    });
  }
  if (result == kDerOk) {
    result = cursor.Put("Failed to encode signature", [this](uint8_t* o, size_t* n) {
      return DerEncodeBuffer(kDerOctetString, signature_.data.get(), signature_.length, o, n);
    });
  }
  // Two wraps, the inner one first: the SEQUENCE is the single signer info, the SET around it the
  // list of signer infos.
  if (result == kDerOk) result = cursor.Wrap(kDerSequence, "Failed to encode top sequence");
  if (result == kDerOk) result = cursor.Wrap(kDerSet, "Failed to encode top sequence");
  return cursor.Done(result, length);
}

DerResult CDerPkcs7::EncodeIssuerAndSerialNumber(uint8_t* out, size_t* length) {
  // Without certificates there is nothing to name the signer by, so the field is left out.
  if (certificateCount_ == 0) {
    *length = 0;
    return kDerOk;
  }
  // Both values are copied as complete TLVs, issuer first, with a SEQUENCE head put before them.
  // An issuer of 60 bytes and a serial number of 10 make 70 bytes of content and 72 with the head.
  const DerValue& issuer = certificates_[0].Issuer();
  const DerValue& serial = certificates_[0].SerialNumber();
  if (issuer.length + serial.length > *length) {
    Trace("DerPkcs7 - Buffer too small");
    return kDerBufferTooSmall;
  }
  size_t used = issuer.length + serial.length;
  if (issuer.length > 0) std::memcpy(out, issuer.data, issuer.length);
  if (serial.length > 0) std::memcpy(out + issuer.length, serial.data, serial.length);
  DerResult result = DerPutHead(kDerSequence, out, &used, *length);
  if (result != kDerOk) {
    Trace("DerPkcs7 - Buffer too small");
    return result;
  }
  *length = used;
  return kDerOk;
}

// The order is part of what gets signed. It is also the order DER wants in a SET, where elements
// are sorted by their bytes: behind the common 30 the lengths rise, 24 for the content type, 28
// for the time and 35 for a 20-byte digest.
DerResult CDerPkcs7::EncodeAuthenticatedAttributes(uint8_t* out, size_t* length) {
  Cursor cursor{"DerPkcs7", out, *length};
  DerResult result = cursor.Put("Failed to encode content type", [this](uint8_t* o, size_t* n) {
    return EncodeContentTypeAttribute(kPkcs7Data, o, n);
  });
  if (result == kDerOk) {
    result = cursor.Put("Failed to encode signing time",
                        [this](uint8_t* o, size_t* n) { return EncodeSigningTimeAttribute(o, n); });
  }
  if (result == kDerOk) {
    result = cursor.Put("Failed to encode message digest",
                        [this](uint8_t* o, size_t* n) { return EncodeMessageDigestAttribute(o, n); });
  }
  if (result == kDerOk) result = cursor.Wrap(kContext0, "Failed to encode top sequence");
  return cursor.Done(result, length);
}

// Builds SEQUENCE { identifier, SET { value } }. The value must already be a complete TLV, because
// only the SET head is put around it.
DerResult CDerPkcs7::EncodeAttribute(const char* oid, const uint8_t* value, size_t valueLength, uint8_t* out,
                                     size_t* length) {
  // The value may stand in the output buffer itself.
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[valueLength > 0 ? valueLength : 1]);
  if (!copy) return kDerNoMemory;
  if (valueLength > 0) std::memcpy(copy.get(), value, valueLength);
  Cursor cursor{"DerPkcs7", out, *length};
  char failure[64];
  std::snprintf(failure, sizeof(failure), "Failed to encode oid %s", oid);
  DerResult result = cursor.Put(failure, [oid](uint8_t* o, size_t* n) { return DerTextToOid(oid, o, n); });
  if (result == kDerOk) {
    result = cursor.Put("Failed to encode oid value", [&copy, valueLength](uint8_t* o, size_t* n) {
      return DerEncodeBuffer(kDerSet, copy.get(), valueLength, o, n);
    });
  }
  if (result == kDerOk) result = cursor.Wrap(kDerSequence, "Failed to encode top sequence");
  return cursor.Done(result, length);
}

DerResult CDerPkcs7::EncodeContentTypeAttribute(const char* contentType, uint8_t* out, size_t* length) {
  // The identifier of the data type takes 11 bytes of this: tag, length and nine bytes of content.
  uint8_t value[64];
  size_t valueLength = sizeof(value);
  DerResult result = DerTextToOid(contentType, value, &valueLength);
  if (result != kDerOk) {
    Trace("DerPkcs7 - Failed to encode content type oid");
    return result;
  }
  result = EncodeAttribute(kContentTypeAttribute, value, valueLength, out, length);
  if (result != kDerOk) Trace("DerPkcs7 - Failed to encode content type value");
  return result;
}

DerResult CDerPkcs7::EncodeSigningTimeAttribute(uint8_t* out, size_t* length) {
  // Room for the text and its head. The 13 characters become 17 0D and the text, 15 bytes in all.
  uint8_t value[kPkcs7SigningTimeSize + 4];
  size_t valueLength = sizeof(value);
  DerResult result = DerEncodePrimitive(kUtcTime, reinterpret_cast<const uint8_t*>(signingTime_),
                                        std::strlen(signingTime_), value, &valueLength);
  if (result != kDerOk) {
    Trace("DerPkcs7 - Failed to encode signing time");
    return result;
  }
  result = EncodeAttribute(kSigningTimeAttribute, value, valueLength, out, length);
  if (result != kDerOk) Trace("DerPkcs7 - Failed to encode signing time value");
  return result;
}

DerResult CDerPkcs7::EncodeMessageDigestAttribute(uint8_t* out, size_t* length) {
  // Leaves 78 bytes for a digest after its two-byte head. SHA-512, with 64 bytes, needs 66 in all.
  uint8_t value[80];
  size_t valueLength = sizeof(value);
  DerResult result =
      DerEncodePrimitive(kDerOctetString, digest_.data.get(), digest_.length, value, &valueLength);
  if (result != kDerOk) {
    Trace("DerPkcs7 - Failed to encode message digest");
    return result;
  }
  result = EncodeAttribute(kMessageDigestAttribute, value, valueLength, out, length);
  if (result != kDerOk) Trace("DerPkcs7 - Failed to encode message digest value");
  return result;
}

// Reading.

DerResult CDerPkcs7::Decode(const uint8_t* data, size_t length) {
  // Comes first, so that a failure further down does not leave values of the previous message
  // behind.
  Clear();
  DerResult result = CDer::Decode(data, length);
  if (result != kDerOk) {
    Trace("DerPkcs7 - Generic decoding failed");
    return result;
  }
  // Trailing bytes of the input are no part of the encoding.
  size_t head = 0;
  // The outer head tells the true size. If 500 bytes come in and the head 30 82 01 00 announces
  // 256, the encoding is cut to 4 + 256 = 260 bytes. When the length cannot be read, the size is
  // left alone.
  int64_t outer = DerGetLength(encoding_.get(), encodingLength_, &head);
  if (outer >= 0) encodingLength_ = head + static_cast<size_t>(outer);
  const uint8_t* position = nullptr;
  size_t left = 0;
  // The walk goes through work_ and not encoding_, so the stored values point into work_.
  result = Open(work_.get(), workLength_, kDerSequence, &position, &left);
  if (result != kDerOk) {
    Trace("DerPkcs7 - Failed to decode top sequence");
    return result;
  }
  DerValue element;
  // contentType_ must be filled before DecodeContentInfo is called, which picks its branch by it.
  if (!Next(&position, &left, &element) ||
      DerGetOidText(element.data, element.length, &contentType_) != kDerOk) {
    Trace("DerPkcs7 - Failed to get %s", "algorithm");
    return kDerBadEncoding;
  }
  // The content is required on this outer level; a message with just the type is refused.
  if (!Next(&position, &left, &element)) {
    Trace("DerPkcs7 - Failed to get %s", "content");
    return kDerBadEncoding;
  }
  result = DecodeContentInfo(element.data, element.length);
  if (result != kDerOk) return result;
  if (left > 0) Trace("DerPkcs7 - %d bytes ignored at end", static_cast<int>(left));
  return kDerOk;
}

// Opens the explicit [0] and passes its content to the decoder for the type read by Decode.
// Another type gives kDerNotSupported.
DerResult CDerPkcs7::DecodeContentInfo(const uint8_t* tlv, size_t length) {
  const uint8_t* content = nullptr;
  size_t contentLength = 0;
  DerResult result = Open(tlv, length, kContext0, &content, &contentLength);
  if (result == kDerOk) {
    if (std::strcmp(contentType_.text, kPkcs7Data) == 0) {
      result = DecodeData(&decodedContent_, content, contentLength);
    } else if (std::strcmp(contentType_.text, kPkcs7SignedData) == 0) {
      result = DecodeSignedData(content, contentLength);
    } else if (std::strcmp(contentType_.text, kPkcs7EnvelopedData) == 0) {
      result = DecodeEnvelopedData(content, contentLength);
    } else {
      result = kDerNotSupported;
    }
  }
  if (result != kDerOk) Trace("DerPkcs7 - Failed to decode content info");
  return result;
}

// Stores a view into `tlv` without its head, not a copy. On failure *buffer keeps its old value.
DerResult CDerPkcs7::DecodeData(DerValue* buffer, const uint8_t* tlv, size_t length) {
  if (length < 1 || tlv[0] != kDerOctetString) {
    Trace("DerPkcs7 - Invalid value (no octet string)");
    return kDerWrongTag;
  }
  const uint8_t* content = nullptr;
  size_t contentLength = 0;
  DerResult result = DerGetValue(tlv, length, &content, &contentLength, nullptr);
  if (result != kDerOk) {
    Trace("DerPkcs7 - Invalid value (bad octet string)");
    return result;
  }
  *buffer = {content, contentLength};
  return kDerOk;
}

DerResult CDerPkcs7::DecodeVersion(const uint8_t* tlv, size_t length) {
  // Takes versions of one byte: 02 01 01 is version 1. A longer INTEGER fails, and version_ and
  // versionPresent_ change on success only.
  if (length != 3 || tlv[0] != kDerInteger || tlv[1] != 1) return kDerWrongTag;
  version_ = tlv[2];
  versionPresent_ = true;
  return kDerOk;
}

// Reads what a reader of the message needs: the version, the content when
// it is Data, and the certificates. The signer infos are left to the
// verifier.
DerResult CDerPkcs7::DecodeSignedData(const uint8_t* tlv, size_t length) {
  const uint8_t* position = nullptr;
  size_t left = 0;
  DerResult result = Open(tlv, length, kDerSequence, &position, &left);
  if (result != kDerOk) {
    Trace("DerPkcs7 - Failed to decode %s", "signed data");
    return result;
  }
  DerValue element;
  if (!Next(&position, &left, &element) || DecodeVersion(element.data, element.length) != kDerOk) {
    Trace("DerPkcs7 - Failed to decode %s", "version");
    return kDerBadEncoding;
  }
  // Just the tag is checked; the algorithms are stepped over and not kept.
  if (!Next(&position, &left, &element) || element.data[0] != kDerSet) {
    Trace("DerPkcs7 - Failed to get %s", "digest algorithms");
    return kDerBadEncoding;
  }
  if (!Next(&position, &left, &element)) {
    Trace("DerPkcs7 - Failed to get %s", "content");
    return kDerBadEncoding;
  }
  const uint8_t* inner = nullptr;
  size_t innerLeft = 0;
  DerValue innerType;
  DerOidInfo type;
  // The inner type needs a variable of its own. DecodeContentInfo would not do here: it branches
  // on contentType_, which still names the outer signed data, and would lead back into this
  // method.
  if (Open(element.data, element.length, kDerSequence, &inner, &innerLeft) != kDerOk ||
      !Next(&inner, &innerLeft, &innerType) ||
      DerGetOidText(innerType.data, innerType.length, &type) != kDerOk) {
    Trace("DerPkcs7 - Failed to decode %s", "content");
    return kDerBadEncoding;
  }
  DerValue wrapped;
  // Content that is absent or of another type is no error. decodedContent_ then stays empty, as
  // with a detached signature.
  if (std::strcmp(type.text, kPkcs7Data) == 0 && Next(&inner, &innerLeft, &wrapped)) {
    const uint8_t* data = nullptr;
    size_t dataLength = 0;
    // A content sent in pieces (constructed) is not joined here.
    if (Open(wrapped.data, wrapped.length, kContext0, &data, &dataLength) == kDerOk && dataLength > 0 &&
        data[0] == kDerOctetString) {
      DecodeData(&decodedContent_, data, dataLength);
    }
  }
  // Certificates are optional, so the tag is looked at before anything is consumed. left is tested
  // first to keep the read inside the buffer.
  if (left > 0 && position[0] == kContext0) {
    Next(&position, &left, &element);
    result = DecodeCertificates(element.data, element.length);
    if (result != kDerOk) return result;
  }
  // Revocation lists are stepped over to reach the signer infos, and are not kept.
  if (left > 0 && position[0] == kContext1) Next(&position, &left, &element);
  if (left > 0) {
    if (!Next(&position, &left, &element)) {
      Trace("DerPkcs7 - Failed to get %s", "signer infos");
      return kDerBadEncoding;
    }
    result = DecodeSignerInfos(element.data, element.length);
    if (result != kDerOk) return result;
  }
  if (left > 0) Trace("DerPkcs7 - %d bytes ignored at end of signed data", static_cast<int>(left));
  return kDerOk;
}

// Looks at the outer tag alone. A successful Decode therefore says nothing about whether the
// signature is valid.
DerResult CDerPkcs7::DecodeSignerInfos(const uint8_t* tlv, size_t length) {
  if (length < 2 || tlv[0] != kDerSet) {
    Trace("DerPkcs7 - Failed to decode %s", "signer infos");
    return kDerWrongTag;
  }
  return kDerOk;
}

DerResult CDerPkcs7::DecodeCertificates(const uint8_t* tlv, size_t length) {
  const uint8_t* position = nullptr;
  size_t left = 0;
  DerResult result = Open(tlv, length, kContext0, &position, &left);
  if (result != kDerOk) {
    Trace("DerPkcs7 - Failed to get certificate");
    return result;
  }
  // Counted first: small certificates would not fit an array sized by
  // the length alone.
  size_t count = 0;
  {
    // The count runs on copies of the position, so that the second pass starts again at the first
    // certificate.
    const uint8_t* walk = position;
    size_t walkLeft = left;
    DerValue element;
    while (Next(&walk, &walkLeft, &element)) ++count;
  }
  // Asks for at least one entry, so an empty list still gets an array.
  std::unique_ptr<CDerCertificate[]> certificates(new (std::nothrow) CDerCertificate[count > 0 ? count : 1]);
  if (!certificates) return kDerNoMemory;
  size_t decoded = 0;
  DerValue element;
  while (decoded < count && Next(&position, &left, &element)) {
    result = certificates[decoded].Decode(element.data, element.length);
    if (result != kDerOk) {
      Trace("DerPkcs7 - Failed to decode certificate");
      // Returning here frees the local array, and the members stay as Clear left them. A list with
      // one bad certificate is refused as a whole.
      return result;
    }
    ++decoded;
  }
  if (left > 0) Trace("DerPkcs7 - %d bytes ignored at end of info", static_cast<int>(left));
  // Handed over only after the last certificate has decoded, so array and count always belong
  // together.
  decodedCertificates_ = std::move(certificates);
  decodedCertificateCount_ = decoded;
  return kDerOk;
}

DerResult CDerPkcs7::DecodeEnvelopedData(const uint8_t* tlv, size_t length) {
  const uint8_t* position = nullptr;
  size_t left = 0;
  DerResult result = Open(tlv, length, kDerSequence, &position, &left);
  if (result != kDerOk) {
    Trace("DerPkcs7 - Failed to decode %s", "content");
    return result;
  }
  static constexpr const char* kNames[] = {"version", "ReceiptInfos", "content"};
  // The three parts are required and come in this order. The index also picks the name for the
  // traces, so kNames must match the branches below.
  for (int part = 0; part < 3; ++part) {
    DerValue element;
    if (!Next(&position, &left, &element)) {
      Trace("DerPkcs7 - Failed to get %s", kNames[part]);
      return kDerBadEncoding;
    }
    if (part == 0) {
      result = DecodeVersion(element.data, element.length);
    } else if (part == 1) {
      result = DecodeRecipientInfos(element.data, element.length);
    } else {
      // Kept as a whole TLV. Nothing is decrypted here, and the algorithm and ciphertext inside
      // are left for the caller to read.
      encryptedContentInfo_ = element;
    }
    if (result != kDerOk) {
      Trace("DerPkcs7 - Failed to decode %s", kNames[part]);
      return result;
    }
  }
  if (left > 0) Trace("DerPkcs7 - %d bytes ignored at end of enveloped data", static_cast<int>(left));
  return kDerOk;
}

DerResult CDerPkcs7::DecodeRecipientInfos(const uint8_t* tlv, size_t length) {
  const uint8_t* position = nullptr;
  size_t left = 0;
  DerResult result = Open(tlv, length, kDerSet, &position, &left);
  if (result != kDerOk) {
    Trace("DerPkcs7 - Failed to decode recipients");
    return result;
  }
  // An estimate from the length, plus one so that a short list gets a record too: 250 bytes give
  // 250 / 100 + 1 = 3 records. A recipient with a 1024-bit RSA key holds 128 bytes in the
  // encrypted key alone, so it takes more than 100.
  size_t capacity = left / kRecipientBytes + 1;
  std::unique_ptr<Pkcs7RecipientInfo[]> records(new (std::nothrow) Pkcs7RecipientInfo[capacity]);
  if (!records) return kDerNoMemory;
  size_t count = 0;
  // The capacity is tested as well because the estimate can be too low for very small recipients.
  while (left > 0 && count < capacity) {
    DerValue element;
    if (!Next(&position, &left, &element)) {
      Trace("DerPkcs7 - Failed to get receipt");
      return kDerBadEncoding;
    }
    result = DecodeRecipientInfo(element.data, element.length, &records[count]);
    if (result != kDerOk) {
      Trace("DerPkcs7 - Failed to decode recipients");
      return result;
    }
    ++count;
  }
  // Recipients beyond the array are not read; say so.
  if (left > 0) Trace("DerPkcs7 - %d bytes ignored at end of info", static_cast<int>(left));
  // Stored only after the loop is through, so a bad recipient leaves recipients_ empty and the
  // count at 0.
  recipients_ = std::move(records);
  recipientCount_ = count;
  return kDerOk;
}

DerResult CDerPkcs7::DecodeRecipientInfo(const uint8_t* tlv, size_t length, Pkcs7RecipientInfo* record) {
  const uint8_t* position = nullptr;
  size_t left = 0;
  DerResult result = Open(tlv, length, kDerSequence, &position, &left);
  if (result != kDerOk) {
    Trace("DerPkcs7 - Failed to decode %s", "RecipientInfo");
    return result;
  }
  static constexpr const char* kNames[] = {"Version", "IssuerAndSerialNumber",
                                           "KeyEncryptionAlgorithmIdentifier", "EncryptedKey"};
  // Four required parts in fixed order, with kNames in step with the branches. The first failure
  // ends the record, and through DecodeRecipientInfos the whole list.
  for (int part = 0; part < 4; ++part) {
    DerValue element;
    if (!Next(&position, &left, &element)) {
      Trace("DerPkcs7 - Failed to get %s", kNames[part]);
      return kDerBadEncoding;
    }
    if (part == 0) {
      result = DerGetInteger(element.data, element.length, &record->version, kDerInteger);
    } else if (part == 1) {
      result = DecodeIssuerAndSerialNumber(element.data, element.length, record);
    } else if (part == 2) {
      result = DerDecodeAlgorithm(element.data, element.length, &record->keyEncryptionAlgorithm);
    } else if (element.data[0] == kDerOctetString) {
      // Holds the complete TLV, tag and length included, unlike decodedContent_, which is the
      // content alone. A reader has to skip the head to get at the key.
      record->encryptedKey = element;
    } else {
      result = kDerWrongTag;
    }
    if (result != kDerOk) {
      Trace("DerPkcs7 - Failed to decode %s", kNames[part]);
      return result;
    }
  }
  if (left > 0) Trace("DerPkcs7 - %d bytes ignored at end of info", static_cast<int>(left));
  return kDerOk;
}

DerResult CDerPkcs7::DecodeIssuerAndSerialNumber(const uint8_t* tlv, size_t length,
                                                 Pkcs7RecipientInfo* record) {
  const uint8_t* position = nullptr;
  size_t left = 0;
  DerResult result = Open(tlv, length, kDerSequence, &position, &left);
  if (result != kDerOk) return result;
  DerValue issuer;
  DerValue serial;
  // Next is tested first because data[0] may be read only once an element was found.
  if (!Next(&position, &left, &issuer) || issuer.data[0] != kDerSequence) {
    Trace("DerPkcs7 - Failed to get %s", "Issuer");
    return kDerBadEncoding;
  }
  if (!Next(&position, &left, &serial) || serial.data[0] != kDerInteger) {
    Trace("DerPkcs7 - Failed to get %s", "SerialNumber");
    return kDerBadEncoding;
  }
  // Both are kept as complete TLVs, the form in which EncodeIssuerAndSerialNumber copies a
  // certificate's Issuer() and SerialNumber(). They are stored after both tags have passed, so a
  // failure here leaves the two fields untouched.
  record->issuer = issuer;
  record->serialNumber = serial;
  return kDerOk;
}
